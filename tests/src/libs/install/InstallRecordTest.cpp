// Install records: written after each install, read back to uninstall, rewritten or removed as
// instances go; strict uninstalls that keep what the user changed; refusals before any command.
#include "install/ExecCommands.h"
#include "install/ExecutiveRollback.h"
#include "install/ExecutiveT.h"
#include "install/InstallException.h"
#include "install/InstallProc3.h"
#include "install/UninstallProc2.h"

#include "ExecTestSupport.h"
#include "PackageTestSupport.h"
#include "platform/KnownFolders.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bw::test::install;
using bw::bm::install::exec_commands::ModifyTextFile;
using bw::bm::install::internal::InstallProc3;
using bw::bm::install::internal::UninstallProc2;
using bw::test::failureOf;
using bw::test::readFile;
using bw::test::writeFile;
namespace fs = std::filesystem;

std::string recordProgramFiles() {
    return bw::platform::knownFolderPath(bw::platform::KnownFolder::ProgramFiles).string();
}

// `text` with every "{PF}" replaced by Program Files' path.
std::string atPF(std::string text) {
    const std::string pf = recordProgramFiles();
    // The search goes on behind the inserted path, so inserted text is not searched again. 4 is
    // the length of "{PF}".
    for (std::size_t at = text.find("{PF}"); at != std::string::npos; at = text.find("{PF}", at + pf.size()))
        text.replace(at, 4, pf);
    return text;
}

// Records hold full paths, so the marker is replaced here at once. Manifests use "${PF}" instead,
// which is left in the text and resolved by selectComponent from the variables it is given.
std::string recordWith(const std::string& components) {
    return atPF(R"(<Package ProductId="p" InstanceId="i"><Contents>)" + components + "</Contents></Package>");
}

// "Id@HostAppInstance" of every recorded component, in order.
std::vector<std::string> componentsOf(const std::string& record) {
    pugi::xml_document document;
    // If the text does not parse, the failure is recorded and the result stays empty, so the
    // caller's comparison fails as well.
    EXPECT_TRUE(document.load_string(record.c_str()));
    std::vector<std::string> result;
    for (const auto& match : document.select_nodes("/Package/Contents/Component"))
        result.push_back(std::string(match.node().attribute("Id").value()) + "@" +
                         match.node().attribute("HostAppInstance").value());
    return result;
}

// In the printed text Program Files appears as "<PF>", so the expected output does not depend on
// where the sandbox lies.
std::string printedUninstall(const UninstallProc2& proc) { return printedGroups(proc.groups()); }

// Installs and uninstalls through the executive, each in its own committed transaction.
class Installs {
public:
    // Creates the database folder up front, as the file-system manager does not make missing
    // parents when a record is written.
    Installs() { fs::create_directories(database_); }

    // The record file is named after the package's InstanceId, without an extension. Two packages
    // with the same id would share one record.
    fs::path recordPath(const std::string& instanceId = "tool") const { return database_ / instanceId; }

    // Follows the order that InstallProc3 needs: select the instances, take the commands, then
    // make the record. Asking for the record straight after the selection fails with "No hash for
    // this file.", as one of the refusals below shows.
    void install(const std::string& manifest, const std::vector<std::string>& instances) {
        InstallProc3 proc(manifest, openPackage(manifest));
        proc.selectComponent(instances, {{"PF", recordProgramFiles()}});
        const Groups groups = proc.getGroupedCommands();
        // The callback gets the text of the record as it is now and returns the new one, so a
        // second instance is added to the first instead of replacing it. It holds proc by
        // reference, so proc must outlive the run.
        const ModifyTextFile record(recordPath(proc.instanceId()),
                                    [&](const auto& current) { return proc.makeInstallRecord(current); });
        // Counts up before use, so the first transaction is 1 and each later install or uninstall
        // of this object gets a fresh number.
        runAndCommit(folders_, ++transaction_, [&](auto& executive) { runGroups(executive, groups, &record); });
    }

    void uninstall(const std::vector<std::string>& instances, bool strict, const std::string& instanceId = "tool") {
        const fs::path path = recordPath(instanceId);
        // Without a record file the text is empty, which UninstallProc2 refuses with an error
        // rather than taking it as nothing to do.
        UninstallProc2 proc(fs::exists(path) ? readFile(path) : std::string(), strict);
        proc.selectInstance(instances);
        // Ignores the current text, because the reduced record comes from the text that proc was
        // built from. When the last component goes, there is no reduced record and the file is
        // removed.
        const ModifyTextFile record(path, [&](const auto&) { return proc.makeReducedRecord(); });
        runAndCommit(folders_, ++transaction_, [&](auto& executive) { runGroups(executive, proc.groups(), &record); });
    }

