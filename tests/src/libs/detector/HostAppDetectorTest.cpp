/*
 * Feeds definition documents to the detector and compares the detected set, the log lines and the
 * exception text with what each document should give. Small builders assemble the XML for the
 * table-driven test, which installs no host, so its records all stay disabled. The second test
 * lays out a registry entry, a stamped executable and settings folders, which must be in place
 * before detection, then follows one set through saving, loading and a live process. That process
 * is a copy of the test binary itself, started in one of the two child modes defined first.
 */
#include "detector/HostAppDetector.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utf8.h>

#include <boost/filesystem/path.hpp>

#include "DetectorFixtures.h"
#include "RecordDescription.h"
#include "detector/SensorAI.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "support/LogCapture.h"

namespace fs = std::filesystem;

// Runs until the file named by its argument appears.
BM_TEST_CHILD(hold) {
    // The parent passes a path that does not exist yet and creates the file to end this process.
    // The two-minute limit keeps an orphaned child from staying forever, and exit code 1 then
    // tells a timeout from a normal release.
    const fs::path release = args.at(0);
    return bw::test::waitFor([&] { return fs::exists(release); }, std::chrono::minutes(2)) ? 0 : 1;
}

// As another user: exit code 1 when the executable of args[0] counts as running, 0 when not.
// Leaves by _exit, as the leak check cannot inspect a process that changed its user.
BM_TEST_CHILD(running_as_other_user) {
    // Groups go first and the user id last, since a process that has given up root may no longer
    // change its groups. Exit code 10 keeps a failed switch apart from the answers 0 and 1.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    bw::bm::entities::HostAppInstance host("Adobe.Illustrator", "Host", "h", "h", "Host", std::nullopt);
    host.setMainExecutablePath(args.at(0));
    ::_exit(host.isRunning() ? 1 : 0);
}

