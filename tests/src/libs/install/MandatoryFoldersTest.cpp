// The mandatory set-up for an unprivileged caller: the user's folders made as the user, the
// service's as root, existing ones corrected, things in the way refused, and the reset's removal
// that never follows a link. As root the caller is uid 65534, which may pass through the sandbox.
#include "install/MandatoryFolders.h"

#include "platform/FsIdentity.h"
#include "platform/KnownFolders.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using bw::bm::install::setupMandatoryFolders;

struct FolderState {
    uid_t owner;
    unsigned mode;
    bool operator==(const FolderState&) const = default;
};

// Lets a failed comparison print the mode in octal, as the expectations write it, and sets the
// stream back to decimal afterwards.
std::ostream& operator<<(std::ostream& out, const FolderState& s) {
    return out << "owner " << s.owner << " mode " << std::oct << s.mode << std::dec;
}

// Looks at the path itself and not at a link's target, so a link to a folder does not count as
// one. Anything that is not a folder gives owner -1 and mode 0, which matches no expected state.
// The mask 07777 keeps the special bits, so a stray set-id or sticky bit fails the comparison too.
FolderState stateOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {static_cast<uid_t>(-1), 0};
    return {st.st_uid, static_cast<unsigned>(st.st_mode & 07777)};
}

// Builds a caller's home and a configuration in the sandbox. Run as root, the caller is another
// user and ownership is really told apart; run as an ordinary user, caller and service are the
// same and only the modes differ.
class MandatorySetup : public testing::Test {
protected:
    uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
    gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
    fs::path home = bw::test::sandbox() / "users" / "caller";
    // The base folder lies inside this one, so removing the company folder takes the settings and
    // the marker with it. The local folder is a separate tree.
    fs::path company = home / ".local/state/Brindle Works";
    fs::path base = company / "Brindle Manager";
    fs::path local = home / ".local/share/Brindle Works/Brindle Manager";
    fs::path deployment = bw::platform::systemRoot() / "var/lib/Brindle Works/Brindle Manager/deployment";
    boost::property_tree::ptree config;

    void SetUp() override {
        // Others may pass through but not list. Without the search bit uid 65534 could not reach
        // its own home below.
        fs::permissions(bw::test::sandbox(), fs::perms(0711));
        fs::create_directories(home);
        ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
        fs::permissions(home, fs::perms(0700));
        config.put("application.company-folder", company.string());
        config.put("application.base-folder", base.string());
        config.put("application.coordinator-journal-folder", (base / "master_transactions").string());
        config.put("downloader.prefix", (base / "downloader").string());
        config.put("downloader.cache", (base / "downloader/cache").string());
        config.put("application.settings-folder", (base / "settings").string());
        config.put("application.local-app-folder", local.string());
        config.put("deployment.prefix", deployment.string());
        config.put("deployment.database-path", (deployment / "database").string());
        config.put("deployment.transactions-path", (deployment / "transactions").string());
    }
    // Parents stand before their children. The local folder is not among them, because the set-up
    // is not expected to create it.
    std::vector<fs::path> userFolders() const {
        return {company,          base, base / "master_transactions", base / "downloader", base / "downloader/cache",
                base / "settings"};
    }
    std::vector<fs::path> serviceFolders() const {
        return {deployment, deployment / "database", deployment / "transactions"};
    }
    // Calls the code under test and gives its failure as text. It differs from the fixture's SetUp
    // only in the case of one letter.
    std::string setUp() {
        return bw::test::failureOf([&] { setupMandatoryFolders(config, uid, gid); });
    }
    // Runs `work` with the caller's rights, as the user would have done it.
    template <typename F>
    void asCaller(F&& work) {
        // Lasts until the end of this function, so what `work` creates belongs to the caller, and
        // what a test creates outside belongs to the process's own user.
        bw::platform::ScopedFsIdentity as(uid, gid);
        work();
    }
};

TEST_F(MandatorySetup, TheUsersFoldersAreTheUsersAndTheServicesRoots) {
    EXPECT_EQ(setUp(), "no failure");
    for (const fs::path& folder : userFolders()) EXPECT_EQ(stateOf(folder), (FolderState{uid, 0700})) << folder;
    // Missing parents are made with the user's identity too.
    EXPECT_EQ(stateOf(home / ".local/state"), (FolderState{uid, 0700}));
    // Root in a root run, otherwise the same user as the caller.
    const uid_t service = ::geteuid();
    for (const fs::path& folder : serviceFolders()) EXPECT_EQ(stateOf(folder), (FolderState{service, 0755})) << folder;
    EXPECT_EQ(stateOf(bw::platform::systemRoot() / "var/lib/Brindle Works"), (FolderState{service, 0755}));
    // A second run finds everything in place.
    EXPECT_EQ(setUp(), "no failure");
}

