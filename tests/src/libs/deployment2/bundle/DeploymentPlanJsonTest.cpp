// The deployment plan sent with a bundle's execute call: written, read back, and refused when malformed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "deployment2/bundle/DeploymentPlanJson.h"
#include "support/TestSupport.h"

namespace bw::bm::deployment2 {
namespace {

using Plan = zep::DeploymentPlan;

// Leaves the access bits unset when given nullopt, so a plan can carry an owner alone. The bits
// are octal: 0644 here is what the compact-text test expects as "access":"644".
zep::FilePermissions permissionsOf(zep::FileOwner owner, std::optional<std::uint32_t> access) {
    zep::FilePermissions p;
    p.owner = owner;
    p.access = access;
    return p;
}

// The path goes into the step and, through Plan::addStep, decides which destination's queue the
// step joins. The step's size stays unset, so the hash is then the last argument in the written
// text. Tests that need a size fill a Plan::Step by hand.
void addStep(Plan& plan, const std::string& path, Plan::Operation operation, std::int32_t order = 0) {
    Plan::Step step;
    step.path = path;
    step.operation = std::move(operation);
    step.order = order;
    plan.addStep(step);
}

// Every kind of step and of source; two adds from one archive, a third from another.
Plan fullPlan() {
    // Archives are shared by pointer, not by equal path: the two adds that take `first` must end
    // up with one object again after reading. The space and the non-ASCII letter also put the path
    // text through both directions.
    auto first = std::make_shared<Plan::ArchiveSource>("/home/u/dl/ärchive one.tar.xz");
    auto second = std::make_shared<Plan::ArchiveSource>("/home/u/dl/two.tar.xz");
    const auto rootRw = permissionsOf(zep::FileOwner::root, 0644);
    const auto user = permissionsOf(zep::FileOwner::user, std::nullopt);
    Plan plan;
    // The hashes are short markers, distinct from step to step, so a hash that landed in the wrong
    // step would show up when the texts are compared.
    addStep(plan, "/opt/Brindle/Ünïcode/a.so",
            Plan::AddFile{Plan::ArchiveEntrySource{first, zep::PatternSingular("Ünïcode/a.so")}, rootRw, "aa11"});
    addStep(plan, "/opt/Brindle/b.so",
            Plan::AddFile{Plan::ArchiveEntrySource{first, zep::PatternSingular("b.so")}, user, "bb22"}, 1);
    addStep(plan, "/opt/Brindle/c.so",
            Plan::AddFile{Plan::ArchiveEntrySource{second, zep::PatternSingular("c.so")}, rootRw, "cc33"});
    // Current permissions are root's and the previous ones the user's; the next step has them the
    // other way round. A reader that swapped the two arguments could not pass with both.
    addStep(plan, "/opt/Brindle/d.txt",
            Plan::ModifyFile{Plan::FilesystemSource{"/home/u/d ñ.txt"}, rootRw, user, "new", "old"});
    // Covers two values that are easy to lose: a negative order, and a pattern holding a ${dir}
    // placeholder that must travel as plain text, unexpanded.
    addStep(plan, "/opt/Brindle/e.bin",
            Plan::ModifyFile{Plan::RemoteSource{"/home/u/tmp/e", zep::PatternSingular("${dir}/e.bin")}, user, rootRw,
                             "e1", "e0"},
            -7);
    addStep(plan, "/opt/Brindle/old.txt", Plan::RemoveFile{rootRw, "dead"});
    addStep(plan, "/opt/Brindle", Plan::AddDirectory{permissionsOf(zep::FileOwner::root, 0755)});
    addStep(plan, "/opt/Brindle/Ünïcode", Plan::ModifyDirectory{user});
    addStep(plan, "/opt/Brindle/gone", Plan::RemoveDirectory{});
    // Second step for the same destination. It makes that queue two long, a removal followed by an
    // add, so the round trip also has to keep the sequence within a queue.
    addStep(plan, "/opt/Brindle/gone", Plan::AddDirectory{user}, 2);
    return plan;
}

TEST(DeploymentPlanJson, AFullPlanComesBackTheSameWithArchivesSharedAsBefore) {
    const Plan plan = fullPlan();
    const std::string text = writeExecuteArguments(plan);
    const nlohmann::json document = nlohmann::json::parse(text);
    // The writer wraps the plan in an "aPlan" object while the reader takes the plan itself, hence
    // the at() between them.
    const Plan back = zep::readDeploymentPlan(document.at("aPlan"));

    // Writing the plan that was read and comparing texts covers the hashes, sources and
    // permissions that the loop below does not compare one by one. A value the writer dropped
    // would be missing from both texts, which is why some are also checked on the objects.
    EXPECT_EQ(writeExecuteArguments(back), text);
    // The size is compared first because the loop walks just the original's destinations and would
    // not notice extra ones in the plan read back.
    ASSERT_EQ(back.steps.size(), plan.steps.size());
    for (const auto& [path, queue] : plan.steps) {
        ASSERT_EQ(back.steps.count(path), 1u) << path;
        const auto& other = back.steps.at(path);
        ASSERT_EQ(other.size(), queue.size()) << path;
        for (std::size_t i = 0; i < queue.size(); ++i) {
            // The index tells which kind of operation the variant holds, so an add read back as a
            // modify fails here even if their contents look alike.
            EXPECT_EQ(other[i].operation.index(), queue[i].operation.index()) << path;
            EXPECT_EQ(other[i].path, queue[i].path);
            EXPECT_EQ(other[i].order, queue[i].order);
        }
    }
    // Looks at the first step of a destination. std::get throws when the step is not a file add
    // from an archive, so a wrong kind ends the test instead of giving a false match. The returned
    // copy still points to the plan's own archive object.
    const auto archiveOf = [&](const char* path) {
        return std::get<Plan::ArchiveEntrySource>(
            std::get<Plan::AddFile>(back.steps.at(path).front().operation).source);
    };
    const auto a = archiveOf("/opt/Brindle/Ünïcode/a.so"), b = archiveOf("/opt/Brindle/b.so"),
               c = archiveOf("/opt/Brindle/c.so");
    // Compares addresses: a reader that made a new archive for each entry would produce equal
    // paths and still fail here.
    EXPECT_EQ(a.archive.get(), b.archive.get());
    EXPECT_NE(a.archive.get(), c.archive.get());
    EXPECT_EQ(a.archive->path, std::filesystem::path("/home/u/dl/ärchive one.tar.xz"));
    EXPECT_EQ(a.pattern.text(), "Ünïcode/a.so");
    const auto& modify = std::get<Plan::ModifyFile>(back.steps.at("/opt/Brindle/e.bin").front().operation);
    // These are the reverse of the permissions in the d.txt step, and an unset access has to come
    // back unset, not as 0.
    EXPECT_EQ(modify.permissions, permissionsOf(zep::FileOwner::user, std::nullopt));
    EXPECT_EQ(modify.previousPermissions, permissionsOf(zep::FileOwner::root, 0644));
    EXPECT_EQ(modify.previousHash, "e0");
    EXPECT_EQ(std::get<Plan::RemoteSource>(modify.source).pattern.text(), "${dir}/e.bin");
}

TEST(DeploymentPlanJson, AFileSizeTravelsAfterTheHashWhenKnown) {
    const auto perm = permissionsOf(zep::FileOwner::root, 0644);
    Plan plan;
    Plan::Step add;
    add.path = "/opt/a";
    add.operation = Plan::AddFile{Plan::FilesystemSource{"/s/a"}, perm, "ha"};
    // The size belongs to the step and not to the AddFile operation, yet it is written into the
    // argument list right after the hash.
    add.size = 3;
    plan.addStep(add);
    Plan::Step modify;
    modify.path = "/opt/m";
    modify.operation = Plan::ModifyFile{Plan::FilesystemSource{"/s/m"}, perm, perm, "hm", "hp"};
    // 2^64 - 1 is the largest size there is. It fits neither a signed 64-bit integer nor, exactly,
    // a double, so a detour through either would change it.
    modify.size = std::numeric_limits<std::uint64_t>::max();
    plan.addStep(modify);
    addStep(plan, "/opt/u", Plan::AddFile{Plan::FilesystemSource{"/s/u"}, perm, "hu"});
    const std::string text = writeExecuteArguments(plan);
    // The closing bracket is part of the searched text: it proves that the size is the last
    // argument and that nothing follows it.
    EXPECT_NE(text.find(R"("ha",3])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("hm","hp",18446744073709551615])"), std::string::npos) << text;
    // With no size known the list ends at the hash. No null or 0 stands in for it, and the reader
    // turns the absence back into nullopt.
    EXPECT_NE(text.find(R"("hu"])"), std::string::npos) << text;
    const Plan back = zep::readDeploymentPlan(nlohmann::json::parse(text).at("aPlan"));
    EXPECT_EQ(back.steps.at("/opt/a").front().size, std::optional<std::uint64_t>(3));
    EXPECT_EQ(back.steps.at("/opt/m").front().size, modify.size);
    EXPECT_EQ(back.steps.at("/opt/u").front().size, std::nullopt);
}

TEST(DeploymentPlanJson, TheTextIsCompactOrderedAndRawUtf8) {
    // An empty plan still writes its "steps" object, because the reader raises an error when that
    // key is missing.
    EXPECT_EQ(writeExecuteArguments(Plan{}), R"({"aPlan":{"steps":{}}})");
    Plan plan;
    // Added first but expected last: destinations are written in byte order, and "/opt/Ä/f" sorts
    // before "/opt/Ä/gone" because f comes before g.
    addStep(plan, "/opt/Ä/gone", Plan::RemoveDirectory{}, 3);
    addStep(plan, "/opt/Ä/f",
            Plan::AddFile{Plan::FilesystemSource{"/home/ü/f"}, permissionsOf(zep::FileOwner::root, 0644), "h"});
    const std::string text = writeExecuteArguments(plan);
    // Pins the exact bytes: no blanks, keys in alphabetical order inside each object, and Ä and ü
    // as raw UTF-8. A file add is type 1 with action 1, a directory removal type 0 with action 0
    // and an empty argument list.
    EXPECT_EQ(text, R"({"aPlan":{"steps":{"/opt/Ä/f":[{"action":1,"args":[{"path":"/home/ü/f","type":"filesystem"},)"
                    R"({"access":"644","owner":"root"},"h"],"order":0,"path":"/opt/Ä/f","type":1}],)"
                    R"("/opt/Ä/gone":[{"action":0,"args":[],"order":3,"path":"/opt/Ä/gone","type":0}]}}})");
}

TEST(DeploymentPlanJson, TheTextWrittenStepByStepIsTheTreesDumpAndItsUtf16TheSameText) {
    Plan plan = fullPlan();
    // Quotes, back-slashes, every control character and a character beyond the first plane.
    std::string odd = "/opt/Brindle/\"q\"\\ \x7f \xF0\x9F\x98\x80 ";
    // Appends 0x01 to 0x1F, 31 characters that JSON requires to be escaped, as it does the quote
    // and the back-slash above. The count starts at 1, so NUL is not part of the text.
    for (char c = 1; c < 0x20; ++c) odd.push_back(c);
    // The odd text serves as destination and, with a suffix, as source path, so the escaping is
    // tried in a key as well as in values.
    addStep(plan, odd,
            Plan::AddFile{Plan::FilesystemSource{odd + ".src"}, permissionsOf(zep::FileOwner::root, 0600), "h"});
    const std::string text = writeExecuteArguments(plan);
    const nlohmann::json tree = {{"aPlan", writeDeploymentPlanJson(plan)}};
    // dump() without arguments gives compact text with sorted keys and raw UTF-8. The direct
    // writer has to match it byte for byte, so a change to one of the two must be made in the
    // other.
    EXPECT_EQ(text, tree.dump());

    // Counts UTF-16 units, not characters: the four bytes F0 9F 98 80 are one character but two
    // units, D83D DE00. The buffer is sized from this count, so the plan must not change between
    // counting and writing.
    const std::size_t units = executeArgumentsUnits(plan);
    std::u16string utf16(units, u'\0');
    writeExecuteArgumentsUtf16(plan, utf16.data(), units);
    // Back to UTF-8 through the JSON reader's own decoding of \u escapes.
    std::string escaped;
    for (const char16_t unit : utf16) {
        // One escape takes a back-slash, a u, four digits and the closing NUL, 7 of the 8 bytes.
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit));
        escaped += buffer;
    }
    // The two halves of a surrogate pair come out as neighbouring escapes, which the parser joins
    // into one character. A lone half would make the parse throw.
    EXPECT_EQ(nlohmann::json::parse("\"" + escaped + "\"").get<std::string>(), text);
}