namespace bw::bm::detector {
namespace {

namespace bp = bw::platform;
using namespace bw::test::detector;

// Builds one self-closing element, so extra can hold only further attributes, such as
// Win64="false". The attributes given here are enough for a record, so a case that needs one
// missing writes its element out by hand.
std::string instance(const std::string& id, const std::string& extra = "") {
    return "<HostInstance Id=\"" + id +
           R"(" NeutralInstanceId="n" Name="Host" CLSIDPath="Host.App" RelativePluginsPath="Plug-ins" )" + extra + "/>";
}

// The default locale list lets a case succeed without naming one; passing an empty string produces
// the missing-list error instead.
std::string document(const std::string& hosts, const std::string& locales = "<LocaleSet>en_US</LocaleSet>") {
    return "<HostAppDefinitions>" + hosts + locales + "</HostAppDefinitions>";
}

// The Platform value is matched with case: the table's "windows" variant yields no records. The
// loop below checks this Name as the family name of each record.
std::string illustrator(const std::string& instances) {
    return R"(<Host Id="Adobe.Illustrator" Platform="Windows" Name="Host Family">)" + instances + "</Host>";
}

// Converts to little-endian UTF-16, starting with the mark FF FE. Characters beyond the basic
// plane become two units, each written on its own.
std::string utf16WithBom(const std::string& utf8Text) {
    std::u16string units;
    utf8::utf8to16(utf8Text.begin(), utf8Text.end(), std::back_inserter(units));
    std::string bytes = "\xFF\xFE";
    for (char16_t u : units) {
        // The low byte goes first to agree with the mark: ô is U+00F4 and becomes F4 00.
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

TEST(HostAppDetector, DefinitionDocumentsAndTheirOutcome) {
    const std::string unknown = "warning [detector] Cannot create a Sensor object: host family unknown: ";
    // Logged when a document parses but its content breaks a rule. Text that is not XML at all
    // raises an exception without this line.
    const std::string malformed = "error [detector] Malformed host applications definition file";
    // One document and all its visible effects. With an error expected, records stays empty even
    // if an earlier instance was valid, as in the case without CLSIDPath: there is no partial
    // result.
    struct Case {
        std::string name;
        std::string text;
        std::string records;           // ids of the detected set, each followed by ","
        std::vector<std::string> log;  // warnings and errors, in order
        std::string error;             // exception text, or a prefix of it ending in ": "
    };
    // Some outcomes depend on order. Of two usable definitions with one id the first wins and the
    // second is warned about, but a 32-bit definition is dropped beforehand, so its 64-bit twin
    // raises no duplicate warning. An unknown family warns once per instance, hence the two equal
    // lines. Backslashes in the plug-ins path become slashes before the check, so the message
    // shows /opt/Plug-ins.
    const Case cases[] = {
        {"no definitions", "<HostAppDefinitions/>", "", {}, ""},
        {"another root",
         "<Definitions>" + illustrator(instance("a")) + "<LocaleSet>en_US</LocaleSet></Definitions>",
         "",
         {},
         ""},
        {"other platform, no ids",
         document(R"(<Host Id="Adobe.Illustrator" Platform="windows">)" + instance("a") + "</Host>" +
                  R"(<Host Platform="Windows">)" + instance("b") + "</Host>" +
                  illustrator(R"(<HostInstance NeutralInstanceId="n" Name="x"/>)")),
         "",
         {},
         ""},
        {"unknown family",
         document(R"(<Host Id="Adobe.Illustrator.CEP" Platform="Windows">)" + instance("a") + instance("b") +
                  "</Host>"),
         "",
         {unknown + "Adobe.Illustrator.CEP", unknown + "Adobe.Illustrator.CEP"},
         ""},
        {"families and instances in order",
         document(illustrator(instance("b") + instance("a")) + illustrator(instance("c"))),
         "b,a,c,",
         {},
         ""},
        {"a 32-bit definition on a 64-bit system",
         document(illustrator(instance("a", R"(Win64="false")") + instance("b", R"(Win64="true")"))),
         "b,",
         {unknown + "Adobe.Illustrator"},
         ""},
        {"one id, one definition per bitness",
         document(illustrator(instance("a", R"(Win64="false")") + instance("a", R"(Win64="true")"))),
         "a,",
         {unknown + "Adobe.Illustrator"},
         ""},
        {"one id twice",
         document(illustrator(instance("a") + instance("b") + instance("a", R"(Win64="y")"))),
         "a,b,",
         {"warning [detector] The host application instance a is defined more than once; the later definition is "
          "ignored."},
         ""},
        {"a quote in the locale set id",
         document(illustrator(instance("a", R"(LocaleSet="x&quot;y")")), R"(<LocaleSet Id='x"y'>de_DE</LocaleSet>)"),
         "a,",
         {},
         ""},
        {"no CLSIDPath",
         document(illustrator(instance("a") +
                              R"(<HostInstance Id="b" NeutralInstanceId="n" Name="x" RelativePluginsPath="p"/>)")),
         "",
         {malformed},
         "Host Application Definition XML error. The required attribute CLSIDPath is missing"},
        {"no NeutralInstanceId",
         document(illustrator(R"(<HostInstance Id="b" Name="x"/>)")),
         "",
         {malformed},
         "Host Application Definition XML error. The required attribute NeutralInstanceId is missing"},
        {"no RelativePluginsPath",
         document(illustrator(R"(<HostInstance Id="b" NeutralInstanceId="n" Name="x" CLSIDPath="c"/>)")),
         "",
         {malformed},
         "Host Application Definition XML error. The required attribute RelativePluginsPath is missing"},
        {"absolute plug-ins path",
         document(illustrator(R"(<HostInstance Id="b" NeutralInstanceId="n" Name="x" CLSIDPath="c" )"
                              R"(RelativePluginsPath="\opt\Plug-ins"/>)")),
         "",
         {malformed},
         "Host Application Definition XML error. The attribute RelativePluginsPath must be a relative path: "
         "/opt/Plug-ins"},
        {"a bound that is no version",
         document(illustrator(instance("a", R"(AIVersionMin="26.x")"))),
         "",
         {malformed},
         "Host Application Definition XML error. The attribute AIVersionMin is not a version: 26.x"},
        {"no locale list",
         document(illustrator(instance("a")), ""),
         "",
         {malformed},
         "The XML host app definition does not supply locale list for host a"},
        {"locale set id matches nothing",
         document(illustrator(instance("a", R"(LocaleSet="eu")"))),
         "",
         {malformed},
         "The XML host app definition does not supply locale list for host a"},
        {"not well-formed", "<HostAppDefinitions><Host>", "", {}, "Malformed host applications definition file: "},
        {"empty", "", "", {}, "Malformed host applications definition file: No document element found"},
        {"UTF-16 with a byte-order mark",
         utf16WithBom("<?xml version=\"1.0\" encoding=\"utf-16\"?>" + document(illustrator(instance("hôte")))),
         "hôte,",
         {},
         ""},
    };
    // Fixes the bitness for the whole loop, so the Win64="false" cases give the same result on any
    // machine.
    BitnessProbe probe(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, made before the detector because the constructor can
        // already log.
        bw::test::LogCapture log;
        std::string records;
        try {
            // The size is passed along because the UTF-16 text contains zero bytes and cannot be
            // measured by a terminator.
            const HostAppDetector detector(c.text.data(), c.text.size());
            const auto set = detector.detect();
            for (const auto& i : set->instances()) {
                records += i->instanceId() + ",";
                EXPECT_FALSE(i->isEnabled());
                EXPECT_EQ(i->familyName(), "Host Family");
            }
            // Reached only when nothing was thrown, so a case that expects an error fails here.
            EXPECT_EQ(c.error, "") << "no exception";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // The length test must come first: for an empty error, size() - 2 would wrap around
            // and compare would throw. An expected text ending in ": " is followed by parser
            // wording that is not pinned down, so only the start is compared.
            if (c.error.size() >= 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0) {
                EXPECT_EQ(what.rfind(c.error, 0), 0u) << what;
                // The parser's own detail has to follow the prefix.
                EXPECT_GT(what.size(), c.error.size()) << what;
            } else {
                EXPECT_EQ(what, c.error);
            }
        }
        EXPECT_EQ(records, c.records);
        std::vector<std::string> notable;
        // Lines of other levels are dropped, while the order of the rest is kept.
        for (const auto& line : log.lines()) {
            if (line.rfind("warning ", 0) == 0 || line.rfind("error ", 0) == 0) notable.push_back(line);
        }
        EXPECT_EQ(notable, c.log);
    }
}

// The whole road on a fake install: registry, executable with its version block, settings
// folders, the definitions document of the tests, and a process running the host.
TEST(HostAppDetector, DetectsAFakeInstallAndSeesItRun) {
    const fs::path sys = bp::systemRoot();
    const fs::path exe = sys / "opt" / "Host 26" / "Support Files" / "bin" / "host";
    fs::create_directories(exe.parent_path());
    // A real program is needed, as it is started later and must understand the hold mode.
    fs::copy_file(bw::test::selfExe(), exe);
    fs::permissions(exe, fs::perms::owner_all);
    bw::bm::sysinfo::VersionBlock block;
    block.setFileVersion({26, 5, 1, 3});
    // Stamped before the program starts, since Linux refuses to write to an executable that is
    // running.
    bw::bm::sysinfo::writeVersionBlock(boost::filesystem::path(exe.string()), block,
                                       bw::bm::sysinfo::VersionBlockPlacement::appended);
    const std::string clsid = "{6E5B2F8A-26AA-4C1D-9E26-000000000026}";
    // The path contains spaces, so the quotes mark where it ends; detection must strip them and
    // the argument to arrive at exe.
    registerServer("Host.Application.26", clsid, bp::RegValue::sz("\"" + exe.string() + "\" /Automation"));
    const fs::path settings = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Host Maker" / "Host 26 Settings";
    // Of the three locales only this one has a folder for x64, so it alone is found and selected;
    // fr_FR offers just x86.
    fs::create_directories(settings / "de_DE" / "x64");
    fs::create_directories(settings / "en_US");  // no architecture folder
    fs::create_directories(settings / "fr_FR" / "x86");

    const std::string text = bw::test::readFile(fs::path(BM_TEST_DATA_DIR) / "detector" / "hosts.xml");
    bw::test::LogCapture log;
    const HostAppDetector detector(text.data(), text.size());
    // Checked before detect() is called, which shows that the warning comes from construction.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning [detector] Cannot create a Sensor object: host family unknown: "
                                       "Adobe.Illustrator"});
    const auto set = detector.detect();

    // The optional fields are empty for a host that is defined but not installed; it is still
    // listed, only disabled.
    struct Expected {
        std::string id;
        bool enabled;
        std::optional<fs::path> exe;
        std::optional<std::string> plugins, architecture;
        std::vector<std::string> found;
        std::optional<std::string> selected;
    };
    const Expected expected[] = {
        {"host.26.x64", true, exe, (sys / "opt" / "Host 26" / "Plug-ins").string(), "x64", {"de_DE"}, "de_DE"},
        {"host.27", false, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt},
    };
    // Stops the test on a mismatch, because the loop indexes the instances by position.
    ASSERT_EQ(set->instances().size(), std::size(expected));
    for (std::size_t n = 0; n < std::size(expected); ++n) {
        const auto& e = expected[n];
        const auto& i = *set->instances()[n];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(i.instanceId(), e.id);
        EXPECT_EQ(i.familyId(), "Adobe.Illustrator");
        EXPECT_EQ(i.familyName(), "Adobe Illustrator");
        EXPECT_EQ(i.isEnabled(), e.enabled);
        EXPECT_EQ(i.mainExecutablePath(), e.exe);
        EXPECT_EQ(i.pluginPath(), e.plugins);
        EXPECT_EQ(i.architecture(), e.architecture);
        EXPECT_EQ(i.foundLocales(), e.found);
        EXPECT_EQ(i.selectedLocale(), e.selected);
    }
    const auto& host = *set->instances()[0];
    // Placeholders such as ${appdata} stay unexpanded in the stored paths.
    EXPECT_EQ(host.paths(), (entities::HostAppInstance::PathList{{"presets", "Presets"},
                                                                 {"scripts", "${appdata}\\Host Maker\\Scripts"}}));
    EXPECT_EQ(host.resourcesPathTemplate(), host.settingsPathTemplate());
    EXPECT_EQ(host.hostVersionRange().first->toString(), "26.0.0.0");
    EXPECT_EQ(set->instances()[1]->settingsPathTemplate(), "${userprefs}\\Host Maker\\Host 27 Settings");

    // Each detection is new; the set survives being stored.
    EXPECT_NE(detector.detect()->instances()[0], set->instances()[0]);
    // The flag is false because the data was written by this same code. Loading makes new objects,
    // so the sets are compared by description and not by pointer.
    const auto [older, loaded] = entities::loadHostAppInstanceSet(entities::saveHostAppInstanceSet(set));
    EXPECT_FALSE(older);
    EXPECT_EQ(describe(*loaded), describe(*set));

    // Running: only while a process has the host's executable as its image.
    EXPECT_FALSE(host.isRunning());
    const fs::path release = bw::test::makeTempDir("run") / "release";
    bp::SpawnOptions options;
    options.argv = {exe.string(), "--bm-test-child=hold", release.string()};
    auto child = bp::Process::spawn(options);
    // Polled, since the new process may take a moment to show the executable as its image.
    EXPECT_TRUE(bw::test::waitFor([&] { return host.isRunning(); }));
    // Without an executable path there is nothing a process could match.
    EXPECT_FALSE(set->instances()[1]->isRunning());
    // Only root can switch to another user; for others the child would exit with 10.
    if (::geteuid() == 0) {
        // Another user cannot see which program root's processes run, even where it can reach the file.
        fs::permissions(bw::test::sandbox(), fs::perms::others_exec, fs::perm_options::add);
        // Must run while the hold child is alive: 0 then means that the running program was not
        // visible, not that it had ended.
        EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("running_as_other_user", {exe.string()})), 0);
    }
    bw::test::writeFile(release, "");
    // Code 0 confirms that the child saw the file and did not time out. Waiting also ensures the
    // process is gone, so the last check needs no polling.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(host.isRunning());
}

}  // namespace
}  // namespace bw::bm::detector
