// Journal throughput: appends per second in both store modes, journalled against plain creation
// of 1,000 files of 4 KiB, and the commit and rollback walks over 1,000 records.
#include "bmcore/transactional/Commit.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/JournaledFS.h"
#include "bmcore/transactional/Rollback.h"

#include "bmcore/logging/Attributes.h"
#include "bmcore/logging/LoggingSetup.h"
#include "cli/ToolUsage.h"

#include <benchmark/benchmark.h>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace bw::bm::transactional;

namespace {

constexpr int kFiles = 1000;
const std::string kBlock(4096, 'b');

// Gives an empty folder, deleting whatever an earlier run left under the same name. BM_BENCH_DIR
// picks the file system that is measured; without it the system's temporary folder is used.
fs::path scratch(const std::string& name) {
    const char* base = std::getenv("BM_BENCH_DIR");
    fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / "bm-journal-bench-";
    // += appends without a separator, so "append" gives bm-journal-bench-append and not a
    // subfolder.
    dir += name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// GCC 12 warns falsely (-Wrestrict) on "literal" + std::string; build names by appending.
fs::path numbered(const fs::path& dir, int i) {
    std::string name = "f";
    name += std::to_string(i);
    return dir / name;
}

// Creates or truncates the file and writes the block in one call. A failed open or a short write
// aborts the whole program, since a time taken over missing files would mean nothing. There is no
// fsync, so the time covers creation and writing, not reaching the disk.
void writeBlock(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, kBlock.data(), kBlock.size()) != static_cast<ssize_t>(kBlock.size())) std::abort();
    ::close(fd);
}

// Visits the records from newest to oldest, so later steps are handled before the earlier ones
// they may rest on. One visitor serves the whole walk.
template <class Visitor>
void walk(const Journal& j) {
    Visitor v(1, nullptr);
    for (auto it = j.records().rbegin(); it != j.records().rend(); ++it) (*it)->accept(v);
}

// Times single appends to one journal that keeps growing for the whole run. The store mode is set
// before the journal is constructed, because the constructor is given no mode of its own.
void BM_Append(benchmark::State& state) {
    const auto mode = state.range(0) == 0 ? StoreMode::rollbackJournal : StoreMode::writeAheadLog;
    const fs::path dir = scratch("append");
    SqliteBackend::setDefaultStoreMode(mode);
    {
        Journal j("1", dir);
        const fs::path p = dir / "some" / "installed" / "file-with-a-typical-name.dll";
        // The path is only recorded; no such file is created here, so file creation does not blur
        // the figure.
        for (auto _ : state) j.recordFileNew(FileNew{p});
        state.SetItemsProcessed(state.iterations());
        j.dispose();
    }
    fs::remove_all(dir);
}
// Real time is used because an append may wait for the disk, and CPU time leaves waiting out. Arg
// 0 is the rollback journal, 1 the write-ahead log.
BENCHMARK(BM_Append)->Arg(0)->Arg(1)->ArgName("wal")->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The baseline for BM_CreateJournalled: one iteration is all 1,000 files, and emptying the folder
// is kept off the clock.
void BM_CreatePlain(benchmark::State& state) {
    const fs::path dir = scratch("plain");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i) writeBlock(numbered(dir, i));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_CreatePlain)->Iterations(3)->Unit(benchmark::kMillisecond);

// Same files as BM_CreatePlain, with one record each. The difference between the two divided by
// 1,000 is the cost per file: 30 ms against 10 ms would be 20 microseconds a file.
void BM_CreateJournalled(benchmark::State& state) {
    const auto mode = state.range(0) == 0 ? StoreMode::rollbackJournal : StoreMode::writeAheadLog;
    SqliteBackend::setDefaultStoreMode(mode);
    const fs::path dir = scratch("journalled");
    const fs::path journals = scratch("journalled-journals");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            Journal j("1", journals);
            // dispose() does not end the use of the journal: the records below are still added
            // after it.
            j.dispose();
            state.ResumeTiming();
            for (int i = 0; i < kFiles; ++i) {
                const fs::path p = numbered(dir, i);
                // Recorded before the file is written, so the journal never lags behind the
                // folder.
                j.recordFileNew(FileNew{p});
                writeBlock(p);
            }
            // Stops the clock before the closing brace destroys the journal. It has to run again
            // before the next pass, because each pass begins by pausing it.
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    fs::remove_all(dir);
    fs::remove_all(journals);
}
BENCHMARK(BM_CreateJournalled)->Arg(0)->Arg(1)->ArgName("wal")->Iterations(3)->Unit(benchmark::kMillisecond);

