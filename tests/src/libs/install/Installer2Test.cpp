// The installer end to end: signed packages made and signed by the test, installed into two host
// instances inside a transaction, committed or rolled back, uninstalled and forgotten, and refused
// with nothing changed.
#include "install/Installer2.h"

#include "install/InstallPaths.h"
#include "install/LegacyUninstall.h"
#include "platform/LegacyInstaller.h"

#include "PackageTestSupport.h"
#include "TestSigningKey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>

namespace {

namespace fs = std::filesystem;
using bw::bm::install::Installer2;
using bw::test::ZipEntry;
using bw::test::install::DetailedTree;
using bw::test::install::ServiceFolders;
using bw::test::install::TestSigningKey;

using Reports = std::vector<std::pair<std::uint64_t, std::string>>;

// The returned callback holds a reference to `reports`, so the vector must outlive the installer
// call it is passed to. It also fails the running test when a report is of another kind than
// Progress, so callers need only look at values and texts.
Installer2::Progress recordInto(Reports& reports) {
    return [&reports](bw::bm::deployment2::ReportKind kind, std::uint64_t value, const std::string& text) {
        EXPECT_EQ(kind, bw::bm::deployment2::ReportKind::Progress);
        reports.emplace_back(value, text);
        return false;  // never consulted
    };
}

// `put` splits a key at its dots, so "deployment.database-path" becomes the node "database-path"
// below "deployment". A key met twice keeps the later value.
boost::property_tree::ptree treeOf(const bw::bm::Configuration& config) {
    boost::property_tree::ptree tree;
    for (const auto& [key, value] : config.entries()) tree.put(key, value);
    return tree;
}

// Reads four bytes, lowest first: 73 11 01 00 in hex gives 0x00011173, which is 70003. The casts
// to unsigned char keep bytes of 0x80 and above from being sign-extended, and the top byte is
// widened before its shift so that it cannot land in the sign bit of an int. The caller must make
// sure `at + 3` is inside the string.
std::uint32_t installerU32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 2]) << 16 |
                                      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24);
}

// The counterpart of installerU32: 4096 is 0x1000 and is written as 00 10 00 00. It overwrites in
// place, so the archive keeps its length and offsets found earlier stay right.
void installerPutU32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The offset of the local header ("PK\3\4") and of the central header ("PK\1\2") of the entry `name`.
std::pair<std::size_t, std::size_t> installerHeadersOf(const std::string& zip, const std::string& name) {
    // npos stands for "not found yet"; zero would not do, because the first local header of an
    // archive can start at offset 0.
    std::size_t local = std::string::npos, central = std::string::npos;
    // Searches the raw bytes for every "PK" instead of walking the archive's directory. The name
    // follows the fixed part of the header, 30 bytes in a local and 46 in a central one. Only
    // `name.size()` characters are compared, so `name` must not be the beginning of another
    // entry's name, and the last match wins.
    for (std::size_t at = zip.find("PK"); at != std::string::npos; at = zip.find("PK", at + 1)) {
        if (zip.compare(at, 4, "PK\3\4") == 0 && zip.compare(at + 30, name.size(), name) == 0)
            local = at;
        else if (zip.compare(at, 4, "PK\1\2") == 0 && zip.compare(at + 46, name.size(), name) == 0)
            central = at;
    }
    // A misspelt entry name stops the test here instead of letting npos be used as an offset.
    if (local == std::string::npos || central == std::string::npos) throw std::runtime_error("no entry " + name);
    return {local, central};
}

// Writes the package of the two-instance manifest with the payload entry `name` (stored when
// `deflate` is false) and lets `damage` change the finished archive's bytes, given the offset of
// the entry's local header and of its data.
void writeDamagedPackage(const fs::path& path, const std::string& name, bool deflate,
                         const std::function<void(std::string&, std::size_t, std::size_t)>& damage) {
    std::vector<ZipEntry> entries = bw::test::install::payloadEntries();
    for (ZipEntry& entry : entries)
        if (entry.name == name) entry.deflate = deflate;
    // The manifest goes in front of the payload and is added after the loop, so `name` can select
    // payload entries only.
    entries.insert(entries.begin(), ZipEntry::unixFile("manifest", bw::test::install::twoInstanceManifest()));
    bw::test::writeZip(path, entries);
    std::string bytes = bw::test::readFile(path);
    const std::size_t local = installerHeadersOf(bytes, name).first;
    // The data starts after the 30 fixed bytes, the name and the extra field, whose length is in
    // bytes 28 and 29. For "payload/bin/tool", 16 characters long, and no extra field that is
    // `local + 46`.
    const std::size_t data =
        local + 30 + name.size() +
        (static_cast<unsigned char>(bytes[local + 28]) | static_cast<unsigned char>(bytes[local + 29]) << 8);
    // The change is made before anyone signs the file. A caller that signs the result gets a valid
    // signature over damaged content, which takes the installer past verification to the entry
    // itself.
    damage(bytes, local, data);
    bw::test::writeFile(path, bytes);
}

