/*
 * Checks how a folder of product records becomes a tree of products, instances and components, and
 * how that tree guards its ids and prints itself. Detect() goes through the folder and hands over
 * a set. A record counts when it is in a regular file named by its own instance id; one that fails
 * is logged and leaves the set as it was. Most tests write small records into a temporary folder,
 * run the detector under a log capture, and compare the description of the set and the logged
 * problems. One test calls process_localdb_entry() directly, which throws where Detect() logs and
 * goes on.
 */
#include "detector/InstallDetector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>

#include "ProductRecords.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm::detector {
namespace {

namespace fs = std::filesystem;
using namespace bw::test::detector;
using entities::Product;
using entities::ProductSet;

// Errors and warnings of the capture, in order.
std::vector<std::string> problems(const bw::test::LogCapture& log) {
    // Each captured line begins with its level, so a prefix test is enough. Lines of the debug and
    // trace levels are dropped, which lets a test demand an empty result even though the detector
    // traces its dump.
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.rfind("error ", 0) == 0 || line.rfind("warning ", 0) == 0) out.push_back(line);
    return out;
}

// The search goes on behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty, because that would be found at
// every position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(Products, DumpIndentsEachLevelByFourAndLeavesTheRestOut) {
    ProductSet set;
    std::ostringstream empty;
    // The second argument is the indentation in spaces at which the dump starts.
    set.dump(empty, 0);
    EXPECT_EQ(empty.str(), "") << "an empty set dumps nothing";

    auto product = std::make_shared<Product>("prod");
    product->setType(Product::Type::Application);
    for (const std::string id : {"i1", "i2"}) {
        auto instance = std::make_shared<entities::ProductInstance>(id);
        // The link from the instance to its product is set separately from adding the instance to
        // the product; both are done here to have the tree linked in both directions.
        instance->setProduct(product);
        instance->setVersion(BW::Deft::Data::Version(1, 2));
        instance->setTitle("Title " + id);
        auto component = std::make_shared<entities::Component>("c-" + id);
        component->setHostId("host");
        component->setHostAppInstance("h-" + id);
        instance->addComponent(component);
        product->addInstance(instance);
    }
    set.add(product);
    // A product without instances and without a type. It is listed after "prod", so products keep
    // the order in which they were added and are not sorted by id.
    set.add(std::make_shared<Product>("bare"));

    EXPECT_EQ(dumpOf(set), "P:prod\n    I:i1\n        C:c-i1\n    I:i2\n        C:c-i2\nP:bare\n");
    std::ostringstream indented;
    // Starting at 2, the instance is indented by two spaces and its component by six, so the four
    // per level are added to the start value.
    product->instances().front()->dump(indented, 2);
    EXPECT_EQ(indented.str(), "  I:i1\n      C:c-i1\n");
    // The version appears as 1.2 because it was made from two numbers. Versions read from records
    // appear with four, as in 1.0.0.0.
    EXPECT_EQ(describe(set),
              "prod application\n i1 1.2 'Title i1'\n  c-i1 host h-i1\n i2 1.2 'Title i2'\n"
              "  c-i2 host h-i2\nbare unspecified\n");
}