TEST(DeploymentPlanJson, APlanPastThePipesLimitIsRefusedWithBothSizes) {
    Plan plan;
    const std::string name(4000, 'n');
    // A path is in the text twice, as the key and as the step's "path", so a step counts for at
    // least 2 * 4000 = 8000 bytes. The extra 200,000 bytes are 25 more steps past the limit. The
    // number in front of the name must differ each time: equal paths would share one queue,
    // steps.size() would stay at 1 and the loop would not end.
    for (int i = 0; plan.steps.size() * 2 * name.size() < maxExecuteArgumentsBytes + 200'000; ++i)
        addStep(plan, "/opt/" + std::to_string(i) + name, Plan::RemoveDirectory{});
    // Counting the units is enough to raise the error, so a caller learns of it before making a
    // buffer.
    EXPECT_EQ(bw::test::failureOf([&] { executeArgumentsUnits(plan); }),
              "This revision's file list is too large to install (15.4 MB after encoding; at most 15.0 MB).");
}

TEST(DeploymentPlanJson, InvalidUtf8OrAnEmptiedStepIsNotWritten) {
    Plan plan;
    // The bytes 0xFF and 0xFE do not occur anywhere in UTF-8, so this path cannot be put into JSON
    // text.
    addStep(plan, "/opt/x\xff\xfey", Plan::RemoveDirectory{});
    // The error names the destination, its bad bytes escaped.
    EXPECT_EQ(bw::test::failureOf([&] { writeExecuteArguments(plan); }),
              "Text that is not valid UTF-8 cannot be sent: \"/opt/x\\xFF\\xFEy\"");
}

TEST(DeploymentPlanJson, StepsOfNoKindArePassedOverAndEmptyListsKept) {
    // The first two steps have a type and action pair that names no operation. They also have no
    // path, no order and too few arguments, so passing them over has to happen before those
    // checks. The third is known, and its numbers may be fractions.
    const Plan plan = zep::readDeploymentPlan(nlohmann::json::parse(R"({"steps":{
        "/opt/a":[{"type":2,"action":1,"args":[]},{"type":1,"action":3,"args":[]},
                  {"type":0.0,"action":0,"args":[],"path":"/opt/a","order":2.7}],
        "/opt/empty":[]}})"));
    ASSERT_EQ(plan.steps.size(), 2u);
    ASSERT_EQ(plan.steps.at("/opt/a").size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Plan::RemoveDirectory>(plan.steps.at("/opt/a").front().operation));
    // The fraction is cut off, not rounded: 2.7 becomes 2.
    EXPECT_EQ(plan.steps.at("/opt/a").front().order, 2);
    // A destination whose list is empty stays in the plan with an empty queue, so code that calls
    // front() on a queue read from text must check for that.
    EXPECT_TRUE(plan.steps.at("/opt/empty").empty());
}