    const ServiceFolders& folders() const { return folders_; }

private:
    ServiceFolders folders_;
    // Has to be declared after folders_, whose configuration it reads while the object is being
    // built.
    fs::path database_ = folders_.config->getPath("deployment.database-path");
    std::uint64_t transaction_ = 0;
};

// Two components for two instances. h1 gets single files, with extraH1 as room for one more; h2
// gets a whole source folder through the Source of its Directory. The Notes element is there to
// show that other content of the package reaches the record.
std::string toolManifest(const std::string& version, const std::string& extraH1 = "") {
    return R"(<Package ProductId="p" InstanceId="tool" Version=")" + version + R"(" Title="Tool">
        <Contents>
          <Component Id="a" HostId="x" HostAppInstance="h1"><Directory Name="${PF}/A">
            <File Source="extra/config.ini"/>)" +
           extraH1 + R"(</Directory></Component>
          <Component Id="b" HostId="x" HostAppInstance="h2"><Directory Name="${PF}/B" Source="payload/bin"/></Component>
        </Contents>
        <Notes>kept</Notes>
      </Package>)";
}

TEST(InstallRecord, FollowsInstallsAndUninstallsOfTwoInstances) {
    Installs installs;
    const fs::path pf = installs.folders().programFiles;
    const fs::path record = installs.recordPath();

    installs.install(toolManifest("1"), {"h1"});
    EXPECT_EQ(componentsOf(readFile(record)), std::vector<std::string>({"a@h1"}));
    // The new component is added behind the one already there, and a@h1 stays although this run
    // did not select it.
    installs.install(toolManifest("1"), {"h2"});
    EXPECT_EQ(componentsOf(readFile(record)), std::vector<std::string>({"a@h1", "b@h2"}));
    EXPECT_EQ(readFile(pf / "B/tool"), payloadData("payload/bin/tool"));

    // A reinstall replaces its own component only; the record keeps the package it was made from.
    installs.install(toolManifest("2", R"(<File Source="payload/bin/tool"/>)"), {"h1"});
    const std::string reinstalled = readFile(record);
    // The old a@h1 is taken out and the new one put at the end, so the order turns round.
    EXPECT_EQ(componentsOf(reinstalled), std::vector<std::string>({"b@h2", "a@h1"}));
    // The manifest said version 2, but only the component is exchanged. The package's own
    // attributes and Notes stay as they were at the first install.
    EXPECT_NE(reinstalled.find(R"(Version="1")"), std::string::npos) << reinstalled;
    EXPECT_NE(reinstalled.find("<Notes>kept</Notes>"), std::string::npos) << reinstalled;
    // The manifest gave only a Source. The record adds the name taken from it, the default owner
    // and rights, and writes the source path with backslashes.
    EXPECT_NE(reinstalled.find(R"(<File Name="tool" Owner="Root" Rights="644" Source="payload\bin\tool")"),
              std::string::npos)
        << reinstalled;
    EXPECT_TRUE(fs::exists(pf / "A/tool"));

    // This also deletes A/tool, which only the second install of h1 brought: the uninstall follows
    // the record, not the first manifest.
    installs.uninstall({"h1"}, false);
    EXPECT_EQ(componentsOf(readFile(record)), std::vector<std::string>({"b@h2"}));
    EXPECT_FALSE(fs::exists(pf / "A/config.ini"));
    EXPECT_FALSE(fs::exists(pf / "A/tool"));
    EXPECT_TRUE(fs::exists(pf / "A")) << "a top-level folder is never removed";
    EXPECT_TRUE(fs::exists(pf / "B/tool"));

    // Strict mode compares each file with its recorded hash. B/tool is as installed, so it is
    // deleted, and as no component is left the record goes too.
    installs.uninstall({"h2"}, true);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(pf / "B/tool"));
    // A default-made directory_iterator is the end iterator, so equality means that the folder is
    // empty.
    EXPECT_EQ(fs::directory_iterator(record.parent_path()), fs::directory_iterator()) << "no set-aside copy left";

    // A record that does not parse is replaced by one made from the manifest.
    writeFile(record, "<Package><Contents>");
    installs.install(toolManifest("3"), {"h2"});
    const std::string replaced = readFile(record);
    EXPECT_EQ(componentsOf(replaced), std::vector<std::string>({"b@h2"}));
    // Version 3 shows that the damaged record gave nothing to build on. With a readable record the
    // old version would have stayed, as above.
    EXPECT_NE(replaced.find(R"(Version="3")"), std::string::npos) << replaced;
}

