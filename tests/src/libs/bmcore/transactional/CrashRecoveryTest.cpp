// A child process journals a mix of changes and is killed at one step after another; after each
// kill a new coordinator recovers the journal, and the tree must be exactly as before the
// transaction or, once the commit mark was written, exactly as after it.
#include "TestActors.h"
#include "support/TestSupport.h"
#include "TreeSnapshot.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/JournaledFS.h"
#include "bmcore/transactional/StepHook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace bw::bm::transactional;
using bw::test::Tree;
using bw::test::writeFile;

namespace {

long crashAt = 0;
long stepsSeen = 0;

void crashPoint(const char*)
{
    if (++stepsSeen == crashAt)
        std::raise(SIGKILL);
}

// Written in two halves with a crash point between them, so that some kills leave a torn file.
void writeInTwo(const fs::path& p, const std::string& content)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size() / 2));
    out.flush();
    crashPoint("mid-write");
    out.write(content.data() + content.size() / 2,
              static_cast<std::streamsize>(content.size() - content.size() / 2));
}

struct Changes {
    Transaction& t;
    JournaledFS files{t.journal()};

    void newDirectory(const fs::path& p)
    {
        t.journal().recordDirectoryNew(DirectoryNew{p});
        fs::create_directory(p);
    }
    void newFile(const fs::path& p, const std::string& content)
    {
        t.journal().recordFileNew(FileNew{p});
        writeInTwo(p, content);
    }
    void removeFile(const fs::path& p) { files.removeFile(p); }
    void removeDirectory(const fs::path& p) { files.removeDirectory(p); }
    void tempFile(const fs::path& p)
    {
        t.journal().recordFileTemp(FileTemp{p});
        writeInTwo(p, "scratch data");
    }
};

const std::string binary("\x00\x01\xff\xfe payload \x7f", 14);

void makeBefore(const fs::path& root)
{
    writeFile(root / "keep.txt", "untouched");
    writeFile(root / "config.ini", "v1 config");
    writeFile(root / "old" / "a.txt", "old a");
    writeFile(root / "old" / "sub" / "b.txt", "old b");
    writeFile(root / "lonely.txt", "lonely");
    fs::create_directories(root / "emptydir");
    writeFile(root / "actor" / "state.txt", "v1");
}

const Tree before = {
    {"actor", "d"},           {"actor/state.txt", "f:v1"}, {"config.ini", "f:v1 config"},
    {"emptydir", "d"},        {"keep.txt", "f:untouched"}, {"lonely.txt", "f:lonely"},
    {"old", "d"},             {"old/a.txt", "f:old a"},    {"old/sub", "d"},
    {"old/sub/b.txt", "f:old b"},
};

const Tree after = {
    {"actor", "d"},     {"actor/state.txt", "f:v2"},     {"config.ini", "f:v2 config, longer"},
    {"keep.txt", "f:untouched"},
    {"new", "d"},       {"new/f1.txt", "f:first new file"}, {"new/deep", "d"},
    {"new/deep/f2.bin", "f:" + binary},
};

ActorLoaderList actorsFor(const fs::path& root)
{
    return bw::test::loaderFor("file_state", std::make_shared<bw::test::FileStateActor>(root / "actor"));
}

}  // namespace

BM_TEST_CHILD(journal_crash)
{
    const fs::path root = args.at(0), journals = args.at(1);
    crashAt = std::stol(args.at(2));
    SqliteBackend::setDefaultStoreMode(args.at(3) == "wal" ? StoreMode::writeAheadLog
                                                           : StoreMode::rollbackJournal);
    setStepHook(&crashPoint);

    Coordinator coordinator(journals, actorsFor(root));
    Transaction t = coordinator.startTransaction();
    Changes c{t};
    c.files.load();
    c.files.setJournalTemp(true);
    t.delegate("file_state");
    c.newDirectory(root / "new");
    c.newFile(root / "new" / "f1.txt", "first new file");
    c.newDirectory(root / "new" / "deep");
    c.newFile(root / "new" / "deep" / "f2.bin", binary);
    c.removeFile(root / "config.ini");
    c.newFile(root / "config.ini", "v2 config, longer");
    c.removeFile(root / "old" / "sub" / "b.txt");
    c.removeDirectory(root / "old" / "sub");
    c.removeFile(root / "old" / "a.txt");
    c.removeDirectory(root / "old");
    c.removeFile(root / "lonely.txt");
    c.removeDirectory(root / "emptydir");
    c.tempFile(root / "scratch.tmp");
    t.commit();
    return 0;
}

namespace {

class CrashRecovery : public testing::TestWithParam<const char*> {};

TEST_P(CrashRecovery, EveryCrashPointRecoversToBeforeOrAfter)
{
    const std::string mode = GetParam();
    SqliteBackend::setDefaultStoreMode(mode == "wal" ? StoreMode::writeAheadLog : StoreMode::rollbackJournal);
    int rolledBack = 0, rolledForward = 0;
    bool finished = false;
    for (long n = 1; n < 1000 && !finished; ++n) {
        SCOPED_TRACE("crash at step " + std::to_string(n));
        const fs::path base = bw::test::makeTempDir("crash");
        const fs::path root = base / "root", journals = base / "journals";
        const fs::path aside = defaultBaseFolder() / "journal_temp";
        makeBefore(root);
        ASSERT_EQ(bw::test::snapshot(root), before);

        auto child = bw::test::spawnChild(
            "journal_crash", {root.string(), journals.string(), std::to_string(n), mode});
        const int code = bw::test::waitChild(child);
        if (code == 0) {
            finished = true;
        } else {
            ASSERT_EQ(code, 128 + SIGKILL);
        }

        bool marked = false;
        if (fs::exists(journals / "1"))
            marked = Journal(ExistingFile{}, journals / "1").commitMarked();

        {
            Coordinator recovery(journals, actorsFor(root));
            auto pending = recovery.rollbackPending();
            ASSERT_LE(pending.size(), 1u);
        }
        const bool expectAfter = finished || marked;
        EXPECT_EQ(bw::test::snapshot(root), expectAfter ? after : before);
        EXPECT_TRUE(fs::is_empty(journals));
        EXPECT_TRUE(!fs::exists(aside) || fs::is_empty(aside));
        (expectAfter ? rolledForward : rolledBack)++;
        if (HasFailure())
            break;
        fs::remove_all(base);
    }
    EXPECT_TRUE(finished);
    // Over thirty crash points come before the commit mark and over fifteen after it.
    EXPECT_GE(rolledBack, 30);
    EXPECT_GE(rolledForward, 15);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashRecovery, testing::Values("rollback_journal", "wal"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