// Ids are unique among siblings: products in a set, instances in a product and components in an
// instance. The refusal has the same text at each level, and the dump afterwards shows that no
// refused item was kept.
TEST(Products, IdsAreUniqueAtEveryLevel) {
    const std::string duplicate = "An item with the specified Id already exists";
    ProductSet set;
    auto product = std::make_shared<Product>("p");
    set.add(product);
    EXPECT_EQ(bw::test::failureOf([&] { set.add(std::make_shared<Product>("p")); }), duplicate);
    EXPECT_NO_THROW(set.add(std::make_shared<Product>("P"))) << "ids are case-sensitive";

    auto instance = std::make_shared<entities::ProductInstance>("i");
    instance->setProduct(product);
    product->addInstance(instance);
    EXPECT_EQ(bw::test::failureOf([&] { product->addInstance(std::make_shared<entities::ProductInstance>("i")); }),
              duplicate);
    instance->addComponent(std::make_shared<entities::Component>("c"));
    EXPECT_EQ(bw::test::failureOf([&] { instance->addComponent(std::make_shared<entities::Component>("c")); }),
              duplicate);
    EXPECT_EQ(dumpOf(set), "P:p\n    I:i\n        C:c\nP:P\n");

    // The first removal succeeds and the second reports false, so removing an absent product is no
    // error.
    EXPECT_TRUE(set.remove(product));
    EXPECT_FALSE(set.remove(product));
    EXPECT_EQ(dumpOf(set), "P:P\n");
    EXPECT_EQ(instance->product(), product) << "the instance still names its product while it lives";
    // The set has already let go of the product, so this local pointer was its last owner. If the
    // instance held a strong reference instead, the two would keep each other alive.
    product.reset();
    EXPECT_EQ(instance->product(), nullptr) << "an instance does not keep its product alive";
}

// Each file has the name of the instance id in it, without which the detector would skip it.
// Product B is spread over two files and A has two components in one, so the tree covers both
// kinds of grouping. The expected tree texts depend on these records.
void writeTree(const fs::path& folder) {
    // Written in reverse so that the listing order of the folder does not happen to match.
    bw::test::writeFile(folder / "b-2", record(packageAttributes("B", "b-2", "2.1.0.7", "Tool B next", "application"),
                                               {component("b-2-h2", "ai", "h2")}));
    bw::test::writeFile(folder / "b-1", record(packageAttributes("B", "b-1", "2.0", "Tool B", "application"),
                                               {component("b-1-h1", "ai", "h1")}));
    bw::test::writeFile(folder / "a-1", record(packageAttributes("A", "a-1", "1.2.3", "Tool A", "plugin"),
                                               {component("a-1-h1", "ai", "h1"), component("a-1-h2", "ai", "h2")}));
}

TEST(InstallDetector, ReadsEveryRecordIntoOneTreeAndTracesItsDump) {
    const fs::path folder = bw::test::makeTempDir("db");
    writeTree(folder);

    bw::test::LogCapture log;
    const auto set = InstallDetector(folder.string()).Detect();
    ASSERT_TRUE(set);
    // The description covers types, versions, titles and hosts, while the dump shows just the ids
    // and the nesting, so both are compared.
    EXPECT_EQ(describe(*set), kTreeDescription);
    EXPECT_EQ(dumpOf(*set), kTreeDump);
    EXPECT_EQ(problems(log), std::vector<std::string>{});
    EXPECT_TRUE(log.contains("trace [detector] Detector reported product installations:"));
    EXPECT_NE(log.text().find("Detector reported product installations:"), std::string::npos);
    // The dump is logged between two marker lines. It ends with a line break of its own, and
    // another one precedes the closing marker, which leaves a blank line there.
    EXPECT_NE(log.text().find(std::string("\n// {{{ payload\n") + kTreeDump + "\n// payload }}}"), std::string::npos)
        << log.text();

    // Every call reads the folder anew.
    fs::remove(folder / "b-1");
    // With b-1 gone, product B remains with its other instance. A result kept from the first call
    // would still show b-1.
    EXPECT_EQ(dumpOf(*InstallDetector(folder.string()).Detect()),
              "P:A\n    I:a-1\n        C:a-1-h1\n"
              "        C:a-1-h2\nP:B\n    I:b-2\n        C:b-2-h2\n");
}