// Built at the first call and shared by the tests of this process. Signatures and the provider
// given to the installer must both come from this key, or the verification refuses the package.
const TestSigningKey& installerKey() {
    static const TestSigningKey key;
    return key;
}

class InstallerTest : public testing::Test {
protected:
    // Must stay the first member: members are initialised in the order of their declaration, and
    // `database` and `variables` already read from it.
    ServiceFolders folders;
    fs::path database = folders.config->getPath("deployment.database-path");
    fs::path package = bw::test::sandbox() / "tool.zip";
    std::string signature;
    Installer2::StringMap variables{{"ProgramFiles", folders.programFiles.string()}};

    // Vendor exists before an install, so tests find a top-level folder that is not the
    // installer's own. The signature is taken last because it covers the package file as written;
    // a test that changes the file needs a new one.
    void SetUp() override {
        fs::create_directories(database);
        fs::create_directories(folders.programFiles / "Vendor");
        bw::test::install::writeManifestPackage(package, bw::test::install::twoInstanceManifest());
        signature = installerKey().signatureOfFile(package);
    }
    // Each call builds a new Installer2, so the steps of a transaction cannot rely on members of
    // an earlier object. What links them is the transaction id and what is kept on disk, such as
    // the journal.
    Installer2 installer() const { return Installer2(treeOf(*folders.config), installerKey().provider()); }
    // One map over program files, records and journals, for comparing the state before and after a
    // call. The tags keep equal relative paths under different roots from overwriting each other.
    // As journals are included, a snapshot taken before startTransaction only matches again once
    // the journal is gone.
    DetailedTree everything() const {
        DetailedTree all;
        for (const auto& [root, tag] :
             {std::pair{folders.programFiles, "PF/"}, std::pair{database, "DB/"}, std::pair{folders.journals, "TX/"}})
            for (const auto& [path, what] : bw::test::install::detailedSnapshot(root)) all[tag + path] = what;
        return all;
    }
    // Expects the transaction `id` to have been started. `ignored` lives until the call returns,
    // so the callback has a valid vector to write to even when the caller wants no reports.
    void install(std::uint64_t id, Reports* reports = nullptr, const Installer2::Instances& instances = {"h1", "h2"}) {
        Reports ignored;
        installer().installPackage(id, package, signature, instances, variables, {},
                                   recordInto(reports ? *reports : ignored));
    }
    fs::path record() const { return database / "{tool-1.0}"; }
};

TEST_F(InstallerTest, AnInstallIntoTwoInstancesIsCommittedWithItsRecordAndReportsItsProgress) {
    installer().startTransaction(7);
    Reports install;
    // The local vector `install` hides the method of that name, hence `this->`.
    this->install(7, &install);
    Reports commit;
    installer().commitTransaction(7, recordInto(commit));

    const fs::path pf = folders.programFiles / "Vendor";
    EXPECT_EQ(bw::test::readFile(pf / "Tool/bin/tool"), bw::test::install::payloadData("payload/bin/tool"));
    EXPECT_EQ(bw::test::readFile(pf / "Tool/conf/config.ini"), bw::test::install::payloadData("extra/config.ini"));
    EXPECT_EQ(bw::test::install::modeOf(pf / "Tool/conf"), 0700u);
    EXPECT_EQ(bw::test::readFile(pf / "ToolTwo/bin/tool2"), bw::test::install::payloadData("payload/bin/tool"));
    EXPECT_EQ(bw::test::install::modeOf(pf / "ToolTwo/bin/tool2"), 0750u);
    const std::string text = bw::test::readFile(record());
    EXPECT_EQ(bw::test::install::modeOf(record()), 0644u);  // data in the service's folder
    EXPECT_NE(text.find("tool.h1"), std::string::npos);
    EXPECT_NE(text.find("tool.h2"), std::string::npos);
    // The commit removes the journal, so an empty folder shows that the transaction has ended.
    EXPECT_TRUE(fs::is_empty(folders.journals));

    ASSERT_FALSE(install.empty());
    std::uint64_t last = 0;
    // An install and its commit share one scale: the install climbs without stepping back to 90,
    // and the commit goes on from 90 to 100. A change to either range has to keep them joined at
    // 90.
    for (const auto& [value, stage] : install) {
        EXPECT_GE(value, last) << stage;
        EXPECT_LE(value, 90u);
        last = value;
        EXPECT_TRUE(stage == "Installing tool.h1" || stage == "Installing tool.h2" ||
                    stage == "Registering installation")
            << stage;
    }
    EXPECT_EQ(install.front().second, "Installing tool.h1");
    EXPECT_EQ(install.back(), (std::pair<std::uint64_t, std::string>{90, "Registering installation"}));
    ASSERT_FALSE(commit.empty());
    for (const auto& [value, stage] : commit) {
        EXPECT_GE(value, 90u);
        EXPECT_EQ(stage, "Committing transaction");
    }
    EXPECT_EQ(commit.back().first, 100u);
}

