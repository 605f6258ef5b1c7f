/*
 * Provides one install scenario for tests and the means to compare folders before and after it.
 * makeBeforeTree() writes the starting files, installPlan() gives the commands that change them,
 * and expectedAfter() applies the same changes to a snapshot taken by detailedSnapshot(). These
 * three must be kept in step by hand, so a command added to the plan needs its counterpart in the
 * expected tree.
 */
#include "ExecTestSupport.h"

#include <cstdio>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace bw::test::install {

// Maps each path below the root to its kind, rights, owner and content. A missing root gives an
// empty tree, just as an empty folder does.
DetailedTree detailedSnapshot(const fs::path& root) {
    DetailedTree tree;
    if (!fs::exists(root)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // lstat() describes a link itself and not its target, so even a link that leads nowhere
        // gets an entry.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) throw fs::filesystem_error("lstat", it->path(), std::error_code());
        char mode[32];
        // The mask keeps the set-id and sticky bits along with the nine permission bits. At most
        // 27 characters result (four octal digits, two ids of up to ten digits and the
        // separators), so 32 are enough.
        std::snprintf(mode, sizeof mode, " %04o %u:%u", static_cast<unsigned>(st.st_mode & 07777), st.st_uid,
                      st.st_gid);
        std::string entry;
        if (S_ISLNK(st.st_mode))
            entry = "link " + fs::read_symlink(it->path()).string();
        else if (S_ISDIR(st.st_mode))
            entry = std::string("dir") + mode;
        else if (S_ISREG(st.st_mode))
            entry = std::string("file") + mode + " " + readFile(it->path());
        else
            entry = "other";
        tree[fs::relative(it->path(), root).string()] = entry;
    }
    return tree;
}

// The pattern repeats after 251 bytes. As 251 is prime, it does not line up with blocks of a power
// of two, so a block that is lost, doubled or misplaced changes the content. The seed tells files
// apart.
std::string patternBytes(std::size_t size, char seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + static_cast<char>(i % 251));
    return text;
}

void makeBeforeTree(const fs::path& app) {
    writeFile(app / "keep.txt", "keep");
    writeFile(app / "over.bin", "old over");
    // These rights differ from the 0600 that the plan gives the new file, so the test sees whether
    // replacing it also sets its rights.
    fs::permissions(app / "over.bin", fs::perms(0640));
    writeFile(app / "gone.txt", "gone");
    fs::create_directories(app / "emptydir");
    writeFile(app / "olddir" / "a.txt", "old a");
    writeFile(app / "olddir" / "sub" / "b.txt", "old b");
    writeFile(app / "record.xml", "<v1/>");
}

std::vector<bm::install::exec_commands::Group> installPlan(const fs::path& app,
                                                           std::shared_ptr<bm::install::IDataStream> big,
                                                           std::uint64_t bigSize) {
    using namespace bm::install::exec_commands;
    using bm::install::Owner;
    std::vector<Group> groups(2);
    groups[0].name = "Base";
    groups[0].commands.push_back(std::make_unique<SetDirectory>(app, Owner::Root, 0755));
    groups[0].commands.push_back(std::make_unique<CreateDirectory>(app / "new", Owner::Root, 0777));
    groups[0].commands.push_back(std::make_unique<CreateDirectory>(app / "new" / "deep", Owner::User, 0700));
    // A folder follows its parent and precedes its files, since the commands run in the order of
    // the list.
    groups[0].commands.push_back(std::make_unique<CreateFile>(
        app / "new" / "f1.txt", std::make_shared<TextStream>("first"), Owner::Root, 0644, 5));
    // A null stream leaves this file out of the plan. expectedAfter() must then get no content for
    // it either.
    if (big)
        groups[0].commands.push_back(
            std::make_unique<CreateFile>(app / "new" / "deep" / "big.bin", big, Owner::Root, 0750, bigSize));
    // The last argument is the size and must match the text: "new over" has 8 characters, as
    // "first" above has 5.
    groups[0].commands.push_back(
        std::make_unique<CreateFile>(app / "over.bin", std::make_shared<TextStream>("new over"), Owner::Root, 0600, 8));
    groups[1].name = "Tail";
    groups[1].commands.push_back(std::make_unique<DeleteFile>(app / "gone.txt"));
    groups[1].commands.push_back(std::make_unique<DeleteDirectory>(app / "emptydir"));
    groups[1].commands.push_back(std::make_unique<DeleteDirectoryRecursive>(app / "olddir"));
    // The function gets the present text, so <v1/> becomes <v1/><v2/>. A "?" in the result would
    // mean that the existing file was not read.
    groups[1].commands.push_back(std::make_unique<ModifyTextFile>(
        app / "record.xml", [](const std::optional<std::string>& t) { return t.value_or("?") + "<v2/>"; }));
    // fresh.xml is not in the starting tree, so the function must be called without a text. Being
    // handed even an empty one would write "unexpected".
    groups[1].commands.push_back(
        std::make_unique<ModifyTextFile>(app / "fresh.xml", [](const std::optional<std::string>& t) {
            return t ? std::optional<std::string>("unexpected") : std::optional<std::string>("<fresh/>");
        }));
    return groups;
}

// The prefix is joined to the names without a separator, so it must be empty or end with a slash.
DetailedTree expectedAfter(DetailedTree tree, const std::string& prefix, const std::optional<std::string>& big) {
    // New entries are expected to belong to the user and group running the test, whether the plan
    // names Root or User.
    const std::string owner = " " + std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
    // The tree is a flat map, so removing a folder means erasing each entry below it as well.
    for (const char* gone : {"gone.txt", "emptydir", "olddir", "olddir/a.txt", "olddir/sub", "olddir/sub/b.txt"})
        tree.erase(prefix + gone);
    // The plan asks for 0777 here, but the folder is expected with 0755, without write access for
    // group and others.
    tree[prefix + "new"] = "dir 0755" + owner;
    tree[prefix + "new/deep"] = "dir 0700" + owner;
    tree[prefix + "new/f1.txt"] = "file 0644" + owner + " first";
    tree[prefix + "over.bin"] = "file 0600" + owner + " new over";
    tree[prefix + "record.xml"] = "file 0644" + owner + " <v1/><v2/>";
    tree[prefix + "fresh.xml"] = "file 0644" + owner + " <fresh/>";
    if (big) tree[prefix + "new/deep/big.bin"] = "file 0750" + owner + " " + *big;
    return tree;
}

}  // namespace bw::test::install