// An empty folder is a valid state and gives a set without products, not a null pointer. A folder
// that cannot be listed is an error that reaches the caller, unlike a bad file inside the folder.
TEST(InstallDetector, EmptyFolderGivesAnEmptySetAndMissingFolderThrows) {
    const fs::path folder = bw::test::makeTempDir("db");
    bw::test::LogCapture log;
    const auto set = InstallDetector(folder.string()).Detect();
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->products().empty());
    EXPECT_NE(log.text().find("Detector reported product installations:"), std::string::npos);
    // The trace is written for an empty set as well. Its empty dump leaves nothing but the line
    // break between the markers.
    EXPECT_NE(log.text().find("\n// {{{ payload\n\n// payload }}}"), std::string::npos) << log.text();

    const fs::path missing = folder / "missing";
    try {
        InstallDetector(missing.string()).Detect();
        ADD_FAILURE() << "a missing folder gave a set";
    } catch (const fs::filesystem_error& e) {
        // Both the reason and the path are checked, so the exception has to name the folder that
        // is missing.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), missing);
    }

    // The content is a valid record, so the failure comes from the path being a file and not from
    // what is in it.
    bw::test::writeFile(folder / "file", record(packageAttributes("A", "file")));
    EXPECT_THROW(InstallDetector((folder / "file").string()).Detect(), fs::filesystem_error)
        << "a file is no folder to list";
}

// While a transaction runs, the executive keeps the previous record beside the new one under a
// random name; the detector must not count that instance twice nor report its old version.
TEST(InstallDetector, CopiesSetAsideUnderOtherNamesChangeNothing) {
    const fs::path folder = bw::test::makeTempDir("db");
    writeTree(folder);
    const auto before = describe(*InstallDetector(folder.string()).Detect());
    ASSERT_EQ(before, kTreeDescription);

    // Names that sort before and after the real records, one of them an older B that also
    // carries another component.
    const std::string older = record(packageAttributes("B", "b-1", "1.0", "Tool B old", "application"),
                                     {component("b-1-h1", "ai", "h1"), component("b-1-h3", "ai", "h3")});
    // This record claims instance b-1 and its name sorts first. If it were read, version 1.0 and
    // the component b-1-h3 would enter the set, and the real b-1 would then fail as a duplicate.
    bw::test::writeFile(folder / "0a1b-2c3d-4e5f-6789", older);
    // Here no other file has the same product, so nothing but the name check keeps C out of the
    // set.
    bw::test::writeFile(folder / "ffff-0000-1234-abcd", record(packageAttributes("C", "c-1")));

    bw::test::LogCapture log;
    const auto set = InstallDetector(folder.string()).Detect();
    EXPECT_EQ(describe(*set), before);
    // A skipped copy is an expected state, so it must not show up as a warning or an error. The
    // debug line checked next is the trace it leaves.
    EXPECT_EQ(problems(log), std::vector<std::string>{});
    EXPECT_TRUE(log.contains("debug [detector] Skipping " + (folder / "0a1b-2c3d-4e5f-6789").string() +
                             ": the file is not named by its instance id b-1"))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("debug [detector] Skipping " + (folder / "ffff-0000-1234-abcd").string()));
}

// One folder content with its outcome. An empty list of problems means that nothing at warning
// level or above may be logged.
struct FileCase {
    std::string name;
    std::map<std::string, std::string> files;  // name (may hold one folder) -> content
    std::string description;                   // describe() of the resulting set
    std::vector<std::string> problems;         // "<dir>" stands for the folder
};

// The healthy record that most failing cases have beside the bad one. Its description has to come
// out unchanged, which proves that a failure neither stops the run nor damages what was already
// read.
const std::string kBase = record(packageAttributes("A", "a1", "1.0", "Tool A"), {component("a1-h1", "ai", "h1")});
const std::string kBaseDescription = "A plugin\n a1 1.0.0.0 'Tool A'\n  a1-h1 ai h1\n";
const std::string kMissing = "Required attribute not found in a local db file";
const std::string kDuplicate = "An item with the specified Id already exists";

// A missing attribute is logged twice: first with the name of the attribute, then with the file.
// The second line carries the exception text, which does not name the attribute.
std::vector<std::string> missingAttribute(const std::string& attribute, const std::string& file) {
    return {"error [detector] Required attribute " + attribute + " not found in a local db file",
            "error [detector] Error reading localdb file <dir>/" + file + ": " + kMissing};
}