TEST_F(InstallerTest, ARolledBackInstallLeavesProgramFilesAndTheRecordsAsTheyWere) {
    // The second time the install makes its top-level folder itself; the rollback takes it too.
    for (const bool folderThere : {true, false}) {
        SCOPED_TRACE(folderThere ? "top-level folder there" : "top-level folder made by the install");
        // Vendor is still there after the first round's rollback, so it is removed to make the
        // install create it. This comes before the snapshot, which therefore holds no Vendor for
        // the rollback to leave behind.
        if (!folderThere) fs::remove_all(folders.programFiles / "Vendor");
        const std::uint64_t id = folderThere ? 8 : 9;
        const DetailedTree before = everything();
        installer().startTransaction(id);
        install(id);
        // Without this check an install that did nothing would also pass the comparison after the
        // rollback.
        EXPECT_TRUE(fs::exists(record()));
        Reports rollback;
        installer().rollbackTransaction(id, recordInto(rollback));
        EXPECT_EQ(everything(), before);
        ASSERT_FALSE(rollback.empty());
        EXPECT_EQ(rollback.back(), (std::pair<std::uint64_t, std::string>{100, "Rolling back transaction"}));
        for (const auto& report : rollback) EXPECT_EQ(report.second, "Rolling back transaction");
    }
}

TEST_F(InstallerTest, AStrictUninstallAndAForgetRewriteTheRecordThenRemoveIt) {
    installer().startTransaction(1);
    install(1);
    // An empty callback is accepted where nobody wants the progress.
    installer().commitTransaction(1, {});
    const fs::path pf = folders.programFiles / "Vendor";

    installer().startTransaction(2);
    Reports uninstall;
    installer().uninstallPackage(2, "{tool-1.0}", {"h1"}, {{"mode", "strict"}}, recordInto(uninstall));
    // Read before the commit: the record is rewritten during the uninstall itself, and tool.h2 has
    // to stay in it because only h1 was named.
    const std::string reduced = bw::test::readFile(record());
    EXPECT_EQ(reduced.find("tool.h1"), std::string::npos);
    EXPECT_NE(reduced.find("tool.h2"), std::string::npos);
    EXPECT_EQ(uninstall.back(), (std::pair<std::uint64_t, std::string>{90, "Unregistering installation"}));
    EXPECT_EQ(uninstall.front().second, "Uninstalling tool.h1");

    Reports forget;
    installer().forgetPackage(2, "{tool-1.0}", {"h2"}, {}, recordInto(forget));
    // h2 was the last instance in the record, so forgetting it removes the file instead of leaving
    // an empty record.
    EXPECT_FALSE(fs::exists(record()));
    ASSERT_FALSE(forget.empty());
    for (const auto& report : forget)
        EXPECT_EQ(report, (std::pair<std::uint64_t, std::string>{100, "Unregistering installation"}));
    installer().commitTransaction(2, {});

    EXPECT_FALSE(fs::exists(pf / "Tool"));
    // Forgetting drops the record only; the files of h2 stay, while those of h1 went with the
    // uninstall.
    EXPECT_EQ(bw::test::readFile(pf / "ToolTwo/bin/tool2"), bw::test::install::payloadData("payload/bin/tool"));
    EXPECT_TRUE(fs::is_empty(database));
    EXPECT_TRUE(fs::is_empty(folders.journals));
}