TEST(InstallRecord, StrictUninstallKeepsChangedFilesAndTheirFolders) {
    Installs installs;
    const fs::path pf = installs.folders().programFiles;
    // Three situations below one folder: a file that will be changed, a file left as installed,
    // and a file that will be changed and also lose its recorded hash.
    const std::string manifest = R"(<Package ProductId="p" InstanceId="tool"><Contents>
        <Component Id="c" HostId="x" HostAppInstance="h1"><Directory Name="${PF}/App">
          <Directory Name="keep"><File Source="extra/config.ini"/></Directory>
          <File Source="payload/bin/tool"/>
          <Directory Name="nohash"><File Source="payload/share/doc/readme.txt"/></Directory>
        </Directory></Component></Contents></Package>)";
    installs.install(manifest, {"h1"});

    // The user changes two files; the record of one of them has no hash; the record also holds an
    // element of another kind and a comment, which are passed over.
    writeFile(pf / "App/keep/config.ini", "changed by the user");
    writeFile(pf / "App/nohash/readme.txt", "changed too");
    pugi::xml_document record;
    ASSERT_TRUE(record.load_file(installs.recordPath().c_str()));
    // Without a recorded hash there is nothing to compare with, so even strict mode plans to
    // delete this file although it was changed.
    record.select_node("//File[@Name='readme.txt']").node().remove_attribute("Hash");
    pugi::xml_node app = record.select_node("/Package/Contents/Component/Directory").node();
    app.append_child("Other");
    app.append_child(pugi::node_comment).set_value("a note");
    std::ostringstream edited;
    record.save(edited, "\t");
    // Written back so that the real uninstall at the end works on the same edited record as the
    // plan checked here.
    writeFile(installs.recordPath(), edited.str());

    bw::test::LogCapture log;
    UninstallProc2 proc(edited.str(), true);
    proc.selectInstance({"h1"});
    // config.ini is missing from the plan, yet its folder is listed: removing a folder that still
    // has contents must be passed over, not end the uninstall. A folder also comes before the
    // files in it, so its removal can only succeed once those files are gone. nohash shows this,
    // as it has disappeared after the run.
    EXPECT_EQ(printedUninstall(proc), R"([c]
UNSET: "<PF>/App"
RMDIR: "<PF>/App/keep"
DELETE: "<PF>/App/tool"
RMDIR: "<PF>/App/nohash"
DELETE: "<PF>/App/nohash/readme.txt"
)");
    EXPECT_TRUE(
        log.contains("[install] Hash value of file on disk does not match the database - not deleting "
                     "modified file. \"" +
                     pf.string() + "/App/keep/config.ini\""))
        << log.text();
    EXPECT_TRUE(log.contains("[install] Node type not recognised. nodename = Other")) << log.text();
    EXPECT_EQ(proc.componentIds(), std::vector<std::string>({"c"}));

    // Plans again from the file on disk and this time carries the commands out.
    installs.uninstall({"h1"}, true);
    EXPECT_EQ(readFile(pf / "App/keep/config.ini"), "changed by the user");
    EXPECT_FALSE(fs::exists(pf / "App/tool"));
    EXPECT_FALSE(fs::exists(pf / "App/nohash"));
    // The record goes even though config.ini stays, so from now on the kept file belongs to no
    // install.
    EXPECT_FALSE(fs::exists(installs.recordPath()));
}

