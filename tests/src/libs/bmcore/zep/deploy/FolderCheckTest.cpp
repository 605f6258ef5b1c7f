// Settling an interrupted change by what its folders hold, by hash, against the two revisions.
#include "bmcore/zep/deploy/FolderCheck.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "bmcore/config/Configuration.h"
#include "bmcore/zep/deploy/ChangeSettle.h"
#include "bmcore/zep/deploy/Hash.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;

namespace {

using Side = zep::PackageStore::IntentSide;

// A record of a revision whose files, relative to `root`, hold the given texts.
zep::InstalledPackageInstance checkRevision(const fs::path& root, const std::map<std::string, std::string>& files) {
    zep::InstalledPackageInstance record;
    record.package_id = "plug";
    record.environment.variables["plugins"] = {root.string(), false};
    zep::Hash hash("sha256");
    for (const auto& [name, text] : files) {
        hash.update(text.data(), text.size());
        record.manifest.files[zep::PatternSingular("${plugins}/" + name)] = {{}, hash.finalise(), text.size()};
    }
    return record;
}

void checkWrite(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) {
        fs::create_directories((root / name).parent_path());
        bw::test::writeFile(root / name, text);
    }
}

}  // namespace

// r1 and r2 share a file with different contents, a file with the same ones, and each has one of
// its own; the person keeps a file of theirs beside them, which is never looked at.
TEST(FolderCheck, SettlesTheSideTheFoldersHoldExactlyOrNone) {
    const std::map<std::string, std::string> r1{
        {"Plug/shared.js", "one"}, {"Plug/same.txt", "same"}, {"Plug/old-only.js", "old"}};
    const std::map<std::string, std::string> r2{
        {"Plug/shared.js", "two"}, {"Plug/same.txt", "same"}, {"Presets/new-only.preset", "new"}};
    struct Case {
        const char* name;
        bool hasBefore;
        bool hasAfter;
        std::function<void(const fs::path&)> make;
        std::optional<Side> expected;
    };
    const Case cases[] = {
        {"update, all as before", true, true, [&](const fs::path& root) { checkWrite(root, r1); }, Side::before},
        {"update, all as after", true, true, [&](const fs::path& root) { checkWrite(root, r2); }, Side::after},
        {"update, r1 whole with an r2-only file", true, true,
         [&](const fs::path& root) {
             checkWrite(root, r1);
             checkWrite(root, {{"Presets/new-only.preset", "new"}});
         },
         std::nullopt},
        {"update, r2 whole with an r1-only file", true, true,
         [&](const fs::path& root) {
             checkWrite(root, r2);
             checkWrite(root, {{"Plug/old-only.js", "old"}});
         },
         std::nullopt},
        {"update, r1 with one file of the same size but other bytes", true, true,
         [&](const fs::path& root) {
             checkWrite(root, r1);
             checkWrite(root, {{"Plug/shared.js", "eno"}});
         },
         std::nullopt},
        {"update, r2 with a link in place of a file with its bytes", true, true,
         [&](const fs::path& root) {
             checkWrite(root, r2);
             checkWrite(root, {{"elsewhere/same.txt", "same"}});
             fs::remove(root / "Plug/same.txt");
             fs::create_symlink(root / "elsewhere/same.txt", root / "Plug/same.txt");
         },
         std::nullopt},
        {"update, r1 with a file missing", true, true,
         [&](const fs::path& root) {
             checkWrite(root, r1);
             fs::remove(root / "Plug/old-only.js");
         },
         std::nullopt},
        {"install, nothing there", false, true, [](const fs::path&) {}, Side::before},
        {"install, a dangling link at one of its paths", false, true,
         [](const fs::path& root) {
             fs::create_directories(root / "Plug");
             fs::create_symlink(root / "nowhere", root / "Plug/shared.js");
         },
         std::nullopt},
        {"install, partly there", false, true,
         [&](const fs::path& root) {
             checkWrite(root, {{"Plug/shared.js", "two"}});
         },
         std::nullopt},
        {"install, all there", false, true, [&](const fs::path& root) { checkWrite(root, r2); }, Side::after},
        {"install, its bytes behind a linked folder", false, true,
         [&](const fs::path& root) {
             checkWrite(root / "elsewhere", r2);
             fs::remove_all(root / "Plug");
             fs::create_symlink(root / "elsewhere/Plug", root / "Plug");
             fs::create_directories(root / "Presets");
             fs::copy_file(root / "elsewhere/Presets/new-only.preset", root / "Presets/new-only.preset");
         },
         std::nullopt},
        {"removal, all there", true, false, [&](const fs::path& root) { checkWrite(root, r1); }, Side::before},
        {"removal, partly gone", true, false,
         [&](const fs::path& root) {
             checkWrite(root, {{"Plug/same.txt", "same"}});
         },
         std::nullopt},
        {"removal, all gone", true, false, [](const fs::path&) {}, Side::after},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = bw::test::makeTempDir("check");
        checkWrite(root, {{"my-notes.txt", "the person's"}, {"Plug/mine.preset", "also theirs"}});
        c.make(root);
        const auto before = c.hasBefore ? std::optional(checkRevision(root, r1)) : std::nullopt;
        const auto after = c.hasAfter ? std::optional(checkRevision(root, r2)) : std::nullopt;
        EXPECT_EQ(zep::settledSide(before, after), c.expected);
        fs::remove_all(root);
    }
}