// Plays a removal that succeeds and remembers the product it was asked to remove.
class RecordingLegacyInstaller : public bw::platform::LegacyInstaller {
public:
    // In the order of the calls and with repeats kept, so a test can count how often a removal was
    // asked for.
    std::vector<std::wstring> products;
    UIHandler setExternalUI(UIHandler handler, std::uint32_t, void*) override {
        // Hands back the previous handler, which lets a caller put it back afterwards;
        // setInternalUI does the same for the level.
        return std::exchange(handler_, handler);
    }
    int setInternalUI(int level, void*) override { return std::exchange(level_, level); }
    std::uint32_t configureProduct(const std::wstring& code, int, int) override {
        products.push_back(code);
        return 0;
    }

private:
    UIHandler handler_ = nullptr;
    int level_ = 5;
};

TEST_F(InstallerTest, LegacyInstancesGoToTheLegacyInstallerFirstAlsoWhenForgetting) {
    installer().startTransaction(1);
    install(1);
    installer().commitTransaction(1, {});
    // The test keeps its own shared pointer, so it can still read `products` after handing the
    // object over.
    const auto legacy = std::make_shared<RecordingLegacyInstaller>();
    // This replaces the installer for the whole process, so the test sets it back to nullptr at
    // its end; otherwise later tests would reach the recorder.
    bw::platform::setLegacyInstaller(legacy);
    // The beginning of "old_LegacyData" matches the instance name "old" passed below, and the
    // other value is the product code the recorder is expected to receive.
    const Installer2::StringMap extras{{"old_LegacyData", "x"}, {"ProductInstanceLegacyData", "{PRODUCT-1}"}};

    installer().startTransaction(2);
    // The record lacks "missing": that part fails, after the legacy removal already ran.
    EXPECT_NE(bw::test::failureOf([&] {
                  installer().uninstallPackage(2, "{tool-1.0}", {"old", "missing"}, extras, {});
              }),
              "no failure");
    // Exactly one entry: the call failed on "missing", yet the removal for "old" had been carried
    // out once.
    EXPECT_EQ(legacy->products, (std::vector<std::wstring>{L"{PRODUCT-1}"}));

    Installer2::StringMap forget = extras;
    // With this verb uninstallPackage forgets h1 instead of removing its files, but the legacy
    // removal for "old" still runs, which makes the second product.
    forget["verb"] = "Forget";
    installer().uninstallPackage(2, "{tool-1.0}", {"old", "h1"}, forget, {});
    EXPECT_EQ(legacy->products.size(), 2u);
    installer().commitTransaction(2, {});
    EXPECT_TRUE(fs::exists(folders.programFiles / "Vendor/Tool/bin/tool"));  // forgotten, not removed
    EXPECT_EQ(bw::test::readFile(record()).find("tool.h1"), std::string::npos);

    // Only legacy instances: neither the journal nor the record is touched.
    installer().startTransaction(3);
    // Taken after startTransaction, so the new journal is part of the comparison and an entry
    // added to it would show.
    const DetailedTree before = everything();
    installer().uninstallPackage(3, "{tool-1.0}", {"old"}, extras, {});
    EXPECT_EQ(everything(), before);
    bw::platform::setLegacyInstaller(nullptr);
}

TEST_F(InstallerTest, EmptyJournalsReportNothing) {
    // Both rounds can use id 5 because ending a transaction removes its journal, even an empty
    // one.
    for (const bool commit : {true, false}) {
        installer().startTransaction(5);
        Reports reports;
        if (commit)
            installer().commitTransaction(5, recordInto(reports));
        else
            installer().rollbackTransaction(5, recordInto(reports));
        EXPECT_TRUE(reports.empty());
        EXPECT_TRUE(fs::is_empty(folders.journals));
    }
}

