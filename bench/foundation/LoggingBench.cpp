// Cost of a record that no sink takes, and throughput of records through the formatter into a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bmcore/logging/Log.h"
#include "bmcore/logging/LoggingSetup.h"
#include "cli/ToolUsage.h"

namespace {

namespace logging = boost::log;
using Sink = logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>;

// Measures what a log statement costs when the sink's filter refuses it, and how fast accepted
// records reach a file. Each benchmark attaches a sink on a scratch file, runs its loop, then
// removes all sinks from the logging core and deletes the file. That clean-up is needed because
// the core is shared by the whole process: a sink left behind would also receive the next
// benchmark's records. The path depends only on BM_BENCH_DIR and the process id, so the benchmarks
// reuse one file in turn.
std::filesystem::path scratchFile() {
    const char* dir = std::getenv("BM_BENCH_DIR");
    return std::filesystem::path(dir ? dir : "/tmp") / ("bm-foundation-bench-" + std::to_string(::getpid()) + ".log");
}

// Truncates an existing file, so sizes start from zero. A line end is added only where the
// formatted record lacks one. The sink is synchronous, so the logging thread itself formats and
// writes, and the loop's time includes both.
boost::shared_ptr<Sink> fileSink(const std::filesystem::path& path) {
    auto backend = boost::make_shared<logging::sinks::text_ostream_backend>(logging::keywords::auto_newline_mode =
                                                                                logging::sinks::insert_if_missing);
    backend->add_stream(boost::make_shared<std::ofstream>(path, std::ios::trunc));
    return boost::make_shared<Sink>(backend);
}

// The process set-up keeps usage records out of its files: a record on that channel is refused
// by the file sink's filter.
void BM_FilteredOutRecord(benchmark::State& state) {
    const auto path = scratchFile();
    {
        bw::bm::loggingutils::LoggingSetup setup;
        setup.excludeChannel("bm").addSink(fileSink(path));
    }
    std::int64_t i = 0;
    for (auto _ : state) {
        LOG(debug) << "Rejected record " << ++i << " with a payload of operands " << 3.14;
    }
    logging::core::get()->remove_all_sinks();
    std::filesystem::remove(path);
}
BENCHMARK(BM_FilteredOutRecord);

// The same refusal when the statement cannot judge the sink's filter and the core must decide.
void BM_FilteredOutRecordByCore(benchmark::State& state) {
    const auto path = scratchFile();
    {
        bw::bm::loggingutils::LoggingSetup setup;
        setup.excludeChannel("bm");
        auto sink = fileSink(path);
        // The filter is set on the sink by hand and the sink then attached as it is, where the
        // benchmark above leaves both to addSink.
        sink->set_filter(setup.makeFilter());
        setup.attachSink(sink);
    }
    std::int64_t i = 0;
    for (auto _ : state) {
        LOG(debug) << "Rejected record " << ++i << " with a payload of operands " << 3.14;
    }
    logging::core::get()->remove_all_sinks();
    std::filesystem::remove(path);
}
BENCHMARK(BM_FilteredOutRecordByCore);

// Leaves out a different channel than the two benchmarks above, so these records pass the filter
// and are written.
void BM_FormattedRecordToFile(benchmark::State& state) {
    const auto path = scratchFile();
    auto sink = fileSink(path);
    {
        bw::bm::loggingutils::LoggingSetup setup;
        setup.excludeChannel("jsonroller").addSink(sink);
    }
    std::int64_t i = 0;
    for (auto _ : state) {
        LOG(info) << "[zep] Installed package com.example.tool " << ++i << " into the host instance.";
    }
    // Without the flush, buffered records would be missing from the file size read below.
    sink->flush();
    state.SetItemsProcessed(state.iterations());
    // File size over iterations: 120,000 bytes from 1,000 records give 120. It has to be read
    // before the file is deleted.
    state.counters["bytes_per_record"] =
        static_cast<double>(std::filesystem::file_size(path)) / static_cast<double>(state.iterations());
    logging::core::get()->remove_all_sinks();
    std::filesystem::remove(path);
}
BENCHMARK(BM_FormattedRecordToFile);

}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kLoggingBenchUsage =
    "Usage: bm_foundation_bench [options]\n"
    "The cost of a log record that no sink takes, and the throughput of records through the formatter\n"
    "into a file.\n"
    "The options are Google Benchmark's (--benchmark_filter=REGEX, --benchmark_list_tests,\n"
    "--benchmark_format=json, --benchmark_repetitions=N, ...).\n";

int main(int argc, char** argv) {
    // Asked before the benchmark library sees the arguments, so --help prints this program's
    // usage, not the library's.
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kLoggingBenchUsage);
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the options it knows from argv, so anything left besides the program
    // name is a mistake and stops the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
