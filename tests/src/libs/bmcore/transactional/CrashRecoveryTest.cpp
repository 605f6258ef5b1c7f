// A child process journals a mix of changes and is killed at one step after another; after each
// kill a new coordinator recovers the journal, and the tree must be exactly as before the
// transaction or, once the commit mark was written, exactly as after it.
#include "TestActors.h"
#include "bmcore/config/StandardFolders.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/JournaledFS.h"
#include "bmcore/transactional/StepHook.h"
#include "support/KillAtEveryStep.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <sys/time.h>

namespace fs = std::filesystem;
using namespace bw::bm::transactional;
using bw::test::Tree;
using bw::test::writeFile;

namespace {

long crashAt = 0;
long stepsSeen = 0;
std::string crashAtName;  // when set, the first step of that name is the crash point

void crashPoint(const char* where) {
    if (++stepsSeen == crashAt || (!crashAtName.empty() && crashAtName == where)) std::raise(SIGKILL);
}

void setCrashPoint(const std::string& arg) {
    if (!arg.empty() && std::isalpha(static_cast<unsigned char>(arg[0])))
        crashAtName = arg;
    else
        crashAt = std::stol(arg);
}

// Written in two halves with a crash point between them, so that some kills leave a torn file.
void writeInTwo(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size() / 2));
    out.flush();
    crashPoint("mid-write");
    out.write(content.data() + content.size() / 2, static_cast<std::streamsize>(content.size() - content.size() / 2));
}

struct Changes {
    Transaction& t;
    JournaledFS files{t.journal()};

    void newDirectory(const fs::path& p) {
        t.journal().recordDirectoryNew(DirectoryNew{p});
        fs::create_directory(p);
    }
    void newFile(const fs::path& p, const std::string& content) {
        t.journal().recordFileNew(FileNew{p});
        writeInTwo(p, content);
    }
    void removeFile(const fs::path& p) { files.removeFile(p); }
    void removeDirectory(const fs::path& p) { files.removeDirectory(p); }
    void tempFile(const fs::path& p) {
        t.journal().recordFileTemp(FileTemp{p});
        writeInTwo(p, "scratch data");
    }
};

const std::string binary("\x00\x01\xff\xfe payload \x7f", 14);

void makeBefore(const fs::path& root) {
    writeFile(root / "keep.txt", "untouched");
    writeFile(root / "config.ini", "v1 config");
    writeFile(root / "old" / "a.txt", "old a");
    writeFile(root / "old" / "sub" / "b.txt", "old b");
    writeFile(root / "lonely.txt", "lonely");
    fs::create_directories(root / "emptydir");
    writeFile(root / "actor" / "state.txt", "v1");
}

const Tree before = {
    {"actor", "d"},
    {"actor/state.txt", "f:v1"},
    {"config.ini", "f:v1 config"},
    {"emptydir", "d"},
    {"keep.txt", "f:untouched"},
    {"lonely.txt", "f:lonely"},
    {"old", "d"},
    {"old/a.txt", "f:old a"},
    {"old/sub", "d"},
    {"old/sub/b.txt", "f:old b"},
};

const Tree after = {
    {"actor", "d"},
    {"actor/state.txt", "f:v2"},
    {"config.ini", "f:v2 config, longer"},
    {"keep.txt", "f:untouched"},
    {"new", "d"},
    {"new/f1.txt", "f:first new file"},
    {"new/deep", "d"},
    {"new/deep/f2.bin", "f:" + binary},
};

ActorLoaderList actorsFor(const fs::path& root) {
    return bw::test::loaderFor("file_state", std::make_shared<bw::test::FileStateActor>(root / "actor"));
}

}  // namespace