TEST(InstallRecord, UninstallListsTheFirstComponentOfAnInstanceAndFilesTheUserDeleted) {
    const ServiceFolders folders;
    fs::create_directories(folders.programFiles / "App");
    // Only present.txt is made. gone.txt appears in the record but not on disk, as if the user had
    // deleted it.
    writeFile(folders.programFiles / "App/present.txt", "here");
    // Two components belong to the same instance h1. The slash at the end of the first folder's
    // name must not show up in the commands.
    const std::string record = recordWith(R"(
        <Component Id="first" HostId="x" HostAppInstance="h1"><Directory Name="{PF}/App/">
          <File Name="present.txt" Owner="Root" Rights="644" Source="x" Hash="00"/>
          <File Name="gone.txt" Owner="Root" Rights="644" Source="y" Hash="11"/></Directory></Component>
        <Component Id="second" HostId="x" HostAppInstance="h1"><Directory Name="{PF}\Second"/></Component>)");
    // A loose uninstall does not read the files, so the invented hashes do not matter and gone.txt
    // is still listed for deletion.
    UninstallProc2 loose(record, false);
    loose.selectInstance({"h1"});
    EXPECT_EQ(printedUninstall(loose), R"([first]
UNSET: "<PF>/App"
DELETE: "<PF>/App/present.txt"
DELETE: "<PF>/App/gone.txt"
)");
    // One selection takes one component, the first match. The second stays in the record, so a
    // further uninstall of h1 would be needed to remove it.
    EXPECT_EQ(componentsOf(*loose.makeReducedRecord()), std::vector<std::string>({"second@h1"}));

    // A strict uninstall has to hash what it may delete. For present.txt a wrong hash only means
    // that it is kept, but a missing file cannot be hashed and ends the selection.
    UninstallProc2 strict(record, true);
    EXPECT_EQ(failureOf([&] { strict.selectInstance({"h1"}); }), "File does not exist. Cannot calculate hash.");
}

// A strict uninstall as another user than the files' owner, as the service meets files it cannot
// read: 0 when selecting instance h1 of the record args[0] fails with "Cannot calculate hash.", 1
// when it plans or fails otherwise, 2 when this process cannot switch users.
BM_TEST_CHILD(strictUninstallAsAnotherUser) {
    // Root may read a file whatever its mode, so it must become someone else first, groups before
    // user id while it still has the right to. If a step fails, the child stops here instead of
    // testing with the wrong rights.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    // The argument is the text of the record itself, not a path to it.
    UninstallProc2 proc(args.at(0), true);
    const std::string failure = failureOf([&] { proc.selectInstance({"h1"}); });
    // Printed so that the message can be seen when the child ends with 1.
    std::cout << failure << std::endl;
    return failure == "Cannot calculate hash." ? 0 : 1;
}

TEST(InstallRecord, AStrictUninstallOfAFileItCannotReadFails) {
    const ServiceFolders folders;
    const fs::path app = folders.programFiles / "App";
    fs::create_directories(app);
    // Empty, so that taking it for an empty file would match its recorded digest.
    writeFile(app / "secret.txt", "");
    // Run as root, the child becomes another user and 0600 keeps it out. Otherwise the child is
    // the owner, so the owner's rights have to go as well.
    ASSERT_EQ(::chmod((app / "secret.txt").c_str(), ::geteuid() == 0 ? 0600 : 0000), 0);
    // The other user must reach the file to find it unreadable; only the sandbox is opened up.
    for (fs::path up = app; up.string().rfind(bw::test::sandbox().string(), 0) == 0; up = up.parent_path())
        ::chmod(up.c_str(), 0755);
    // The recorded hash is the digest of zero bytes. If the failed read were taken for an empty
    // file, the hashes would match and the file would be planned for deletion.
    const std::string record = recordWith(R"(<Component Id="c" HostId="x" HostAppInstance="h1">)"
                                          R"(<Directory Name="{PF}/App"><File Name="secret.txt" Hash=")"
                                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
                                          R"("/></Directory></Component>)");
    const int result = bw::test::waitChild(bw::test::spawnChild("strictUninstallAsAnotherUser", {record}));
    if (result == 2) GTEST_SKIP() << "this process cannot switch to another user to meet an unreadable file";
    EXPECT_EQ(result, 0);
}

