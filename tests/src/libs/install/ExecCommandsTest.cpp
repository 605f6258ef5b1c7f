// The planned commands: their text forms, their weights, the order in which a group hands them to
// a visitor, and the in-memory stream of a rewritten text file.
#include "install/ContainerStream.h"
#include "install/ExecCommands.h"

#include "ExecTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

using namespace bw::bm::install;
using namespace bw::bm::install::exec_commands;
namespace fs = std::filesystem;

// Returns exactly what print() writes, including the newline that ends each form.
std::string printed(const Command& command) {
    std::ostringstream out;
    command.print(out);
    return out.str();
}

TEST(ExecCommands, PrintFormsQuotePathsAndShowOwnerRightsAndSize) {
    // The ampersand is the escape sign in printed paths: a quote becomes &" and an ampersand is
    // doubled. So a "b" & c prints as a &"b&" && c, and the closing quote of the path stays
    // unambiguous.
    const fs::path odd = "/opt/a \"b\" & c";
    const auto stream = std::make_shared<bw::test::install::TextStream>("12345");
    // Rights are printed in octal without a leading zero, so 0755 gives 755 and 0 gives 0. An
    // owner value of 7 prints as Root. The text command prints neither its path nor its function.
    const struct {
        std::shared_ptr<Command> command;
        std::string text;
    } cases[] = {
        {std::make_shared<CreateDirectory>(odd, Owner::Root, 0755), "MKDIR: \"/opt/a &\"b&\" && c\" |Root:755\n"},
        {std::make_shared<SetDirectory>("/opt/x", Owner::User, 0), "SETDIR: \"/opt/x\" |User:0\n"},
        {std::make_shared<CreateFile>("/opt/f", stream, static_cast<Owner>(7), 0640, 5),
         "FILE: \"/opt/f\" |Root:640 Size: 5\n"},
        {std::make_shared<DeleteDirectory>(odd), "RMDIR: \"/opt/a &\"b&\" && c\"\n"},
        {std::make_shared<UnsetDirectory>("/opt/u"), "UNSET: \"/opt/u\"\n"},
        {std::make_shared<DeleteDirectoryRecursive>("/opt/r"), "RMDIR(R): \"/opt/r\"\n"},
        {std::make_shared<DeleteFile>("/opt/&"), "DELETE: \"/opt/&&\"\n"},
        {std::make_shared<ModifyTextFile>("/opt/m", [](const auto& t) { return t; }), "MOD_TEXT (function)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(printed(*c.command), c.text);
    }
}

TEST(ExecCommands, AFileWeighsItsSizeAGroupItsCommandsAndEverythingElseSixteen) {
    const auto empty = std::make_shared<bw::test::install::TextStream>("");
    Group group{"Component", {}};
    EXPECT_EQ(group.weight(), 0u);
    // An empty file weighs 0 and not 16, because a file counts by its size alone.
    group.commands.push_back(std::make_unique<CreateFile>("/opt/e", empty, Owner::Root, 0644, 0));
    EXPECT_EQ(group.weight(), 0u);
    // Five thousand million does not fit into 32 bits, whose limit is 4,294,967,295, so a sum kept
    // in a narrower type would fail here. The weight comes from the size argument, as the stream
    // itself is empty.
    group.commands.push_back(std::make_unique<CreateFile>("/opt/big", empty, Owner::Root, 0644, 5000000000ull));
    group.commands.push_back(std::make_unique<CreateDirectory>("/opt/d", Owner::Root, 0755));
    group.commands.push_back(std::make_unique<SetDirectory>("/opt/s", Owner::Root, 0755));
    group.commands.push_back(std::make_unique<DeleteDirectory>("/opt/d"));
    group.commands.push_back(std::make_unique<UnsetDirectory>("/opt/s"));
    group.commands.push_back(std::make_unique<DeleteDirectoryRecursive>("/opt/r"));
    group.commands.push_back(std::make_unique<DeleteFile>("/opt/f"));
    group.commands.push_back(std::make_unique<ModifyTextFile>("/opt/m", [](const auto& t) { return t; }));
    // The seven commands that are not files add 7 * 16 = 112, which makes 5,000,000,112.
    EXPECT_EQ(group.weight(), 5000000000ull + 7 * 16);
}

// Names each visit it gets; a path named "fail" throws.
struct Recorder : ICommandVisitor {
    std::vector<std::string> seen;
    // The visit is noted before the throw, so the refused command is still in the list and a test
    // can see where the group stopped.
    void note(const std::string& kind, const fs::path& p) {
        seen.push_back(kind + " " + p.string());
        if (p == "fail") throw std::runtime_error("refused");
    }
    void visitCreateDirectory(const CreateDirectory& c) override { note("mkdir", c.path); }
    void visitSetDirectory(const SetDirectory& c) override { note("setdir", c.path); }
    void visitCreateFile(const CreateFile& c) override { note("file", c.path); }
    void visitDeleteDirectory(const DeleteDirectory& c) override { note("rmdir", c.path); }
    void visitDeleteDirectoryRecursive(const DeleteDirectoryRecursive& c) override { note("rmdir-r", c.path); }
    void visitUnsetDirectory(const UnsetDirectory& c) override { note("unset", c.path); }
    void visitDeleteFile(const DeleteFile& c) override { note("delete", c.path); }
    void visitModifyTextFile(const ModifyTextFile& c) override { note("modify", c.path); }
};

TEST(ExecCommands, AGroupHandsEachCommandToItsOwnVisitInOrderAndStopsAtAnException) {
    Group group{"Component", {}};
    // Each command has its own letter as path, so a visit that reaches the wrong method or comes
    // out of order changes the list.
    group.commands.push_back(std::make_unique<SetDirectory>("s", Owner::Root, 0755));
    group.commands.push_back(std::make_unique<CreateDirectory>("c", Owner::Root, 0755));
    // The null stream here and the null function below are enough, because the recorder reads only
    // the path and never uses the content.
    group.commands.push_back(std::make_unique<CreateFile>("f", nullptr, Owner::Root, 0644, 0));
    group.commands.push_back(std::make_unique<UnsetDirectory>("u"));
    group.commands.push_back(std::make_unique<DeleteDirectory>("d"));
    group.commands.push_back(std::make_unique<DeleteDirectoryRecursive>("r"));
    group.commands.push_back(std::make_unique<DeleteFile>("x"));
    group.commands.push_back(std::make_unique<ModifyTextFile>("m", nullptr));
    Recorder recorder;
    group.accept(recorder);
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"setdir s", "mkdir c", "file f", "unset u", "rmdir d",
                                                       "rmdir-r r", "delete x", "modify m"}));

    // The exception must leave accept() unchanged and end the walk: "fail" is noted, while "b"
    // after it is never visited.
    Group failing{"Broken", {}};
    failing.commands.push_back(std::make_unique<DeleteFile>("a"));
    failing.commands.push_back(std::make_unique<DeleteFile>("fail"));
    failing.commands.push_back(std::make_unique<DeleteFile>("b"));
    Recorder second;
    EXPECT_THROW(failing.accept(second), std::runtime_error);
    EXPECT_EQ(second.seen, (std::vector<std::string>{"delete a", "delete fail"}));

    Recorder none;
    // Accepting an empty group is allowed and visits nothing.
    Group{"Empty", {}}.accept(none);
    EXPECT_TRUE(none.seen.empty());
}

TEST(ContainerStream, StartsAtTheEndAndReadsTheTextInPiecesAfterOpen) {
    const std::string text = "0123456789";
    ContainerStream stream(text);
    char buffer[8] = {};
    // A new stream stands at its end, so without open() it looks empty and a read returns 0
    // instead of failing.
    EXPECT_EQ(stream.size(), 0u);
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 0u);

    stream.open();
    EXPECT_EQ(stream.size(), 10u);
    ASSERT_EQ(stream.read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // size() is what remains to be read, not the length of the text: 10 - 4 = 6.
    EXPECT_EQ(stream.size(), 6u);
    // The buffer asks for 8 but only 6 characters are left. A read gives what there is, and the
    // next one gives 0 to mark the end.
    ASSERT_EQ(stream.read(buffer, sizeof buffer), 6u);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 0u);

    // Opening again without closing goes back to the first character, so the same stream can be
    // read more than once.
    stream.open();
    ASSERT_EQ(stream.read(buffer, 3), 3u);
    // Closing moves back to the end: the 7 characters not yet read are dropped, and size() and
    // read() give 0 until the next open().
    stream.close();
    EXPECT_EQ(stream.size(), 0u);
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 0u);
}

}  // namespace