// ASCII text as UTF-16LE after a byte-order mark.
std::string utf16le(const std::string& ascii) {
    // The bytes FF FE are the byte-order mark of little-endian UTF-16. The low byte of each
    // character comes first, so "A" becomes 41 00; a zero high byte is right for ASCII only.
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::vector<FileCase> fileCases() {
    // A bad version or a repeated component id shows up after part of a record was read, so these
    // cases check that the product or instance begun for it is gone again. A component id may
    // recur in another instance, as a1-h1 does in a2. Type is matched exactly: "Plugin" gives
    // unspecified, and for two records of one product the first one's type stays. An attribute
    // that is present but empty is accepted, and " 7.5 " with its blanks reads as 7.5.0.0. In
    // "n1/n1" the name fits the id, but it lies in a subfolder.
    std::vector<FileCase> cases = {
        {"not XML",
         {{"a1", kBase}, {"n1", "this is <not xml"}},
         kBaseDescription,
         {"error [detector] A file in the local database is corrupt: <dir>/n1"}},
        {"empty",
         {{"a1", kBase}, {"n1", ""}},
         kBaseDescription,
         {"error [detector] A file in the local database is corrupt: <dir>/n1"}},
        {"bad version, new product",
         {{"a1", kBase}, {"n1", record(packageAttributes("N", "n1", "latest"), {component("n1-h1", "ai", "h1")})}},
         kBaseDescription,
         {"error [detector] Error reading localdb file <dir>/n1: The Version attribute \"latest\" is not a version of "
          "one to four "
          "numbers"}},
        {"bad version, existing product",
         {{"a1", kBase}, {"a2", record(packageAttributes("A", "a2", "1.2.3.4.5"))}},
         kBaseDescription,
         {"error [detector] Error reading localdb file <dir>/a2: The Version attribute \"1.2.3.4.5\" is not a version "
          "of one to "
          "four numbers"}},
        {"duplicate component id removes the product the file created",
         {{"a1", kBase},
          {"n1", record(packageAttributes("N", "n1"), {component("x", "ai", "h1"), component("x", "ai", "h2")})}},
         kBaseDescription,
         {"error [detector] Error reading localdb file <dir>/n1: " + kDuplicate}},
        {"duplicate component id leaves an existing product as it was",
         {{"a1", kBase},
          {"a2", record(packageAttributes("A", "a2"), {component("x", "ai", "h1"), component("x", "ai", "h2")})}},
         kBaseDescription,
         {"error [detector] Error reading localdb file <dir>/a2: " + kDuplicate}},
        {"same component id in two instances",
         {{"a1", kBase}, {"a2", record(packageAttributes("A", "a2"), {component("a1-h1", "ai", "h2")})}},
         kBaseDescription + " a2 1.0.0.0 'Title'\n  a1-h1 ai h2\n",
         {}},
        {"Type is exact",
         {{"p1", record(packageAttributes("P", "p1", "1", "T", "Plugin"))}},
         "P unspecified\n p1 1.0.0.0 'T'\n",
         {}},
        {"Type missing",
         {{"p1", record(packageAttributes("P", "p1", "1", "T", "", "Type"))}},
         "P unspecified\n p1 1.0.0.0 'T'\n",
         {}},
        {"the first record's Type wins",
         {{"p1", record(packageAttributes("P", "p1", "1", "T", "application"))},
          {"p2", record(packageAttributes("P", "p2", "2", "U", "plugin"))}},
         "P application\n p1 1.0.0.0 'T'\n p2 2.0.0.0 'U'\n",
         {}},
        {"no Contents",
         {{"p1", record(packageAttributes("P", "p1"), {}, false)}},
         "P plugin\n p1 1.0.0.0 'Title'\n",
         {}},
        {"empty values count, version with blanks",
         {{"p1", record(packageAttributes("P", "p1", " 7.5 ", ""), {component("", "", "")})}},
         "P plugin\n p1 7.5.0.0 ''\n    \n",
         {}},
        {"other document element and extra content are not read",
         {{"p1",
           "<Record ProductId=\"P\" InstanceId=\"p1\" Version=\"3\" Title=\"T\" Extra=\"x\"><Other/><Contents "
           "Kind=\"k\"><Component Id=\"c\" HostId=\"ai\" HostAppInstance=\"h\"/><Note/></Contents></Record>"}},
         "P unspecified\n p1 3.0.0.0 'T'\n  c ai h\n",
         {}},
        {"a folder, even one holding a record, is not read",
         {{"a1", kBase},
          {"sub/s1", record(packageAttributes("S", "s1"))},
          {"n1/n1", record(packageAttributes("N", "n1"))}},
         kBaseDescription,
         {}},
        {"UTF-16 record with a byte-order mark",
         {{"w1", utf16le(record(packageAttributes("W", "w1")))}},
         "W plugin\n w1 1.0.0.0 'Title'\n",
         {}},
    };
    // Each required attribute, for a new product and (except the product id) for an existing one.
    for (const std::string attribute : {"ProductId", "InstanceId", "Version", "Title"}) {
        // The last argument of packageAttributes() names the attribute to leave out. The record
        // has a component as well, so the missing attribute is its one defect.
        cases.push_back({attribute + " missing, new product",
                         {{"a1", kBase},
                          {"n1", record(packageAttributes("N", "n1", "1", "T", "plugin", attribute),
                                        {component("n1-h1", "ai", "h1")})}},
                         kBaseDescription,
                         missingAttribute(attribute, "n1")});
        // Without a product id a record cannot belong to an existing product, so the second
        // variant makes no sense for it.
        if (attribute == "ProductId") continue;
        cases.push_back({attribute + " missing, existing product",
                         {{"a1", kBase},
                          {"a2", record(packageAttributes("A", "a2", "1", "T", "application", attribute),
                                        {component("a2-h1", "ai", "h2")})}},
                         kBaseDescription,
                         missingAttribute(attribute, "a2")});
    }
    // The first component is complete and the second lacks an attribute. The failure thus comes
    // when the instance already has a component, and still neither the product N nor the instance
    // may remain.
    for (const std::string attribute : {"Id", "HostId", "HostAppInstance"}) {
        cases.push_back({"component " + attribute + " missing",
                         {{"a1", kBase},
                          {"n1", record(packageAttributes("N", "n1"),
                                        {component("n1-h1", "ai", "h1"), component("n1-h2", "ai", "h2", attribute)})}},
                         kBaseDescription,
                         missingAttribute(attribute, "n1")});
    }
    return cases;
}

TEST(InstallDetector, EachBadRecordIsSkippedAndTheRestCount) {
    for (const auto& c : fileCases()) {
        SCOPED_TRACE(c.name);
        const fs::path folder = bw::test::makeTempDir("db");
        for (const auto& [name, content] : c.files) {
            // For a plain name the parent is the temporary folder itself, which already exists and
            // is left as it is; for "sub/s1" it creates the subfolder.
            fs::create_directories((folder / name).parent_path());
            bw::test::writeFile(folder / name, content);
        }
        bw::test::LogCapture log;
        std::shared_ptr<ProductSet> set;
        // Bad records must not make Detect() throw. The assertion is fatal because the set is
        // dereferenced right after it.
        ASSERT_NO_THROW(set = InstallDetector(folder.string()).Detect());
        EXPECT_EQ(describe(*set), c.description);
        std::vector<std::string> expected;
        // The folder differs from run to run, so the table holds "<dir>" and the real path is put
        // in here.
        for (const auto& p : c.problems) expected.push_back(replaceAll(p, "<dir>", folder.string()));
        // The lists are compared whole, so an additional warning fails the case just as a missing
        // one does.
        EXPECT_EQ(problems(log), expected);
    }
}

// Reading one record twice into one set is the only way to meet an instance id twice: the file
// name is the instance id, so one folder holds each at most once.
TEST(InstallDetector, AnInstanceAlreadyInTheSetFailsTheFileAndKeepsTheFirst) {
    const fs::path folder = bw::test::makeTempDir("db");
    bw::test::writeFile(folder / "a1", kBase);
    bw::test::writeFile(folder / "a2", record(packageAttributes("A", "a2", "5"), {component("a2-h1", "ai", "h2")}));
    // One detector and one set serve several calls, which is what lets the same instance id arrive
    // twice.
    const InstallDetector detector(folder.string());
    ProductSet set;
    detector.process_localdb_entry(folder / "a1", set);
    ASSERT_EQ(describe(set), kBaseDescription);

    // A changed copy of the record under its own name, read again.
    bw::test::writeFile(folder / "a1", record(packageAttributes("A", "a1", "9", "Changed"), {}));
    EXPECT_EQ(bw::test::failureOf([&] { detector.process_localdb_entry(folder / "a1", set); }), kDuplicate);
    EXPECT_EQ(describe(set), kBaseDescription);
    // The set remains usable after the failure: a further instance of the same product A is added
    // beside the first.
    detector.process_localdb_entry(folder / "a2", set);
    EXPECT_EQ(describe(set), kBaseDescription + " a2 5.0.0.0 'Title'\n  a2-h1 ai h2\n");

    // A new product whose only instance fails leaves nothing behind, also when it is not the last
    // product of the set.
    ProductSet other;
    // Z was there before the failing file, so the check separates the product made for that file,
    // which has to go, from one that has to stay.
    other.add(std::make_shared<Product>("Z"));
    bw::test::writeFile(folder / "n1", record(packageAttributes("N", "n1", "x.y")));
    EXPECT_THROW(detector.process_localdb_entry(folder / "n1", other), std::runtime_error);
    EXPECT_EQ(describe(other), "Z unspecified\n");
}

// Links are followed; what is not a regular file (a folder, a dangling link, a pipe) is passed
// over without waiting on it.
TEST(InstallDetector, FollowsLinksAndSkipsWhatIsNoRegularFile) {
    const fs::path folder = bw::test::makeTempDir("db");
    const fs::path elsewhere = bw::test::makeTempDir("elsewhere");
    bw::test::writeFile(elsewhere / "l1", record(packageAttributes("L", "l1", "4.4")));
    // The link has the name of the instance id, as the name check asks of an entry; its target
    // lies outside the folder.
    fs::create_symlink(elsewhere / "l1", folder / "l1");
    fs::create_symlink(elsewhere / "gone", folder / "g1");
    // A link to a folder is followed too and found to be a folder, so the l1 inside it is not read
    // a second time.
    fs::create_directory_symlink(elsewhere, folder / "d1");
    // Opening a pipe for reading blocks until a writer appears. A detector that opened entries
    // before checking their kind would hang here.
    ASSERT_EQ(::mkfifo((folder / "f1").c_str(), 0600), 0);
    bw::test::writeFile(folder / "a1", kBase);

    bw::test::LogCapture log;
    // Runs on a thread of its own so that the test can give up waiting.
    auto detecting = std::async(std::launch::async, [&] { return InstallDetector(folder.string()).Detect(); });
    const bool finished = detecting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The future made by std::async waits for its thread when destroyed, so the failed assertion
    // below would hang in turn. Opening the write end releases a reader blocked in open, and
    // closing it gives that reader the end of the file. O_NONBLOCK keeps this open from blocking
    // when there is no reader.
    if (!finished) ::close(::open((folder / "f1").c_str(), O_WRONLY | O_NONBLOCK));  // lets a stuck reader go
    ASSERT_TRUE(finished) << "the detector waited on a pipe";
    EXPECT_EQ(describe(*detecting.get()), kBaseDescription + "L plugin\n l1 4.4.0.0 'Title'\n");
    // Folders, the dangling link and the pipe are passed over without a warning or an error.
    EXPECT_EQ(problems(log), std::vector<std::string>{});
}

}  // namespace
}  // namespace bw::bm::detector