BM_TEST_CHILD(journal_crash) {
    const fs::path root = args.at(0), journals = args.at(1);
    setCrashPoint(args.at(2));
    SqliteBackend::setDefaultStoreMode(args.at(3) == "wal" ? StoreMode::writeAheadLog : StoreMode::rollbackJournal);
    setStepHook(&crashPoint);
    const auto started = std::chrono::steady_clock::now();
    if (const long usec = std::stol(args.at(4)); usec > 0) {
        // SIGALRM's default action ends the process at once, wherever it is: inside a row being
        // written, a rename, a half-written file.
        std::signal(SIGALRM, SIG_DFL);
        itimerval timer{};
        timer.it_value.tv_sec = usec / 1000000;
        timer.it_value.tv_usec = usec % 1000000;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }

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
    if (args.size() > 5) {
        const auto took = std::chrono::steady_clock::now() - started;
        writeFile(args.at(5), std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    }
    return 0;
}

// Recovers what journal_crash left, and is itself killed at the given step of the recovery.
BM_TEST_CHILD(journal_recover) {
    const fs::path root = args.at(0), journals = args.at(1);
    setCrashPoint(args.at(2));
    SqliteBackend::setDefaultStoreMode(args.at(3) == "wal" ? StoreMode::writeAheadLog : StoreMode::rollbackJournal);
    setStepHook(&crashPoint);
    Coordinator recovery(journals, actorsFor(root));
    recovery.rollbackPending();
    return 0;
}

namespace {

enum class Outcome { before, after };

// What one run of the transaction child left: a fresh "before" tree in a folder of its own, and
// the child's exit code.
struct CrashTransactionRun {
    fs::path base, root, journals;
    int exitCode = -1;
};

fs::path crashAsideFolder() { return bw::bm::defaultBaseFolder() / "journal_temp"; }

// Runs the child on a fresh "before" tree; it is killed at `crashStep` (a step's number or name)
// or by the timer, unless it finishes first.
CrashTransactionRun runCrashTransaction(bw::test::ChildForker& forker, const std::string& mode,
                                        const std::string& crashStep, long timerMicros,
                                        const fs::path& timeReport = {}) {
    CrashTransactionRun run;
    run.base = bw::test::makeTempDir("crash");
    run.root = run.base / "root";
    run.journals = run.base / "journals";
    makeBefore(run.root);
    EXPECT_EQ(bw::test::snapshot(run.root), before);

    std::vector<std::string> args = {run.root.string(), run.journals.string(), crashStep, mode,
                                     std::to_string(timerMicros)};
    if (!timeReport.empty()) args.push_back(timeReport.string());
    forker.start("journal_crash", args);
    run.exitCode = forker.wait();
    return run;
}

// Recovers what the run left and checks that the tree is exactly before or after, as the journal's
// commit mark says; removes the run's folder.
// With a recovery crash step, a first recovery runs in a child that is killed at that step
// (unless it finishes first) before the final recovery.
Outcome recoverCrashAndCheck(bw::test::ChildForker& forker, const std::string& mode, const CrashTransactionRun& run,
                             long recoveryCrashStep = 0, int* recoveryExitCode = nullptr) {
    const fs::path &root = run.root, &journals = run.journals;
    // Killed before the journal was made or after a finished transaction deleted it: recovery has
    // nothing to do, and the tree must already be one or the other.
    const bool journalled = fs::exists(journals / "1");
    const bool marked = journalled && Journal(ExistingFile{}, journals / "1").commitMarked();
    if (recoveryCrashStep > 0) {
        forker.start("journal_recover", {root.string(), journals.string(), std::to_string(recoveryCrashStep), mode});
        const int code = forker.wait();
        EXPECT_TRUE(code == 0 || code == 128 + SIGKILL) << code;
        if (recoveryExitCode) *recoveryExitCode = code;
    }
    {
        Coordinator recovery(journals, actorsFor(root));
        auto pending = recovery.rollbackPending();
        EXPECT_EQ(pending.size(), fs::exists(journals / "1") ? 1u : 0u);
    }
    const Tree result = bw::test::snapshot(root);
    Outcome outcome = Outcome::before;
    if (run.exitCode == 0 || marked) {
        EXPECT_EQ(result, after);
        outcome = Outcome::after;
    } else if (journalled) {
        EXPECT_EQ(result, before);
    } else {
        EXPECT_TRUE(result == before || result == after) << testing::PrintToString(result);
        outcome = result == after ? Outcome::after : Outcome::before;
    }
    EXPECT_TRUE(fs::is_empty(journals));
    const fs::path aside = crashAsideFolder();
    EXPECT_TRUE(!fs::exists(aside) || fs::is_empty(aside));
    fs::remove_all(run.base);
    return outcome;
}

// The children are forks of `forker`.
Outcome runAndRecover(bw::test::ChildForker& forker, const std::string& mode, const std::string& crashStep,
                      long timerMicros, int& exitCode, const fs::path& timeReport = {}) {
    const CrashTransactionRun run = runCrashTransaction(forker, mode, crashStep, timerMicros, timeReport);
    exitCode = run.exitCode;
    return recoverCrashAndCheck(forker, mode, run);
}

// Everything a killed run left (its folder and the files it set aside), kept in `kept` so that
// the same state can be laid down again in place: the journal names its files by their paths.
void keepWhatTheRunLeft(const CrashTransactionRun& run, const fs::path& kept) {
    const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    fs::copy(run.base, kept / "base", options);
    if (fs::exists(crashAsideFolder())) fs::copy(crashAsideFolder(), kept / "aside", options);
}

void layDownWhatTheRunLeft(const CrashTransactionRun& run, const fs::path& kept) {
    const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    fs::remove_all(run.base);
    fs::remove_all(crashAsideFolder());
    fs::copy(kept / "base", run.base, options);
    if (fs::exists(kept / "aside")) fs::copy(kept / "aside", crashAsideFolder(), options);
}

class CrashRecovery : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        SqliteBackend::setDefaultStoreMode(mode == "wal" ? StoreMode::writeAheadLog : StoreMode::rollbackJournal);
    }
    std::string mode = GetParam();
    bw::test::ChildForker forker;
};