TEST(DeploymentPlanJson, MalformedPlansRaiseTheirErrors) {
    const std::string fs = R"({"type":"filesystem","path":"/s"})";
    const std::string perm = R"({"owner":"root"})";
    // Wraps a source in a file add that is otherwise complete, so the error can come from nothing
    // but the source.
    const auto addWith = [&](const std::string& source) {
        return R"({"steps":{"/opt/x":[{"type":1,"action":1,"args":[)" + source + "," + perm +
               R"(,"h"],"path":"/opt/x","order":0}]}})";
    };
    // A file size follows the hash: only a whole, non-negative number of bytes that fits 64 bits.
    const auto sized = [&](int action, const std::string& size) {
        // An add has three arguments before the size and a modify has five, so the size is tried
        // as the fourth and as the sixth.
        const std::string rest = action == 1 ? perm + R"(,"h",)" : perm + "," + perm + R"(,"h","g",)";
        return R"({"steps":{"/opt/x":[{"type":1,"action":)" + std::to_string(action) + R"(,"args":[)" + fs + "," +
               rest + size + R"(],"path":"/opt/x","order":0}]}})";
    };
    const char* const notBytes = "a file size is not a whole number of bytes";
    // The numbers sit at the edges. 18446744073709551616 is 2^64, one too many for a size.
    // 4294967297 is 2^32 + 1, which cut to 32 bits would pass as the valid type 1. "Archive" with
    // a capital is refused, so source names are matched by case.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {sized(1, "-1"), notBytes},
        {sized(1, "1.5"), notBytes},
        {sized(1, "3.0"), notBytes},
        {sized(1, R"("3")"), notBytes},
        {sized(1, "null"), notBytes},
        {sized(1, "18446744073709551616"), notBytes},
        {sized(2, "-9223372036854775808"), notBytes},
        {sized(2, "[3]"), notBytes},
        {R"("plan")", "cannot use operator[] with a string argument with string"},
        {R"({})", "key 'steps' not found"},
        {R"({"steps":[]})", "type must be object, but is array"},
        {R"({"steps":{"/opt/x":{}}})", "type must be array, but is object"},
        {R"({"steps":{"/opt/x":[7]}})", "cannot use operator[] with a string argument with number"},
        {R"({"steps":{"/opt/x":[{"type":"1","action":0,"args":[]}]}})", "type must be number, but is string"},
        {R"({"steps":{"/opt/x":[{"action":0,"args":[]}]}})", "key 'type' not found"},
        {R"({"steps":{"/opt/x":[{"type":0,"args":[]}]}})", "key 'action' not found"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":0}]}})", "key 'args' not found"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":0,"args":{}}]}})", "type must be array, but is object"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":0,"args":[],"order":0}]}})", "key 'path' not found"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":0,"args":[],"path":"/opt/x"}]}})", "key 'order' not found"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":0,"args":[],"path":"/etc/x","order":0}]}})",
         "the step's path /etc/x differs from its destination /opt/x"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":0,"args":[],"path":7,"order":0}]}})",
         "type must be string, but is number"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":0,"args":[],"path":"/opt/x","order":"0"}]}})",
         "type must be number, but is string"},
        {R"({"steps":{"/opt/x":[{"type":4294967297,"action":0,"args":[]}]}})", "does not fit a 32-bit integer"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":1e300,"args":[]}]}})", "does not fit a 32-bit integer"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":0,"args":[],"path":"/opt/x","order":-3000000000}]}})",
         "does not fit a 32-bit integer"},
        {R"({"steps":{"/opt/x":[{"type":1,"action":1,"args":[)" + fs + "," + perm + "]}]}}",
         "a step needs 3 arguments"},
        {R"({"steps":{"/opt/x":[{"type":1,"action":2,"args":[)" + fs + "," + perm + "," + perm + R"(,"h"]}]}})",
         "a step needs 5 arguments"},
        {R"({"steps":{"/opt/x":[{"type":1,"action":0,"args":[)" + perm + "]}]}}", "a step needs 2 arguments"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":1,"args":[]}]}})", "a step needs 1 arguments"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":2,"args":[]}]}})", "a step needs 1 arguments"},
        {R"({"steps":{"/opt/x":[{"type":0,"action":1,"args":[{"owner":"nobody"}]}]}})", "FileOwner"},
        {R"({"steps":{"/opt/x":[{"type":1,"action":0,"args":[)" + perm + ",5]}]}}",
         "type must be string, but is number"},
        {addWith(R"("fs")"), "cannot use at() with string"},
        {addWith(R"({"path":"/s"})"), "key 'type' not found"},
        {addWith(R"({"type":"Archive","archive":"/a","pattern":"p"})"), "Unknown datasource type."},
        {addWith(R"({"type":"filesystem"})"), "key 'path' not found"},
        {addWith(R"({"type":"filesystem","path":1})"), "type must be string, but is number"},
        {addWith(R"({"type":"remote","path":"/s"})"), "key 'pattern' not found"},
        {addWith(R"({"type":"archive","pattern":"p"})"), "key 'archive' not found"},
        {addWith(R"({"type":"archive","archive":"/a","pattern":"${expr:*.so}"})"),
         "Pattern is not singular: ${expr:*.so}"},
    };
    for (const auto& c : cases) {
        try {
            // All the texts are well-formed JSON, so parsing succeeds and the error comes from the
            // reader.
            zep::readDeploymentPlan(nlohmann::json::parse(c.text));
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::exception& e) {
            // Looks for a part of the message, because the JSON library puts its own prefix before
            // its errors.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.text << " -> " << e.what();
        }
    }
}

}  // namespace
}  // namespace bw::bm::deployment2