// Walks over 1,000 records: FileNew (what creation journals) and FileDelete (what deletion
// journals). Arg 0: commit, 1: rollback.
void walkBench(benchmark::State& state, bool deletes) {
    SqliteBackend::setDefaultStoreMode(StoreMode::writeAheadLog);
    const bool rollback = state.range(0) == 1;
    const fs::path dir = scratch("walk");
    const fs::path journals = scratch("walk-journals");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            Journal j("1", journals);
            j.dispose();
            JournaledFS files(j);
            for (int i = 0; i < kFiles; ++i) {
                const fs::path p = numbered(dir, i);
                if (deletes) {
                    writeBlock(p);
                    // Deletion goes through JournaledFS, which does the journalling itself, while
                    // creation below records by hand and then writes directly.
                    files.removeFile(p);
                } else {
                    j.recordFileNew(FileNew{p});
                    writeBlock(p);
                }
            }
            state.ResumeTiming();
            // The visitor is a template argument, fixed at compile time, so the choice needs a
            // branch.
            if (rollback)
                walk<Rollback>(j);
            else
                walk<Commit>(j);
            state.PauseTiming();  // closing and deleting the journal is not part of the walk
        }
        state.ResumeTiming();
    }
    fs::remove_all(dir);
    fs::remove_all(journals);
}

// These wrappers fix the second argument, since the library calls a benchmark with the state
// alone. Their names are what --benchmark_filter matches.
void BM_WalkFileNew(benchmark::State& state) { walkBench(state, false); }
void BM_WalkFileDelete(benchmark::State& state) { walkBench(state, true); }
BENCHMARK(BM_WalkFileNew)->Arg(0)->Arg(1)->ArgName("rollback")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkFileDelete)->Arg(0)->Arg(1)->ArgName("rollback")->Iterations(3)->Unit(benchmark::kMillisecond);

// The whole end of a transaction of 1,000 new files. Commit: flush, commit mark, walk. Rollback,
// as the transaction's destruction runs it: each step, its folder flushed, then its progress row.
void endTransactionBench(benchmark::State& state, bool commit) {
    SqliteBackend::setDefaultStoreMode(StoreMode::writeAheadLog);
    const std::string name = commit ? "commit" : "rollback";
    const fs::path dir = scratch(name);
    const fs::path journals = scratch(name + "-journals");
    // Sets exactly 0700, dropping any group and other bits the umask let through, before the
    // coordinator is given the folder.
    fs::permissions(journals, fs::perms::owner_all, fs::perm_options::replace);
    // The single actor entry has a loader that returns a null pointer; these transactions journal
    // new files and never name it.
    Coordinator coordinator(journals, {{"none", ActorLoader([] { return std::shared_ptr<Actor>(); })}});
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            // The inner scope decides where the transaction ends. Without commit() its destructor
            // rolls back at the closing brace, so that brace must fall inside the timed part.
            Transaction t = coordinator.startTransaction();
            for (int i = 0; i < kFiles; ++i) {
                const fs::path p = numbered(dir, i);
                t.journal().recordFileNew(FileNew{p});
                writeBlock(p);
            }
            state.ResumeTiming();
            // For a commit the clock stops before the destructor runs; for a rollback it keeps
            // running through it.
            if (commit) {
                t.commit();
                state.PauseTiming();
            }
        }
        // Only the commit case paused the clock, so only it resumes here.
        if (commit) state.ResumeTiming();
    }
    fs::remove_all(dir);
    fs::remove_all(journals);
}

void BM_CommitTransaction(benchmark::State& state) { endTransactionBench(state, true); }
void BM_RollbackTransaction(benchmark::State& state) { endTransactionBench(state, false); }
BENCHMARK(BM_CommitTransaction)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RollbackTransaction)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kTransactionalBenchUsage =
    "Usage: transactional_bench [options]\n"
    "Journal throughput in both store modes against plain creation of 1,000 files of 4 KiB, and the\n"
    "commit and rollback walks over 1,000 records.\n"
    "The options are Google Benchmark's (--benchmark_filter=REGEX, --benchmark_list_tests,\n"
    "--benchmark_format=json, --benchmark_repetitions=N, ...).\n";

// Help is answered before benchmark::Initialize sees the arguments, so --help prints this tool's
// own text. Initialize then takes out the options it knows, and anything left over ends the
// program with 1.
int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kTransactionalBenchUsage);
    // Warnings and errors to standard error; the trace records of every append are filtered out
    // before they are formatted, as a production sink at its usual level does.
    bw::bm::loggingutils::LoggingSetup().addConsoleSink();
    boost::log::core::get()->set_filter([](const boost::log::attribute_value_set& values) {
        auto sev = boost::log::extract<bw::log::Severity>(bw::log::attr::severity(), values);
        // A record without a severity is dropped too, because the extracted value is then empty.
        return sev && *sev >= bw::log::Severity::warning;
    });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