TEST(InstallRecord, EveryRefusalComesBeforeAnyCommand) {
    const ServiceFolders folders;
    // A well-formed record with one instance. It shows that a refusal comes from the instances
    // asked for, not from the record.
    const std::string good =
        recordWith(R"(<Component Id="c" HostId="x" HostAppInstance="h1"><Directory Name="{PF}/App"/></Component>)");
    const std::string manifest = R"(<Package ProductId="p" InstanceId="i"><Contents>
        <Component Id="c" HostId="x" HostAppInstance="h1"><Directory Name="${PF}/App">
        <File Source="extra/config.ini"/></Directory></Component></Contents></Package>)";
    // Copies the record and the instances into the returned function, as the rows run long after
    // this call has ended. The failure line is reached only when nothing was refused, and then
    // prints the commands that were made.
    auto uninstallOf = [](const std::string& record, std::vector<std::string> instances) {
        return [=] {
            UninstallProc2 proc(record, false);
            proc.selectInstance(instances);
            ADD_FAILURE() << "commands made: " << printedUninstall(proc);
        };
    };
    // Puts the name in as it is, so a row can use an empty, relative or outside path; "{PF}" is
    // still replaced by recordWith.
    auto directoryRecord = [](const std::string& name, const std::string& inner = "") {
        return recordWith(R"(<Component Id="c" HostId="x" HostAppInstance="h1"><Directory Name=")" + name + R"(">)" +
                          inner + "</Directory></Component>");
    };
    // A top-level folder must be absolute and inside Program Files. Names below it are joined as
    // text, so "/etc" gives "<PF>/App//etc" and is refused; joining them as filesystem paths would
    // have jumped to /etc itself. An empty name would stand for the folder around it, and ".."
    // would climb out. One unknown instance is enough to refuse a selection in which h1 does
    // exist.
    const std::tuple<const char*, std::function<void()>, std::string> rows[] = {
        {"empty record", uninstallOf("", {"h1"}),
         "An error occurred while reading install db record: No document element found at offset 0"},
        {"record not XML", uninstallOf("<Package>", {"h1"}),
         "An error occurred while reading install db record: Start-end tags mismatch at offset 8"},
        {"instance missing", uninstallOf(good, {"h1", "h9"}),
         "Record for application instance h9 not found in the installation database"},
        {"component without Id", uninstallOf(recordWith(R"(<Component HostAppInstance="h1"/>)"), {"h1"}),
         "Error processing package manifest: required attribute Id is missing."},
        {"folder without Name", uninstallOf(directoryRecord("{PF}/App", "<Directory/>"), {"h1"}),
         "Error processing package manifest: required attribute Name is missing."},
        {"relative top-level folder", uninstallOf(directoryRecord("App"), {"h1"}),
         "Install DB error: path App is not absolute"},
        {"folder outside Program Files", uninstallOf(directoryRecord("/etc"), {"h1"}),
         R"(Install DB error: path /etc is not inside Program Files "<PF>")"},
        {"file climbing out", uninstallOf(directoryRecord("{PF}/App", R"(<File Name=".." Hash="00"/>)"), {"h1"}),
         R"(Malformed path: "<PF>/App/..")"},
        {"file without a name, which would name its folder",
         uninstallOf(directoryRecord("{PF}/App", R"(<File Name="" Hash="00"/>)"), {"h1"}),
         R"(Malformed path: "<PF>/App/")"},
        {"inner folder without a name", uninstallOf(directoryRecord("{PF}/App", R"(<Directory Name=""/>)"), {"h1"}),
         R"(Malformed path: "<PF>/App/")"},
        {"inner absolute name", uninstallOf(directoryRecord("{PF}/App", R"(<Directory Name="/etc"/>)"), {"h1"}),
         R"(Malformed path: "<PF>/App//etc")"},
        {"a component removed twice",
         [&] {
             UninstallProc2 proc(good, false);
             // Selecting the same instance twice is not noticed at once. The record can give up
             // the component only once, so the second removal fails when the reduced record is
             // made.
             proc.selectInstance({"h1", "h1"});
             (void)proc.makeReducedRecord();
         },
         "Requested Component node with Id c not found in the install record"},
        {"current record without Contents",
         [&] {
             // Goes through the proper order, so the failure can only come from the current
             // record, which parses but has no Contents to put the component in.
             InstallProc3 proc(manifest, openPackage());
             proc.selectComponent({"h1"}, {{"PF", recordProgramFiles()}});
             (void)proc.getGroupedCommands();
             (void)proc.makeInstallRecord(std::string("<Package/>"));
         },
         "Nearly impossible: the install db record being processed does not contain a <Contents> element"},
        {"a planned file without hash",
         [&] {
             // Leaves out getGroupedCommands on purpose. A record without hashes would be useless
             // to a later strict uninstall, so making it is refused.
             InstallProc3 proc(manifest, openPackage());
             proc.selectComponent({"h1"}, {{"PF", recordProgramFiles()}});
             (void)proc.makeInstallRecord(std::nullopt);
         },
         "No hash for this file."},
        {"strict, recorded file missing",
         [&] {
             UninstallProc2 proc(directoryRecord("{PF}/App", R"(<File Name="gone" Hash="00"/>)"), true);
             proc.selectInstance({"h1"});
         },
         "File does not exist. Cannot calculate hash."},
    };
    const fs::path system = std::getenv("BM_SYSTEM_ROOT");
    const auto before = detailedSnapshot(system);
    // The path of Program Files in a message is turned back into "<PF>", as the sandbox lies
    // elsewhere in each run.
    for (const auto& [label, action, message] : rows) EXPECT_EQ(withPF(failureOf(action)), message) << label;
    // One comparison after the last row covers them all: whatever was refused, nothing below the
    // system root changed.
    EXPECT_EQ(detailedSnapshot(system), before);
}