TEST_F(InstallerTest, RefusedCallsChangeNothing) {
    installer().startTransaction(3);
    // Transaction 3 stays open through the whole test, and its journal must keep exactly these
    // bytes after each refused install.
    const std::string journalBefore = bw::test::readFile(folders.journalPath(3));
    const fs::path changed = bw::test::sandbox() / "changed.zip";
    std::string bytes = bw::test::readFile(package);
    // Flips the lowest bit of the middle byte. The size stays the same, so only the signature can
    // tell the two files apart.
    bytes[bytes.size() / 2] ^= 1;
    bw::test::writeFile(changed, bytes);
    const fs::path link = bw::test::sandbox() / "link.zip";
    // The link leads to the good package and is used with its valid signature, so the refusal can
    // only come from its being a link.
    fs::create_symlink(package, link);
    const fs::path fifo = bw::test::sandbox() / "fifo.zip";
    // Opening a FIFO for reading normally blocks until a writer appears. There is none here, so an
    // installer that simply opened the file would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // This key is built the same way as the one in installerKey(), while the next one is given an
    // id of its own. The two cases thus tell a signature by the wrong key from one under an id the
    // provider does not know.
    const TestSigningKey otherKey;
    const TestSigningKey unknownId("BMNOBODY");
    const fs::path noSecond = bw::test::sandbox() / "one.zip";
    std::string oneInstance = bw::test::install::twoInstanceManifest();
    // Both strings are four characters with their quotes, and only the first match is replaced.
    // The call still asks for h2, which this manifest no longer offers.
    oneInstance.replace(oneInstance.find("\"h2\""), 4, "\"h9\"");
    bw::test::install::writeManifestPackage(noSecond, oneInstance);
    // Packages signed as they are, whose entries cannot be read as they claim: nothing may be
    // installed from them, not even the entries before the damaged one.
    const fs::path badCrc = bw::test::sandbox() / "crc.zip";
    // The entry is stored, so a flipped bit in its fourth byte breaks no decompression and shows
    // only when the CRC is compared. That is why this case expects an error on closing the entry
    // and not on extracting it.
    writeDamagedPackage(badCrc, "payload/bin/tool", false,
                        [](std::string& zip, std::size_t, std::size_t data) { zip[data + 3] ^= 0x20; });
    const fs::path badDeflate = bw::test::sandbox() / "deflate.zip";
    // The low three bits of the first deflate byte are the final-block flag and the block type.
    // 0xff sets them all and so gives type 3, which deflate reserves as invalid, and extraction
    // fails at the first block.
    writeDamagedPackage(badDeflate, "payload/lib/libx.so", true,
                        [](std::string& zip, std::size_t, std::size_t data) { zip[data] = '\xff'; });
    const fs::path longer = bw::test::sandbox() / "longer.zip";
    writeDamagedPackage(longer, "payload/lib/libx.so", true, [](std::string& zip, std::size_t local, std::size_t) {
        const std::size_t central = installerHeadersOf(zip, "payload/lib/libx.so").second;
        // Makes sure the local header really holds the uncompressed size before it is overwritten.
        // A failed ASSERT leaves only this lambda, not the test.
        ASSERT_EQ(installerU32(zip, local + 22), 70003u);
        // The size is at offset 22 of the local header and 24 of the central one. Both are
        // changed, so the headers agree with each other and only the stream, which unpacks to
        // 70003 bytes, contradicts the declared 4096.
        installerPutU32(zip, local + 22, 4096);
        installerPutU32(zip, central + 24, 4096);
    });

    struct Case {
        const char* what;
        fs::path package;
        std::string signature;
        Installer2::StringMap extras;
        // A part of the expected message, not the whole: "h2" matches wherever the error names
        // that instance.
        std::string error;
    };
    // Rows that use the fixture's `signature` with another path test the checks on the file. Rows
    // that sign their own package pass verification, so the error must come from a later check.
    const Case cases[] = {
        {"a changed byte", changed, signature, {}, "Package verification failed"},
        {"another key", package, otherKey.signatureOfFile(package), {}, "Package verification failed"},
        {"an unknown key id", package, unknownId.signatureOfFile(package), {}, "Package verification failed"},
        {"a link", link, signature, {}, "Can't read the file being verified"},
        {"a FIFO", fifo, signature, {}, "Can't read the file being verified"},
        {"a manifest sent along",
         package,
         signature,
         {{"custom-manifest-data", bw::test::install::twoInstanceManifest()}},
         "An install manifest sent with the call is not accepted"},
        {"an empty manifest sent along",
         package,
         signature,
         {{"custom-manifest-data", ""}},
         "An install manifest sent with the call is not accepted"},
        {"no component for the second instance", noSecond, installerKey().signatureOfFile(noSecond), {}, "h2"},
        {"a stored entry whose bytes do not match its CRC",
         badCrc,
         installerKey().signatureOfFile(badCrc),
         {},
         R"(Could not calculate hash of "payload/bin/tool": Error closing file "payload/bin/tool")"},
        {"a corrupt deflate stream",
         badDeflate,
         installerKey().signatureOfFile(badDeflate),
         {},
         R"(Could not calculate hash of "payload/lib/libx.so": Error extracting file "payload/lib/libx.so")"},
        {"a stream longer than its declared size",
         longer,
         installerKey().signatureOfFile(longer),
         {},
         R"(Could not calculate hash of "payload/lib/libx.so": Error closing file "payload/lib/libx.so")"},
    };
    const DetailedTree before = everything();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reports reports;
        const std::string error = bw::test::failureOf([&] {
            installer().installPackage(3, c.package, c.signature, {"h1", "h2"}, variables, c.extras,
                                       recordInto(reports));
        });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Not even a first stage may be reported, so the refusal has to come before the work on
        // any instance begins.
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(everything(), before);
        EXPECT_EQ(bw::test::readFile(folders.journalPath(3)), journalBefore);
    }
    // An id names a file in the database folder, as record() shows. These would lead out of it,
    // into a subfolder or to the folder itself.
    for (const std::string id : {"../{tool-1.0}", "a/b", "..", ""}) {
        SCOPED_TRACE(id);
        EXPECT_NE(bw::test::failureOf([&] { installer().uninstallPackage(3, id, {"h1"}, {}, {}); }), "no failure");
        EXPECT_NE(bw::test::failureOf([&] { installer().forgetPackage(3, id, {"h1"}, {}, {}); }), "no failure");
        EXPECT_EQ(everything(), before);
    }
    // An existing journal blocks a second start with the same id and must not be truncated, since
    // a rollback still needs it.
    EXPECT_EQ(bw::test::failureOf([&] { installer().startTransaction(3); }), "The proposed file already exists.");
    EXPECT_EQ(bw::test::readFile(folders.journalPath(3)), journalBefore);
}