// A revision's path that does not resolve (a variable its environment lacks) settles nothing.
TEST(FolderCheck, APathThatDoesNotResolveHoldsNeither) {
    const fs::path root = bw::test::makeTempDir("check");
    auto record = checkRevision(root, {{"a.js", "a"}});
    checkWrite(root, {{"a.js", "a"}});
    ASSERT_TRUE(zep::holdsRevisionFiles(record));
    record.manifest.files[zep::PatternSingular("${missing}/b.js")] = {{}, "", 0};
    EXPECT_FALSE(zep::holdsRevisionFiles(record));
    EXPECT_FALSE(zep::holdsNoneOfRevisionFiles(record));
    fs::remove_all(root);
}

// With what lay at the new revision's paths recorded when the change began, the folders hold
// "before" once the person's files are back as they were, whatever else of theirs lies there.
TEST(FolderCheck, WhatLayThereBeforeIsTheBeforeSide) {
    // Sparse, over the bound older records held files by hash to: read whole all the same.
    constexpr std::uintmax_t kHuge = (std::uintmax_t{65} << 20) + 1;
    const std::map<std::string, std::string> r1{{"Plug/shared.js", "one"}, {"Plug/old-only.js", "old"}};
    const std::map<std::string, std::string> r2{
        {"Plug/shared.js", "two"}, {"Plug/same.txt", "same"}, {"Presets/new-only.preset", "new"}};
    const auto linkTo = [](const fs::path& root, const char* target, const char* at) {
        fs::create_directories((root / at).parent_path());
        fs::create_symlink(root / target, root / at);
    };
    struct Case {
        const char* name;
        bool hasBefore;
        std::function<void(const fs::path&)> was;  // when the change began
        std::function<void(const fs::path&)> now;  // over what was there
        std::optional<Side> expected;
    };
    const Case cases[] = {
        {"install, a file of the person's there before", false,
         [](const fs::path& root) {
             checkWrite(root, {{"Presets/new-only.preset", "my preset"}});
         },
         [](const fs::path&) {}, Side::before},
        {"install, files of the person's at several of its paths", false,
         [](const fs::path& root) {
             checkWrite(root, {{"Plug/shared.js", "my copy"}, {"Plug/same.txt", "same"}});
         },
         [](const fs::path&) {}, Side::before},
        {"install, files of the person's at all of its paths", false,
         [](const fs::path& root) {
             checkWrite(root, {{"Plug/shared.js", "a"}, {"Plug/same.txt", "b"}, {"Presets/new-only.preset", "c"}});
         },
         [](const fs::path&) {}, Side::before},
        {"install, copies of the person's at all of its paths, byte for byte", false,
         [&](const fs::path& root) { checkWrite(root, r2); }, [](const fs::path&) {}, Side::before},
        {"install, a link of the person's there before", false,
         [&](const fs::path& root) {
             checkWrite(root, {{"mine.js", "mine"}});
             linkTo(root, "mine.js", "Plug/shared.js");
         },
         [](const fs::path&) {}, Side::before},
        {"install, the person's file there before, now whole", false,
         [](const fs::path& root) {
             checkWrite(root, {{"Presets/new-only.preset", "my preset"}});
         },
         [&](const fs::path& root) { checkWrite(root, r2); }, Side::after},
        {"install, the person's file there before, now other bytes", false,
         [](const fs::path& root) {
             checkWrite(root, {{"Presets/new-only.preset", "my preset"}});
         },
         [](const fs::path& root) {
             checkWrite(root, {{"Presets/new-only.preset", "my presex"}});
         },
         std::nullopt},
        {"install, the person's file there before, now with one of its files", false,
         [](const fs::path& root) {
             checkWrite(root, {{"Presets/new-only.preset", "my preset"}});
         },
         [](const fs::path& root) {
             checkWrite(root, {{"Plug/same.txt", "same"}});
         },
         std::nullopt},
        {"install, the person's file there before, now gone", false,
         [](const fs::path& root) {
             checkWrite(root, {{"Presets/new-only.preset", "my preset"}});
         },
         [](const fs::path& root) { fs::remove(root / "Presets/new-only.preset"); }, std::nullopt},
        {"install, the person's file there before, its mode changed", false,
         [](const fs::path& root) {
             checkWrite(root, {{"Presets/new-only.preset", "my preset"}});
         },
         [](const fs::path& root) {
             fs::permissions(root / "Presets/new-only.preset", fs::perms::owner_read, fs::perm_options::replace);
         },
         std::nullopt},
        {"install, a linked folder there before, its bytes behind it now", false,
         [&](const fs::path& root) {
             fs::create_directories(root / "elsewhere");
             linkTo(root, "elsewhere", "Plug");
         },
         [&](const fs::path& root) {
             checkWrite(root / "elsewhere", {{"shared.js", "two"}, {"same.txt", "same"}});
         },
         Side::before},
        // Odd things of the person's: looked at without blocking, read whole or followed.
        {"install, a pipe of the person's there before", false,
         [](const fs::path& root) {
             fs::create_directories(root / "Presets");
             ASSERT_EQ(::mkfifo((root / "Presets/new-only.preset").c_str(), 0600), 0);
         },
         [](const fs::path&) {}, Side::before},
        {"install, a folder of the person's where a file goes", false,
         [](const fs::path& root) {
             checkWrite(root, {{"Plug/same.txt/mine.txt", "mine"}});
         },
         [](const fs::path&) {}, Side::before},
        {"install, a large file of the person's there before", false,
         [](const fs::path& root) {
             checkWrite(root, {{"Presets/new-only.preset", ""}});
             fs::resize_file(root / "Presets/new-only.preset", kHuge);
         },
         [](const fs::path&) {}, Side::before},
        {"install, a large file of the person's there before, now cut short", false,
         [](const fs::path& root) {
             checkWrite(root, {{"Presets/new-only.preset", ""}});
             fs::resize_file(root / "Presets/new-only.preset", kHuge);
         },
         [](const fs::path& root) { fs::resize_file(root / "Presets/new-only.preset", kHuge - 1); }, std::nullopt},
        {"update, a file of the person's at a path only r2 names", true,
         [&](const fs::path& root) {
             checkWrite(root, r1);
             checkWrite(root, {{"Presets/new-only.preset", "my preset"}});
         },
         [](const fs::path&) {}, Side::before},
        {"update, the person's file at an r2-only path, r1 partly gone", true,
         [&](const fs::path& root) {
             checkWrite(root, r1);
             checkWrite(root, {{"Presets/new-only.preset", "my preset"}});
         },
         [](const fs::path& root) { fs::remove(root / "Plug/old-only.js"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = bw::test::makeTempDir("check");
        checkWrite(root, {{"my-notes.txt", "the person's"}});
        const auto before = c.hasBefore ? std::optional(checkRevision(root, r1)) : std::nullopt;
        const auto after = std::optional(checkRevision(root, r2));
        c.was(root);
        const zep::PriorRecord prior = zep::priorOf(*after, before ? &*before : nullptr);
        c.now(root);
        EXPECT_EQ(zep::settledSide(before, after, &prior), c.expected);
        fs::remove_all(root);
    }
}

// Whether what lay at a path is back, from the record of it and what lies there now: a file or a
// link is back only by its hash, and a record without one never says more than "unknown".
TEST(FolderCheck, WhatLayThereIsBackOnlyWhenItsHashSaysSo) {
    using Kind = zep::PriorEntry::Kind;
    using Back = zep::PriorBack;
    const zep::PriorEntry file{Kind::file, 5, std::string(64, 'a'), 0644};
    const auto with = [](zep::PriorEntry entry, const std::function<void(zep::PriorEntry&)>& change) {
        change(entry);
        return entry;
    };
    const auto noHash = [](zep::PriorEntry& e) { e.hash.clear(); };
    struct Case {
        const char* name;
        zep::PriorEntry before;
        zep::PriorEntry there;
        Back expected;
    };
    const Case cases[] = {
        {"the same file", file, file, Back::back},
        {"the same bytes, mode differs", file, with(file, [](auto& e) { e.mode = 0755; }), Back::unknown},
        {"other bytes, mode differs", file,
         with(file,
              [](auto& e) {
                  e.mode = 0755;
                  e.hash = std::string(64, 'b');
              }),
         Back::changed},
        {"hash differs", file, with(file, [](auto& e) { e.hash = std::string(64, 'b'); }), Back::changed},
        {"size differs", file, with(file, [](auto& e) { e.size = 6; }), Back::changed},
        {"kind differs: a link with the same text", file, with(file, [](auto& e) { e.kind = Kind::link; }),
         Back::changed},
        {"kind differs: gone", file, zep::PriorEntry{}, Back::changed},
        {"missing hash in the record", with(file, noHash), file, Back::unknown},
        {"missing hash in the record, size differs", with(file, noHash), with(file, [](auto& e) { e.size = 6; }),
         Back::changed},
        {"missing hash of what lies there", file, with(file, noHash), Back::unknown},
        {"a damaged record: its hash is no digest", with(file, [](auto& e) { e.hash = "damaged"; }), file,
         Back::unknown},
        {"missing hash on both sides", with(file, noHash), with(file, noHash), Back::unknown},
        {"a link without its target's hash", zep::PriorEntry{Kind::link, 3, "", 0777},
         zep::PriorEntry{Kind::link, 3, "", 0777}, Back::unknown},
        {"the same link", zep::PriorEntry{Kind::link, 3, std::string(64, 'c'), 0777},
         zep::PriorEntry{Kind::link, 3, std::string(64, 'c'), 0777}, Back::back},
        {"nothing, still nothing", zep::PriorEntry{}, zep::PriorEntry{}, Back::back},
        {"nothing, now a file", zep::PriorEntry{}, file, Back::changed},
        {"a folder, mode differs", zep::PriorEntry{Kind::folder, 0, "", 0755},
         zep::PriorEntry{Kind::folder, 0, "", 0700}, Back::changed},
        {"an unreadable record", zep::PriorEntry{Kind::unknown, 0, "", 0}, file, Back::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zep::priorBack(c.before, c.there), c.expected);
    }
}

// The core may not see what the service writes as root: a folder it may not open or a file it may
// not read is unknown, both when the change begins and at the next start, and never "back" for
// that. Otherwise an install cut short with the plug-in's file over the person's, unseen, is
// settled "before": its row gone, nothing said.
TEST(FolderCheck, WhatCannotBeReadIsNeverBack) {
    // Root reads everything: it looks as the user the core runs as; another user by modes of none.
    const bool root = ::geteuid() == 0;
    struct AsUser {
        const bool root = ::geteuid() == 0;
        AsUser() {
            if (root) EXPECT_EQ(::seteuid(65534), 0);
        }
        ~AsUser() {
            if (root) EXPECT_EQ(::seteuid(0), 0);
        }
    };
    struct Case {
        const char* name;
        const char* closed;  // relative to the plug-in's folder
        fs::perms mode;      // owned by root
    };
    const Case cases[] = {
        {"a folder it may not open", "Samples", fs::perms(0700)},
        {"a file it may not read", "Samples/p.bin", fs::perms(0600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = bw::test::makeTempDir("check-unreadable");
        // Its way down to the folders it may open.
        for (const fs::path& above : {bw::test::sandbox(), base.parent_path()})
            fs::permissions(above, fs::perms(0711), fs::perm_options::add);
        fs::permissions(base, fs::perms(0755), fs::perm_options::replace);
        checkWrite(base, {{"Samples/p.bin", "mine"}});
        fs::permissions(base / "Samples/p.bin", fs::perms(0644), fs::perm_options::replace);
        const zep::InstalledPackageInstance after = checkRevision(base, {{"Samples/p.bin", "ours"}});
        const fs::path closed = base / c.closed;
        const fs::perms open = fs::status(closed).permissions();
        fs::permissions(closed, root ? c.mode : fs::perms::none, fs::perm_options::replace);
        zep::PriorRecord prior;
        {
            const AsUser user;
            prior = zep::priorOf(after);
        }
        ASSERT_EQ(prior.size(), 1u);
        EXPECT_EQ(prior.begin()->second.kind, zep::PriorEntry::Kind::unknown);
        // The service puts the plug-in's file there; the core still cannot see it.
        fs::permissions(closed, open, fs::perm_options::replace);
        bw::test::writeFile(base / "Samples/p.bin", "ours");
        fs::permissions(closed, root ? c.mode : fs::perms::none, fs::perm_options::replace);
        std::optional<Side> side;
        {
            const AsUser user;
            side = zep::settledSide(std::nullopt, after, &prior);
        }
        EXPECT_EQ(side, std::nullopt) << "settled as " << (side == Side::before ? "before" : "after");
        fs::permissions(closed, open, fs::perm_options::replace);
        fs::remove_all(base);
    }
}

// A large file of the person's is read whole once for each side the check looks for, not once
// more each time it asks the same question: here the plug-in's file is a copy of the person's,
// byte for byte, so both sides hold and the person's is taken.
TEST(FolderCheck, ALargeFileIsReadOncePerSide) {
    const auto bytesRead = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        return std::uint64_t{0};
    };
    if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "no /proc/self/io to count the bytes read";
    constexpr std::uintmax_t kLarge = std::uintmax_t{65} << 20;
    const fs::path root = bw::test::makeTempDir("check-read-once");
    const fs::path large = root / "Samples/large.bin";
    checkWrite(root, {{"Samples/large.bin", ""}});
    fs::resize_file(large, kLarge);
    const zep::PriorRecord prior{{large, zep::entryAt(root, large)}};
    zep::Hash hash("sha256");
    const zep::FileDigest ours = zep::hashFile(hash, large);
    zep::InstalledPackageInstance after = checkRevision(root, {});
    after.manifest.files[zep::PatternSingular("${plugins}/Samples/large.bin")] = {{}, ours.hash, ours.size};

    const std::uint64_t start = bytesRead();
    EXPECT_EQ(zep::settledSide(std::nullopt, after, &prior), Side::before);
    EXPECT_LE(bytesRead() - start, 2 * kLarge + (std::uint64_t{1} << 20));
    fs::remove_all(root);
}

// A file whose bytes read are not the size it was found with (one written while it is read, as a
// file of the kernel's always is) has no hash that belongs to it: unknown, never a record that
// nothing can ever match or, worse, one a later copy might.
TEST(FolderCheck, AFileChangedWhileItIsReadIsUnknown) {
    const fs::path status = "/proc/self/status";
    struct stat st {};
    if (::lstat(status.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
        GTEST_SKIP() << "no file of the kernel's whose bytes are not its size";
    EXPECT_EQ(zep::entryAt("/proc/self", status).kind, zep::PriorEntry::Kind::unknown);
    // Unread, it is still told by its kind, size and mode.
    EXPECT_EQ(zep::entryAt("/proc/self", status, false).kind, zep::PriorEntry::Kind::file);
}

// What lies at a path is looked at from the folder its pattern starts at: a link on the way, or a
// path that climbs out with "..", is unreachable, and nothing behind it is read.
TEST(FolderCheck, APathIsReachedFromItsFolderWithoutALinkOrClimbingOut) {
    const fs::path root = bw::test::makeTempDir("check");
    checkWrite(root, {{"plugins/Plug/a.js", "a"}, {"outside/keep.txt", "keep"}, {"outside/Sub/b.js", "b"}});
    fs::create_symlink(root / "outside/Sub", root / "plugins/Sub");
    const fs::path folder = root / "plugins";
    using Kind = zep::PriorEntry::Kind;
    struct Case {
        const char* name;
        fs::path path;
        Kind expected;
    };
    const Case cases[] = {
        {"a file", folder / "Plug/a.js", Kind::file},
        {"nothing", folder / "Plug/none.js", Kind::none},
        {"a folder missing on the way", folder / "Gone/none.js", Kind::none},
        {"a link itself", folder / "Sub", Kind::link},
        {"below a linked folder", folder / "Sub/b.js", Kind::unreachable},
        {"climbing out", folder / "../outside/keep.txt", Kind::unreachable},
        {"beside the folder", root / "outside/keep.txt", Kind::unreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zep::PriorEntry there = zep::entryAt(folder, c.path);
        EXPECT_EQ(there.kind, c.expected);
        EXPECT_EQ(there.hash.empty(), c.expected != Kind::file && c.expected != Kind::link);
    }
    fs::remove_all(root);
}

// No journal can tell how an update r1 -> r2 ended, and the store holds its row and intent. A
// change whose commit had begun goes forward: left neither way, it is marked with r2 as its row
// and says its commit could not be finished; exactly one side settles to it in either phase.
TEST(ChangeSettle, AnUnknownEndAfterABegunCommitIsMarkedWithTheNewRecord) {
    const std::map<std::string, std::string> r1{{"Plug/shared.js", "one"}, {"Plug/old-only.js", "old"}};
    const std::map<std::string, std::string> r2{{"Plug/shared.js", "two"}, {"Plug/new-only.js", "new"}};
    using Phase = zep::ChangeIntent::Phase;
    struct Case {
        const char* name;
        Phase phase;
        std::map<std::string, std::string> files;
        std::string row;  // the revision the row ends at
        bool marked;
    };
    const Case cases[] = {
        {"commit begun, mixed", Phase::commit, {{"Plug/shared.js", "two"}, {"Plug/old-only.js", "old"}}, "r2", true},
        {"commit begun, all after", Phase::commit, r2, "r2", false},
        {"commit begun, all before", Phase::commit, r1, "r1", false},
        {"files, mixed", Phase::files, {{"Plug/shared.js", "two"}, {"Plug/old-only.js", "old"}}, "r1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = bw::test::makeTempDir("settle");
        bw::bm::Configuration configuration;
        configuration.putPath("zep.root_dir", base / "root");
        configuration.putPath("zep.temp_dir", base / "temp");
        zep::PackageStore store(configuration, zep::ApplicationHost{});
        store.initialise();
        checkWrite(base / "plugins", c.files);
        zep::InstalledPackageInstance before = checkRevision(base / "plugins", r1);
        before.package_revision_id = "r1";
        before = store.store(before);
        zep::InstalledPackageInstance after = checkRevision(base / "plugins", r2);
        after.package_revision_id = "r2";
        after.id = before.id;
        zep::ChangeIntent intent;
        intent.transaction_id = 7;
        intent.instance_id = before.id;
        intent.before = before;
        intent.after = after;
        intent.phase = c.phase;
        intent = store.recordIntent(intent);

        const auto mark = zep::settleInterruptedChange(zep::storeSettleTarget(store), store.intents().at(0),
                                                       zep::ChangeVerdict::unknown, "Neither side.");
        EXPECT_EQ(mark.has_value(), c.marked);
        EXPECT_EQ(store.list().at(before.id).package_revision_id, c.row);
        EXPECT_TRUE(store.intents().empty());
        if (mark) {
            const bool begun = mark->reason.find("had begun its commit and could not be finished") != std::string::npos;
            EXPECT_EQ(begun, c.phase == Phase::commit) << mark->reason;
            ASSERT_TRUE(mark->before && mark->after);
            EXPECT_EQ(mark->before->package_revision_id, "r1");
            EXPECT_EQ(mark->after->package_revision_id, "r2");
            EXPECT_EQ(store.damagedPlugins().size(), 1u);
        }
        fs::remove_all(base);
    }
}

// An install over a file of the person's larger than any bound a record of it once had, cut short
// with no journal to tell: its file of the same size and mode but other bytes lies there now. That
// is never "before" (the row gone, nothing said, the person's file gone with it): the folders hold
// the install whole, or it is marked. A record of an older version, which held such a file by its
// size alone, cannot tell the person's file back either: marked, never "before".
TEST(ChangeSettle, ALargeFileOfThePersonsReplacedByOneOfTheSameSizeAndModeIsNotBefore) {
    // Sparse, over 64 MiB: the person's and the plug-in's differ in their last bytes only.
    constexpr std::uintmax_t kLarge = (std::uintmax_t{65} << 20) + 8;
    const auto writeLarge = [&](const fs::path& path, const std::string& tail) {
        fs::create_directories(path.parent_path());
        bw::test::writeFile(path, "");
        fs::resize_file(path, kLarge - tail.size());
        std::ofstream(path, std::ios::binary | std::ios::app) << tail;
        fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
    };
    struct Case {
        const char* name;
        bool whole;      // the large file is the install's only one; else its other one was not placed
        bool sizeAlone;  // the record holds the person's file without its hash, as older versions did
        bool placed;     // the install's large file lies there; else the person's is back
        bool marked;
    };
    const Case cases[] = {
        {"cut before its other file", false, false, true, true},
        {"cut after its only file", true, false, true, false},
        {"an older record, the install's file there", true, true, true, false},
        {"an older record, the person's file back", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = bw::test::makeTempDir("settle-large");
        bw::bm::Configuration configuration;
        configuration.putPath("zep.root_dir", base / "root");
        configuration.putPath("zep.temp_dir", base / "temp");
        zep::PackageStore store(configuration, zep::ApplicationHost{});
        store.initialise();
        const fs::path large = base / "plugins/Samples/large.bin";
        writeLarge(large, "the plug-in's");
        zep::Hash hash("sha256");
        const zep::FileDigest ours = zep::hashFile(hash, large);
        writeLarge(large, "the person's!");
        ASSERT_EQ(fs::file_size(large), ours.size);

        const std::map<std::string, std::string> others =
            c.whole ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"Plug/a.js", "a"}};
        zep::InstalledPackageInstance after = checkRevision(base / "plugins", others);
        after.manifest.files[zep::PatternSingular("${plugins}/Samples/large.bin")] = {{}, ours.hash, ours.size};
        after.package_revision_id = "r1";
        zep::ChangeIntent intent;
        intent.transaction_id = 7;
        intent.instance_id = 1;
        intent.after = after;
        intent.after->id = 1;
        // As the change records it before it touches a file.
        intent.prior = zep::priorOf(*intent.after);
        if (c.sizeAlone) intent.prior->at(large).hash.clear();
        store.recordIntent(intent);

        if (c.placed) writeLarge(large, "the plug-in's");
        const auto mark = zep::settleInterruptedChange(zep::storeSettleTarget(store), store.intents().at(0),
                                                       zep::ChangeVerdict::unknown, "Neither side.");
        EXPECT_EQ(mark.has_value(), c.marked);
        const auto rows = store.list();
        EXPECT_EQ(rows.size(), 1u) << "settled as before";
        if (!rows.empty()) EXPECT_EQ(rows.begin()->second.package_revision_id, "r1");
        EXPECT_TRUE(store.intents().empty());
        fs::remove_all(base);
    }
}
