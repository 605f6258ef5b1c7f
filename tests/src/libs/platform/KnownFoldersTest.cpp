/*
 * Checks which paths the known folders resolve to and how percent-marked variables expand. Folder
 * results are compared with paths under the sandbox root, first with the defaults and then with a
 * user-dirs.dirs file and changed environment variables. The environment belongs to the whole
 * process and the lookups follow it from call to call, so each expectation holds only at its place
 * in the sequence.
 */
#include "platform/KnownFolders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace bw::platform {
namespace {

// Works on the text of the paths alone, so the folders need not exist. With root /s, /s/home gives
// "home" and passes, while /t gives "../t" and fails. The empty check comes first because an empty
// path has no first element to read.
bool inside(const fs::path& p, const fs::path& root) {
    auto rel = p.lexically_normal().lexically_relative(root.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

TEST(KnownFolders, EveryFolderLandsInsideTheSandbox) {
    const auto root = bw::test::sandbox();
    const KnownFolder all[] = {KnownFolder::LocalAppData, KnownFolder::RoamingAppData, KnownFolder::Profile,
                               KnownFolder::Desktop,      KnownFolder::Documents,      KnownFolder::Downloads,
                               KnownFolder::Startup,      KnownFolder::ProgramData,    KnownFolder::ProgramFiles,
                               KnownFolder::Windows,      KnownFolder::LocalState};
    for (auto f : all) {
        SCOPED_TRACE(std::string(knownFolderName(f)));
        auto p = knownFolderPath(f);
        EXPECT_TRUE(p.is_absolute());
        EXPECT_TRUE(inside(p, root)) << p;
    }
    // Exact paths catch a folder that lands in the sandbox but in the wrong place.
    EXPECT_EQ(knownFolderPath(KnownFolder::LocalAppData), root / "home/.local/share");
    EXPECT_EQ(knownFolderPath(KnownFolder::RoamingAppData), root / "home/.config");
    EXPECT_EQ(knownFolderPath(KnownFolder::Startup), root / "home/.config/autostart");
    EXPECT_EQ(knownFolderPath(KnownFolder::LocalState), root / "home/.local/state");
    EXPECT_EQ(knownFolderPath(KnownFolder::ProgramData), root / "sys/var/lib");
    EXPECT_EQ(knownFolderPath(KnownFolder::ProgramFiles), root / "sys/opt");
    EXPECT_EQ(knownFolderPath(KnownFolder::Windows), root / "sys");
    EXPECT_EQ(knownFolderPath(KnownFolder::Desktop), root / "home/Desktop");
}

TEST(KnownFolders, UserDirsAndXdgRulesApply) {
    const auto root = bw::test::sandbox();
    bw::test::writeFile(root / "home/.config/user-dirs.dirs",
                        "# written by xdg-user-dirs-update\n"
                        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                        "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                        "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    EXPECT_EQ(knownFolderPath(KnownFolder::Desktop), root / "home/Schreibtisch");
    // An absolute entry is taken as written, so this result may leave the sandbox.
    EXPECT_EQ(knownFolderPath(KnownFolder::Documents), fs::path("/srv/docs"));
    // "$HOME/" disables the folder; the default applies.
    EXPECT_EQ(knownFolderPath(KnownFolder::Downloads), root / "home/Downloads");

    // Relative and empty XDG values are ignored as the base-directory rules say.
    auto saved = *getEnv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", "relative/share", 1);
    EXPECT_EQ(knownFolderPath(KnownFolder::LocalAppData), root / "home/.local/share");
    ::setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(knownFolderPath(KnownFolder::LocalAppData), root / "home/.local/share");
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(knownFolderPath(KnownFolder::LocalState), root / "home/.local/state");

    ::unsetenv("BM_SYSTEM_ROOT");
    // Without the variable, system folders resolve from the real root. Only paths are compared
    // here, and setting it again brings later lookups back under the sandbox.
    EXPECT_EQ(systemRoot(), fs::path("/"));
    EXPECT_EQ(knownFolderPath(KnownFolder::ProgramData), fs::path("/var/lib"));
    ::setenv("BM_SYSTEM_ROOT", (root / "sys").c_str(), 1);
}

TEST(Environment, ExpandsSetVariablesAndKeepsUnsetOnes) {
    ::setenv("BM_T_A", "alpha", 1);
    ::unsetenv("BM_T_NOPE");
    // An unset name uses up its closing percent sign. Were that sign free to open the next name,
    // "%BM_T_NOPE%BM_T_A%" would give "%BM_T_NOPEalpha" instead of staying unchanged.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%BM_T_A%\\x", "alpha\\x"},
        {"a%BM_T_NOPE%b", "a%BM_T_NOPE%b"},
        {"%%BM_T_A%", "%alpha"},
        {"100%", "100%"},
        {"%BM_T_NOPE%BM_T_A%", "%BM_T_NOPE%BM_T_A%"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(expandEnvironmentStrings(c.in), c.out);
    }
}

}  // namespace
}  // namespace bw::platform
