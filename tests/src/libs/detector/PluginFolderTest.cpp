/*
 * Checks which folders isAcceptablePluginFolder takes for a detected host: existing ones inside
 * its plug-ins or executable folder, and others only if the current user may write there. Root can
 * write nearly everywhere, so asking as root hardly shows the first rule. The test therefore asks
 * twice, once in its own process and once in a child that gives up root. The child gets its paths
 * as arguments and answers through a file, one digit per folder in argument order.
 */
#include "detector/PluginFolder.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/KnownFolders.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using bw::bm::entities::HostAppInstance;

namespace {

constexpr uid_t kOtherUser = 65534;

// The child cannot share the parent's object, so both build the same instance from the two paths.
// `exe` is the program file itself; the cases expect its parent folder to be accepted.
HostAppInstance detectedAt(const fs::path& exe, const fs::path& plugins) {
    HostAppInstance i("Adobe.Illustrator", "Host", "host.26", "host", "Host 26", std::nullopt);
    i.setEnabled(true);
    i.setMainExecutablePath(exe);
    i.setPluginPath(plugins.string());
    return i;
}

}  // namespace

// As another user: writes "1" or "0" per folder to the file of args[2]. Leaves by _exit, as the
// leak check cannot inspect a process that changed its user.
BM_TEST_CHILD(plugin_folders_as_other_user) {
    // The user id has to change last: after setuid the process no longer has the privilege that
    // setgroups and setgid need. Exit code 10 fails the parent's check for 0.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(10);
    const auto detected = detectedAt(args.at(0), args.at(1));
    std::string results;
    // args[0] to args[2] are the executable, the plug-ins folder and the results file, so folder n
    // of the table arrives as args[n + 3].
    for (std::size_t n = 3; n < args.size(); ++n) {
        results += bw::bm::detector::isAcceptablePluginFolder(detected, args[n]) ? '1' : '0';
    }
    // The temporary stream is closed at the end of this statement, which matters because _exit
    // flushes no stream buffers.
    std::ofstream(args.at(2)) << results;
    ::_exit(0);
}

TEST(PluginFolder, InsideTheInstallOrWritableByTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    // The other user must be able to reach the folders below the sandbox.
    for (fs::path p = bw::test::sandbox(); p != p.root_path(); p = p.parent_path()) {
        fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        if (p == bw::test::sandbox()) break;
    }
    const fs::path root = bw::platform::systemRoot() / "opt" / "Host 26";
    const fs::path exe = root / "Support Files" / "bin" / "host";
    const fs::path plugins = root / "Plug-ins";
    const fs::path outside = bw::platform::systemRoot() / "var" / "lib" / "elsewhere";
    const fs::path userOwned = bw::test::makeTempDir("user") / "plugins";
    for (const auto& d : {exe.parent_path() / "sub", plugins / "Effects", outside, userOwned, root / "Plug-ins-2"}) {
        fs::create_directories(d);
    }
    bw::test::writeFile(exe, "program");
    bw::test::writeFile(plugins / "file", "");
    // Two links whose spelling and target disagree: the first lies inside the plug-ins folder but
    // leads out, the second the reverse. The expected answers follow the target.
    fs::create_directory_symlink(outside, plugins / "escape");
    fs::create_directory_symlink(plugins / "Effects", outside / "into-plugins");
    for (const auto& p : {userOwned.parent_path(), userOwned}) {
        ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
    }
    // The child creates this file after switching users, so it must lie in a folder that user
    // owns.
    const fs::path results = userOwned / "results";

    struct Case {
        const char* name;
        fs::path folder;
        bool asRoot, asOther;
    };
    const Case cases[] = {
        {"the plug-ins folder", plugins, true, true},
        {"below it", plugins / "Effects", true, true},
        {"below it, spelled with ..", plugins / "Effects" / ".." / ".." / "Plug-ins", true, true},
        {"the executable's folder", exe.parent_path(), true, true},
        {"below the executable's folder", exe.parent_path() / "sub", true, true},
        {"a link leading into the plug-ins folder", outside / "into-plugins", true, true},
        {"a link inside leading out", plugins / "escape", true, false},
        {"a sibling sharing the name's start", root / "Plug-ins-2", true, false},
        {"the install's root", root, true, false},
        {"a folder elsewhere", outside, true, false},
        {"the user's own folder", userOwned, true, true},
        {"a file", plugins / "file", false, false},
        {"a missing folder", plugins / "missing", false, false},
        {"a relative path", "Plug-ins", false, false},
        {"nothing", "", false, false},
    };
    const auto detected = detectedAt(exe, plugins);
    std::vector<std::string> args = {exe.string(), plugins.string(), results.string()};
    // One digit per case in table order, here "111111000010000".
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bw::bm::detector::isAcceptablePluginFolder(detected, c.folder), c.asRoot);
        args.push_back(c.folder.string());
        expected += c.asOther ? '1' : '0';
    }
    ASSERT_EQ(bw::test::waitChild(bw::test::spawnChild("plugin_folders_as_other_user", args)), 0);
    const std::string got = bw::test::readFile(results);
    // Guards the indexing below against a short answer.
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        EXPECT_EQ(got[n], expected[n]) << cases[n].name;
    }

    // A detected instance without an install accepts only what the user may write.
    const HostAppInstance notInstalled("Adobe.Illustrator", "Host", "host.27", "host", "Host 27", std::nullopt);
    EXPECT_TRUE(bw::bm::detector::isAcceptablePluginFolder(notInstalled, outside)) << "root may write there";
}