// The correction works in both directions: the user's folder is narrowed from 0755 to 0700 and the
// service's is widened from 0700 to 0755. The files inside show that neither was removed and made
// anew.
TEST_F(MandatorySetup, ExistingFoldersAreCorrectedAndKeepTheirContents) {
    asCaller([&] {
        fs::create_directories(base / "settings");
        fs::permissions(base / "settings", fs::perms(0755));
        bw::test::writeFile(base / "settings/kept.ini", "x=1");
    });
    fs::create_directories(deployment / "database");
    fs::permissions(deployment / "database", fs::perms(0700));
    bw::test::writeFile(deployment / "database/record", "r");
    EXPECT_EQ(setUp(), "no failure");
    EXPECT_EQ(stateOf(base / "settings"), (FolderState{uid, 0700}));
    EXPECT_EQ(bw::test::readFile(base / "settings/kept.ini"), "x=1");
    EXPECT_EQ(stateOf(deployment / "database"), (FolderState{::geteuid(), 0755}));
    EXPECT_EQ(bw::test::readFile(deployment / "database/record"), "r");
}

TEST_F(MandatorySetup, AFileALinkOrSomeoneElsesFolderInTheWayIsRefused) {
    // The planted links point here. It must stay empty, which shows that nothing was created
    // through a link.
    const fs::path target = bw::test::sandbox() / "target";
    fs::create_directories(target);
    struct Case {
        const char* what;
        fs::path path;
        std::function<void(const fs::path&)> plant;
        bool asUser;
    };
    const std::vector<Case> cases = {
        {"a file at a user folder", base / "settings", [](const fs::path& p) { bw::test::writeFile(p, ""); }, true},
        {"a link at a user folder", base / "downloader",
         [&](const fs::path& p) { fs::create_directory_symlink(target, p); }, true},
        {"a file at a service folder", deployment / "transactions",
         [](const fs::path& p) { bw::test::writeFile(p, ""); }, false},
        {"a link at a service folder", deployment / "database",
         [&](const fs::path& p) { fs::create_directory_symlink(target, p); }, false},
        {"a link above a service folder", deployment,
         [&](const fs::path& p) { fs::create_directory_symlink(target, p); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both trees go before each case, or the obstacle of the case before would be met first.
        // Removing a link this way leaves its target alone.
        fs::remove_all(company);
        fs::remove_all(bw::platform::systemRoot() / "var");
        const auto plant = [&] {
            // The parents are made with the same identity as the obstacle, so the obstacle is the
            // only thing out of order.
            fs::create_directories(c.path.parent_path());
            c.plant(c.path);
        };
        if (c.asUser)
            asCaller(plant);
        else
            plant();
        // The message names the obstacle itself and not a folder below it: with a link at the
        // downloader folder, the failure comes there and not at its cache.
        EXPECT_EQ(setUp(), "Failed to create directory at " + c.path.string());
        EXPECT_TRUE(fs::is_empty(target));
    }
    // The two differ only in a root run; otherwise there is no second user who could own the
    // folder.
    if (uid != ::geteuid()) {
        // A folder of root's where the user's should be.
        fs::remove_all(company);
        asCaller([&] { fs::create_directories(base); });
        // Made outside asCaller, so it is root's, while its parents are the caller's. The set-up
        // must refuse it and not hand it over, hence the check that the owner is still 0.
        fs::create_directory(base / "settings");
        EXPECT_EQ(setUp(), "Failed to create directory at " + (base / "settings").string());
        EXPECT_EQ(stateOf(base / "settings").owner, 0u);
    }
}

// Plants a link to a file, a link to a folder, and a link in place of the local folder itself. The
// removal must take the links away and leave what they point to.
TEST_F(MandatorySetup, TheResetRemovesTheUsersFoldersWithoutFollowingLinks) {
    const fs::path outside = bw::test::sandbox() / "outside";
    fs::create_directories(outside / "dir");
    bw::test::writeFile(outside / "file", "keep");
    asCaller([&] {
        fs::create_directories(base / "settings");
        bw::test::writeFile(base / "settings/a.ini", "a");
        fs::create_symlink(outside / "file", base / "planted-file");
        fs::create_directory_symlink(outside / "dir", base / "planted-dir");
        fs::create_directories(local.parent_path());
        fs::create_directory_symlink(outside, local);
    });
    // Without the marker nothing goes.
    EXPECT_EQ(setUp(), "no failure");
    EXPECT_EQ(bw::test::readFile(base / "settings/a.ini"), "a");
    EXPECT_TRUE(fs::is_symlink(local));

    // The marker lies in the base folder, yet it makes both the company folder and the local
    // folder go.
    asCaller([&] { bw::test::writeFile(base / "marked_for_deletion", ""); });
    EXPECT_EQ(setUp(), "no failure");
    EXPECT_FALSE(fs::exists(base / "settings/a.ini"));
    EXPECT_FALSE(fs::exists(base / "marked_for_deletion"));
    EXPECT_FALSE(fs::is_symlink(local));
    EXPECT_EQ(bw::test::readFile(outside / "file"), "keep");
    EXPECT_TRUE(fs::is_directory(outside / "dir"));
    // The same run that removes the folders also makes them again, empty and with the right mode.
    for (const fs::path& folder : userFolders()) EXPECT_EQ(stateOf(folder), (FolderState{uid, 0700})) << folder;
}

TEST_F(MandatorySetup, ExistingUserFoldersTheUserCannotListAreCorrectedToo) {
    // None of these modes lets the owner read the folder: no rights at all, write and search,
    // search only. Each round starts from the 0700 that the round before left, so the caller can
    // write again. The trace prints the mode in decimal, 192 for 0300 and 64 for 0100.
    for (const unsigned mode : {0000u, 0300u, 0100u}) {
        SCOPED_TRACE(mode);
        asCaller([&] {
            fs::create_directories(base / "settings");
            bw::test::writeFile(base / "settings/kept.ini", "x=1");
            // Set last, since after mode 0000 the caller could no longer reach the file inside.
            fs::permissions(base / "settings", fs::perms(mode));
        });
        EXPECT_EQ(setUp(), "no failure");
        EXPECT_EQ(stateOf(base / "settings"), (FolderState{uid, 0700}));
        EXPECT_EQ(bw::test::readFile(base / "settings/kept.ini"), "x=1");
    }
}

// A path with a trailing slash has an empty last element, and its parent is the folder itself, so
// code that splits off the name would look for the wrong thing. The base folder keeps its plain
// form.
TEST_F(MandatorySetup, TheResetAlsoRemovesFoldersConfiguredWithATrailingSlash) {
    config.put("application.company-folder", company.string() + "/");
    config.put("application.local-app-folder", local.string() + "/");
    asCaller([&] {
        fs::create_directories(base / "settings");
        fs::create_directories(local);
        bw::test::writeFile(local / "cache.bin", "c");
        bw::test::writeFile(base / "marked_for_deletion", "");
        bw::test::writeFile(base / "settings/a.ini", "a");
    });
    EXPECT_EQ(setUp(), "no failure");
    EXPECT_FALSE(fs::exists(base / "settings/a.ini"));
    EXPECT_FALSE(fs::exists(base / "marked_for_deletion"));
    EXPECT_FALSE(fs::exists(local));
}

TEST_F(MandatorySetup, AResetThatCannotRemoveEverythingFails) {
    // An ordinary user would own everything planted here and could remove it all.
    if (uid == ::geteuid()) GTEST_SKIP() << "needs a caller other than the service's user";
    asCaller([&] {
        fs::create_directories(base);
        bw::test::writeFile(base / "marked_for_deletion", "");
    });
    // Made as root inside the caller's folder. The file in it matters: the caller could remove an
    // empty folder of root's from a parent it owns, but cannot delete what lies inside.
    fs::create_directories(base / "rootdir");
    bw::test::writeFile(base / "rootdir/held", "");
    EXPECT_EQ(setUp(), "Unable to remove system-wide company folder.");
    EXPECT_TRUE(fs::exists(base / "rootdir/held"));
    // The failed reset ends the set-up before the service's folders are made.
    EXPECT_FALSE(fs::exists(deployment));
}

}  // namespace