TEST_F(InstallerTest, ServiceFoldersThatOthersCouldChangeAreRefused) {
    const fs::path elsewhere = bw::test::sandbox() / "elsewhere";
    fs::create_directories(elsewhere);
    const DetailedTree before = everything();
    for (const std::string how : {"link", "writable", "another owner", "a writable ancestor"}) {
        SCOPED_TRACE(how);
        // Only root can give a folder away, so this round is left out for other users; the skip
        // comes before anything is renamed.
        if (how == "another owner" && ::geteuid() != 0) continue;
        // The real folder is set aside rather than deleted, and each round ends by putting it
        // back, so the next one starts from the same state.
        fs::rename(database, database.string() + ".kept");
        if (how == "link") {
            fs::create_symlink(elsewhere, database);
        } else {
            fs::create_directory(database);
            if (how == "writable") fs::permissions(database, fs::perms::others_write, fs::perm_options::add);
            if (how == "another owner") ASSERT_EQ(::chown(database.c_str(), 65534, 65534), 0);
        }
        installer().startTransaction(4);
        // Set only after the transaction has started and taken back before the rollback, so the
        // install is the call that meets the writable parent.
        if (how == "a writable ancestor")
            fs::permissions(database.parent_path(), fs::perms::others_write, fs::perm_options::add);
        EXPECT_NE(bw::test::failureOf([&] { install(4); }).find("service folder"), std::string::npos);
        fs::permissions(database.parent_path(), fs::perms::others_write, fs::perm_options::remove);
        installer().rollbackTransaction(4, {});
        // In the "link" round a record written through the link would turn up here.
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(fs::is_empty(database) || fs::is_symlink(database));
        // Removes the link itself and not its target. On a folder this works only when it is
        // empty, so a leftover would make the call throw.
        fs::remove(database);
        fs::rename(database.string() + ".kept", database);
    }
    EXPECT_EQ(everything(), before);
}

// A stream that throws halfway: the stream is still closed.
class ThrowingStream : public bw::test::install::TextStream {
public:
    ThrowingStream() : TextStream(std::string(40000, 'x')) {}
    bool closed = false;
    // Only notes the call, so the test can see that the reader closed the stream while an
    // exception was on its way out.
    void close() override { closed = true; }
    std::uint64_t read(char* buffer, std::uint64_t n) override {
        // The first read delivers data and the next one throws, so the failure meets a reader that
        // has already collected a part.
        if (position_ > 0) throw std::runtime_error("read failed");
        return TextStream::read(buffer, n);
    }
};