TEST_P(CrashRecovery, EveryCrashPointRecoversToBeforeOrAfter) {
    int rolledBack = 0, rolledForward = 0;
    bool finished = false;
    for (long n = 1; n < 1000 && !finished; ++n) {
        SCOPED_TRACE("crash at step " + std::to_string(n));
        int code = -1;
        const Outcome outcome = runAndRecover(forker, mode, std::to_string(n), 0, code);
        if (code == 0)
            finished = true;
        else
            EXPECT_EQ(code, 128 + SIGKILL);
        (outcome == Outcome::after ? rolledForward : rolledBack)++;
        if (HasFailure()) break;
    }
    EXPECT_TRUE(finished);
    // Over thirty crash points come before the commit mark and over fifteen after it.
    EXPECT_GE(rolledBack, 30);
    EXPECT_GE(rolledForward, 15);
}

// Kills at moments spread over the whole run rather than at the journal's own steps, so that some
// land inside SQLite's writes and inside file operations. Where each kill lands varies from run
// to run; the outcome must be before or after every time.
TEST_P(CrashRecovery, KillsAtAnyMomentRecoverToBeforeOrAfter) {
    // An uninterrupted run first, to learn how long the transaction takes in the child.
    int code = -1;
    const fs::path report = bw::test::makeTempDir("timing") / "micros";
    ASSERT_EQ(runAndRecover(forker, mode, "0", 0, code, report), Outcome::after);
    ASSERT_EQ(code, 0);
    const long span = std::stol(bw::test::readFile(report)) * 11 / 10;
    constexpr int kKills = 40;
    for (int k = 1; k <= kKills; ++k) {
        const long delay = span * k / (kKills + 1);
        SCOPED_TRACE("timer " + std::to_string(delay) + " us");
        runAndRecover(forker, mode, "0", delay, code);
        EXPECT_TRUE(code == 0 || code == 128 + SIGALRM) << code;
        if (HasFailure()) break;
    }
}

// A second kill during recovery: the transaction is killed when all its records are written but
// not the mark (recovery rolls back) or right after the mark (recovery rolls forward); then the
// recovery itself is killed at each of its steps in turn, and a last recovery must still give
// exactly the tree the mark calls for.
TEST_P(CrashRecovery, AKillDuringRecoveryStillEndsBeforeOrAfter) {
    for (const char* first : {"mark", "marked"}) {
        SCOPED_TRACE(std::string("transaction killed at ") + first);
        // A kill at a named step leaves the same files every time: the transaction runs once, and
        // what it left is laid down again before each recovery that is killed.
        const CrashTransactionRun run = runCrashTransaction(forker, mode, first, 0);
        ASSERT_EQ(run.exitCode, 128 + SIGKILL);
        const fs::path kept = bw::test::makeTempDir("left");
        keepWhatTheRunLeft(run, kept);
        bool finished = false;
        long points = 0;
        for (long m = 1; m < 1000 && !finished; ++m) {
            SCOPED_TRACE("recovery at step " + std::to_string(m));
            if (m > 1) layDownWhatTheRunLeft(run, kept);
            int recoveryCode = -1;
            const Outcome outcome = recoverCrashAndCheck(forker, mode, run, m, &recoveryCode);
            EXPECT_EQ(outcome, std::string(first) == "mark" ? Outcome::before : Outcome::after);
            finished = recoveryCode == 0;
            points += finished ? 0 : 1;
            if (HasFailure()) break;
        }
        fs::remove_all(kept);
        if (HasFailure()) return;
        EXPECT_TRUE(finished);
        // Every record of the journal is a step of the recovery walk.
        EXPECT_GE(points, 15) << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashRecovery, testing::Values("rollback_journal", "wal"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