TEST(InstallRecord, DestinationsOutsideProgramFilesAreRefusedWithoutTouchingThem) {
    const ServiceFolders folders;
    const fs::path outside = bw::test::sandbox() / "outside";
    fs::create_directories(outside);
    writeFile(outside / "victim", "precious");
    // Starts with the path of Program Files, so a check that only compares the beginning would
    // accept it. The dots have to be dealt with first.
    const std::string escape = "${PF}/../outside";

    // Planning refuses; a record naming the file refuses, strict (which would read it) or not.
    const std::string manifests[] = {
        R"(<Package ProductId="p" InstanceId="i"><Contents><Component Id="c" HostId="x" HostAppInstance="h1">)"
        R"(<Directory Name=")" +
            escape +
            R"("><File Source="extra/config.ini" Name="victim"/></Directory>)"
            R"(</Component></Contents></Package>)",
        R"(<Package ProductId="p" InstanceId="i"><Contents><Component Id="c" HostId="x" HostAppInstance="h1">)"
        R"(<Directory Name=")" +
            outside.string() +
            R"("><File Source="extra/config.ini" Name="victim"/>)"
            R"(</Directory></Component></Contents></Package>)",
    };
    const fs::path system = std::getenv("BM_SYSTEM_ROOT");
    const auto before = detailedSnapshot(system);
    const auto outsideBefore = detailedSnapshot(outside);
    for (const auto& manifest : manifests) {
        InstallProc3 proc(manifest, openPackage());
        EXPECT_NE(failureOf([&] { proc.selectComponent({"h1"}, {{"PF", recordProgramFiles()}}); }), "no failure");
        // A refused selection must leave nothing behind that a caller could still run.
        EXPECT_TRUE(proc.getGroupedCommands().empty());
    }
    // The same two ways out as in the manifests, now in a record: the plain path outside, and the
    // one that climbs out of Program Files.
    for (const std::string& top : {outside.string(), recordProgramFiles() + "/../outside"}) {
        for (const bool strict : {false, true}) {
            UninstallProc2 proc(recordWith(R"(<Component Id="c" HostId="x" HostAppInstance="h1"><Directory Name=")" +
                                           top + R"("><File Name="victim" Hash="00"/></Directory></Component>)"),
                                strict);
            EXPECT_NE(failureOf([&] { proc.selectInstance({"h1"}); }), "no failure") << top;
            // A group for the component may already exist when the folder is refused, but it must
            // hold no commands.
            EXPECT_TRUE(proc.groups().empty() || proc.groups().front()->commands.empty());
        }
    }
    EXPECT_EQ(detailedSnapshot(system), before);
    // Checked before the link is made, so this covers the refusals at planning time alone.
    EXPECT_EQ(detailedSnapshot(outside), outsideBefore);

    // A folder inside Program Files that is a link to the outside passes planning, and the
    // executive refuses to go through it.
    fs::create_directory_symlink(outside, folders.programFiles / "Linked");
    const std::string linked = R"(<Package ProductId="p" InstanceId="i"><Contents>
        <Component Id="c" HostId="x" HostAppInstance="h1"><Directory Name="${PF}/Linked">
        <File Source="extra/config.ini" Name="victim"/></Directory></Component></Contents></Package>)";
    // Selecting does not fail here: by name the folder lies inside Program Files, and planning
    // does not see that it is a link.
    InstallProc3 proc(linked, openPackage());
    proc.selectComponent({"h1"}, {{"PF", recordProgramFiles()}});
    const Groups groups = proc.getGroupedCommands();
    // The executive and the rollback below use this same number, so the transaction has to be
    // started under it first.
    folders.startTransaction(1);
    EXPECT_NE(failureOf([&] {
                  // Lives only inside the lambda, so it is gone, destroyed by the exception,
                  // before the rollback takes up the same transaction.
                  bw::bm::install::ExecutiveT executive(*folders.config, 1);
                  runGroups(executive, groups);
              }),
              "no failure");
    // Undoing the failed run must not go through the link either, so the victim is checked only
    // after this.
    bw::bm::install::ExecuteRollback(*folders.config, 1, {});
    EXPECT_EQ(readFile(outside / "victim"), "precious");
}

}  // namespace