TEST(InstallerStream, AWholeStreamIsReadInChunksAndClosedAlsoOnFailure) {
    // The different ending makes a lost or repeated last chunk visible, which a text of equal
    // letters would show only by its length.
    bw::test::install::TextStream text(std::string(50000, 'a') + "end");
    EXPECT_EQ(bw::bm::install::readWholeStream(text), std::string(50000, 'a') + "end");
    ThrowingStream failing;
    // The message must arrive unchanged: closing the stream may not replace the exception that
    // caused it.
    EXPECT_EQ(bw::test::failureOf([&] { bw::bm::install::readWholeStream(failing); }), "read failed");
    EXPECT_TRUE(failing.closed);
}

}  // namespace

// Installs in a child that stops itself for good once it reports the stage named by its last
// argument; the parent kills it there.
BM_TEST_CHILD(installer_killed) {
    // The arguments are, in order, the package, the signature file, the public key file, the
    // marker and the stage to stop at. The folders built here have to be those of the parent,
    // which compares them after the kill.
    const ServiceFolders folders;
    Installer2 installer(treeOf(*folders.config),
                         bw::test::install::providerOf("BMTEST1", bw::test::readFile(args.at(2))));
    const fs::path marker = args.at(3);
    installer.installPackage(9, args.at(0), bw::test::readFile(args.at(1)), {"h1", "h2"},
                             {{"ProgramFiles", folders.programFiles.string()}}, {},
                             [&](bw::bm::deployment2::ReportKind, std::uint64_t, const std::string& stage) {
                                 if (stage == args.at(4)) {
                                     // The marker is written from inside the callback, so once the
                                     // parent sees it the install is halted at this stage. pause()
                                     // returns after a handled signal, hence the loop around it.
                                     bw::test::writeFile(marker, "in");
                                     while (true) ::pause();
                                 }
                                 return true;
                             });
    // Reached only when the wanted stage was not reported; the marker is then missing and the
    // parent's check on it fails.
    return 0;
}

namespace {

TEST_F(InstallerTest, AnInstallKilledMidwayIsUndoneByTheRollbackOfANewInstaller) {
    installer().startTransaction(1);
    // Only h1 is installed beforehand. The killed install of h1 and h2 therefore works over
    // existing files and an existing record, and the rollback has to restore those as well as
    // remove what is new.
    install(1, nullptr, {"h1"});
    installer().commitTransaction(1, {});
    const DetailedTree before = everything();

    const fs::path sig = bw::test::sandbox() / "tool.sig";
    const fs::path pem = bw::test::sandbox() / "key.pem";
    bw::test::writeFile(sig, signature);
    // The child gets only the public half of the key, which is enough to verify the signature made
    // here.
    bw::test::writeFile(pem, installerKey().publicPem());
    // Inside the second instance's files, and after the record was rewritten.
    for (const std::string stage : {"Installing tool.h2", "Registering installation"}) {
        SCOPED_TRACE(stage);
        // The parent opens the transaction and the child joins it by its id. Id 9 is free again in
        // the second round because the rollback removed the journal.
        installer().startTransaction(9);
        const fs::path marker = bw::test::sandbox() / "marker";
        // A marker left by the first round would end the wait below before the new child had
        // reached its stage.
        fs::remove(marker);
        const auto child = bw::test::spawnChild("installer_killed",
                                                {package.string(), sig.string(), pem.string(), marker.string(), stage});
        // The wait also ends when the child dies early, so a crash is noticed at once; the next
        // check tells the two outcomes apart.
        ASSERT_TRUE(bw::test::waitFor([&] { return fs::exists(marker) || !bw::test::isAlive(child.pid); }));
        ASSERT_TRUE(fs::exists(marker));
        ::kill(child.pid, SIGKILL);
        // A child ended by a signal is reported as 128 plus its number, here 128 + 9 = 137, which
        // shows that it was the kill that ended it.
        EXPECT_EQ(bw::test::waitChild(child), 128 + SIGKILL);
        // Proves that the kill left something to undo; otherwise the comparison after the rollback
        // would mean nothing.
        EXPECT_NE(everything(), before);

        installer().rollbackTransaction(9, {});
        EXPECT_EQ(everything(), before);
    }
}

}  // namespace
