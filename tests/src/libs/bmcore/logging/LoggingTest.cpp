/*
 * Runs the logging statements and their set-up against real sinks and checks the text that
 * arrives. The usual path is to hand an in-memory sink to a LoggingSetup, log a few records, then
 * read the sink back. Boost.Log's core is shared by the whole process: sinks stay in it after the
 * set-up object is gone, until a new default-constructed set-up clears them. A sink takes its
 * channel filter at the moment it is added, so inclusions and exclusions have to come first. A few
 * tests also redirect standard error, change the time zone or fork.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <sys/wait.h>
#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bmcore/logging/Attributes.h"
#include "bmcore/logging/Formatter.h"
#include "bmcore/logging/Gate.h"
#include "bmcore/logging/GlobalLogger.h"
#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "bmcore/logging/LoggingSetup.h"
#include "support/LogCapture.h"
#include "support/LogCaptureSink.h"
#include "support/TestSupport.h"

namespace logging = boost::log;
using bw::bm::loggingutils::LoggingSetup;
using bw::log::Logger;
using bw::test::LogCapture;
// Sinks that the set-up under test attaches.
constexpr auto kDetached = LogCapture::Attach::byTheTest;

namespace {

// Mirrors the form the formatter gives a thread id, "0x" and eight padded digits: 4660 becomes
// 0x00001234. That is ten characters and the terminator, well within the buffer.
std::string hexTid(pid_t tid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(tid));
    return buf;
}

std::string exeName() { return bw::test::selfExe().filename().string(); }

// "YYYY-MM-DD HH:MM:SS.ffffff"
bool isTimeStampText(const std::string& t) {
    // A 'd' stands for any digit and every other character for itself. Only the shape is checked,
    // so a month of 99 would pass.
    const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd";
    if (t.size() != shape.size()) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        // The cast matters because std::isdigit is undefined for negative values, which a plain
        // char can hold.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    }
    return true;
}

// The line with its time stamp replaced by "T".
std::string withoutTime(const std::string& line) {
    // The bracket, 26 characters of time stamp and the closing bracket take up positions 0 to 27,
    // so the rest starts at 28. The length is tested first, which keeps the later accesses within
    // the line.
    EXPECT_TRUE(line.size() > 28 && line[0] == '[' && line[27] == ']' && isTimeStampText(line.substr(1, 26))) << line;
    // The minimum keeps substr from throwing on a line that is too short; the expectation above
    // has reported it by then.
    return "[T]" + line.substr(std::min<size_t>(28, line.size()));
}

// Redirects standard error (the file descriptor) into a file while alive.
class StderrCapture {
public:
    StderrCapture() : path_(bw::test::makeTempDir("stderr") / "err.txt") {
        // Text still buffered belongs to the old target and must leave before the descriptor
        // changes.
        std::fflush(stderr);
        // The duplicate keeps the old target open, so that `restore` can put it back.
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Reading ends the capture: later output goes to the real standard error again, and a second
    // call returns the same file. Call it after the last statement whose output matters.
    std::string text() {
        restore();
        return bw::test::readFile(path_);
    }

private:
    void restore() {
        // A negative `saved_` means that the descriptor is already back, so `text` followed by the
        // destructor restores only once.
        if (saved_ < 0) return;
        // Flushed while the descriptor still points at the file, so that buffered text ends up in
        // the capture.
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path path_;
    int saved_ = -1;
};

int evaluations = 0;
// Has a visible side effect, so a test can tell whether the operand of a logging statement was
// evaluated at all. The counter is shared; the test using it resets it first.
std::string counted(const std::string& s) {
    ++evaluations;
    return s;
}

}  // namespace

TEST(LogStatement, OperandsEvaluatedOnlyWhenASinkAccepts) {
    evaluations = 0;
    LogCapture sink{kDetached};
    LoggingSetup setup;
    // The exclusion has to precede addSink, which fixes the filter.
    setup.excludeChannel("bm").addSink(bw::test::sinkOf(sink));
    // Three forms of a refused statement: a plain one, one whose payload expression must stay
    // unevaluated too, and one through a copy of the logger that carries a context.
    LOG(critical) << counted("rejected by the channel filter");
    LOG_PAYLOAD(info, counted("payload")) << "rejected with a payload";
    LOG_TO(Logger().withContext("ctx"), error) << counted("rejected through a copy");
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(sink.text(), "");

    // Another channel passes the exclusion, so the count goes from 0 to 1.
    LOG_TO(Logger::channel("other"), info) << counted("accepted");
    EXPECT_EQ(evaluations, 1);
    EXPECT_NE(sink.text().find("accepted"), std::string::npos);

    // A sink whose filter only the core can read: the core refuses, the operands stay unevaluated.
    LogCapture errorsOnly{kDetached};
    bw::test::sinkOf(errorsOnly)->set_filter([](const logging::attribute_value_set& v) {
        // Extraction gives an empty result when the attribute is missing, so `sev` is tested
        // before it is dereferenced; such a record is refused.
        auto sev = logging::extract<bw::log::Severity>("Severity", v);
        return sev && *sev >= bw::log::Severity::error;
    });
    // The first sink still excludes "bm", so from here on only this one can take the statements.
    // The warning leaves the count at 1, the error brings it to 2.
    setup.attachSink(bw::test::sinkOf(errorsOnly));
    LOG(warning) << counted("refused by the core");
    EXPECT_EQ(evaluations, 1);
    LOG(error) << counted("taken by the attached sink");
    EXPECT_EQ(evaluations, 2);
    EXPECT_NE(errorsOnly.text().find("taken by the attached sink"), std::string::npos);
    EXPECT_EQ(errorsOnly.text().find("refused"), std::string::npos);
}

TEST(LoggingSetup, AttachedAndDetachedSinks) {
    LogCapture files{kDetached}, extra{kDetached};
    LoggingSetup setup;
    // With "bm" excluded, `files` must stay empty throughout, which leaves `extra` as the only
    // possible taker.
    setup.excludeChannel("bm").addSink(bw::test::sinkOf(files));
    LOG(info) << "nobody";
    // Attaching does not apply the set-up's exclusions: the "bm" record below arrives although
    // that channel is excluded.
    setup.attachSink(bw::test::sinkOf(extra));
    LOG(info) << "extra only";
    LoggingSetup::detachSink(bw::test::sinkOf(extra));
    LOG(info) << "nobody again";
    EXPECT_EQ(files.text(), "");
    const auto lines = extra.textLines();
    ASSERT_EQ(lines.size(), 1u) << extra.text();
    EXPECT_NE(lines[0].find("extra only"), std::string::npos);
}

TEST(LogStatement, OperandThatThrowsDropsTheRecordAndPropagates) {
    LogCapture sink{kDetached};
    LoggingSetup setup;
    setup.addSink(bw::test::sinkOf(sink));
    // Throws when "before " is already in the record, so a half-written record exists that must
    // not reach the sink.
    auto thrower = []() -> std::string { throw std::runtime_error("operand failed"); };
    EXPECT_THROW({ LOG(info) << "before " << thrower(); }, std::runtime_error);
    // Shows that the failed statement left logging usable; the single line found below must be
    // this one.
    LOG(info) << "after";
    const auto lines = sink.textLines();
    ASSERT_EQ(lines.size(), 1u) << sink.text();
    EXPECT_NE(lines[0].find(" after "), std::string::npos);
}

namespace {
// A statement that throws inside a function that may not throw: the program lives on.
std::string loggingTestThrowsWhenStreamed() { throw std::bad_alloc(); }
// An exception that got out of this function would end the program through std::terminate, so
// merely returning from it is part of the check.
void loggingTestLogNoThrow(int round) noexcept {
    LOG_NOTHROW(error, "lost " << round << ' ' << loggingTestThrowsWhenStreamed());
    LOG_NOTHROW(warning, "kept " << round);
}
}  // namespace

TEST(LogStatement, NoThrowStatementSwallowsWhatTheStatementThrows) {
    LogCapture sink{kDetached};
    LoggingSetup setup;
    setup.addSink(bw::test::sinkOf(sink));
    // Checked at compile time; the operand of noexcept is not evaluated, so nothing is logged
    // here.
    static_assert(noexcept(bw::log::detail::logNoThrow(bw::log::Severity::info, 0, "", "", [](std::ostream&) {})));
    // The second round shows that a swallowed failure does not spoil the statements that come
    // after it.
    for (int round = 1; round <= 2; ++round) loggingTestLogNoThrow(round);
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"warning kept 1", "warning kept 2"}));
    // The record carries the statement's place, not the helper's.
    const auto lines = sink.textLines();
    ASSERT_EQ(lines.size(), 2u) << sink.text();
    EXPECT_NE(lines[0].find("('loggingTestLogNoThrow', LoggingTest.cpp:"), std::string::npos) << lines[0];
}

// A non-empty inclusion list decides alone and makes the exclusions irrelevant. Names are compared
// whole and with their case, and a record without a channel passes either list.
TEST(ChannelFilter, Rules) {
    struct Case {
        const char* name;
        std::vector<std::string> included, excluded;
        std::optional<std::string> channel;  // nullopt: the record has no "Channel"
        bool passes;
    };
    const Case cases[] = {
        {"no lists", {}, {}, "bm", true},
        {"excluded channel", {}, {"jsonroller"}, "jsonroller", false},
        {"other channel with exclusion", {}, {"jsonroller"}, "bm", true},
        {"second of two excluded", {}, {"a", "b"}, "b", false},
        {"included channel", {"jsonroller"}, {}, "jsonroller", true},
        {"not in included list", {"jsonroller"}, {}, "bm", false},
        {"included wins over excluded", {"x"}, {"x"}, "x", true},
        {"inclusion makes exclusion moot", {"x"}, {"y"}, "z", false},
        {"no channel passes exclusion", {}, {"bm"}, std::nullopt, true},
        {"no channel passes inclusion", {"jsonroller"}, {}, std::nullopt, true},
        {"case differs: not excluded", {}, {"bm"}, "BM", true},
        {"case differs: not included", {"bm"}, {}, "Bm", false},
        {"empty channel name", {}, {""}, "", false},
        {"prefix is not a match", {}, {"json"}, "jsonroller", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggingSetup setup;
        for (const auto& i : c.included) setup.includeChannel(i);
        for (const auto& e : c.excluded) setup.excludeChannel(e);
        // The filter is called directly on attribute values, so neither a sink nor the core is
        // involved.
        auto filter = setup.makeFilter();
        logging::attribute_set attrs;
        if (c.channel) attrs.insert("Channel", logging::attributes::constant<std::string>(*c.channel));
        // The lowest and the highest severity must give the same answer, since the rules look at
        // the channel only.
        for (auto sev : {bw::log::Severity::trace, bw::log::Severity::critical}) {
            logging::attribute_set withSev = attrs;
            withSev.insert("Severity", logging::attributes::constant<bw::log::Severity>(sev));
            // The three sets are the record's own, the thread's and the global attributes; leaving
            // the last two empty keeps the core's state out of the result.
            logging::attribute_value_set values(withSev, logging::attribute_set(), logging::attribute_set());
            EXPECT_EQ(filter(values), c.passes) << "severity " << bw::log::severityText(sev);
        }
    }
}

TEST(LoggingSetup, ProcessFilesSkipRollerChannelButConsoleGetsIt) {
    StderrCapture console;
    LogCapture processFile{kDetached};
    {
        LoggingSetup setup;
        // The exclusion comes before both sinks, yet only the process file obeys it; the console
        // is expected to show the roller's records as well.
        setup.excludeChannel("jsonroller").addConsoleSink().addSink(bw::test::sinkOf(processFile));
    }
    LogCapture rollerFile{kDetached};
    {
        // The roller keeps the process's sinks and adds its own for its channel only.
        LoggingSetup roller(LoggingSetup::keepSinks);
        roller.includeChannel("jsonroller").addSink(bw::test::sinkOf(rollerFile));
    }
    LOG(info) << "process record";
    // Marked as roller, the record is written as time and message only; the next one shares its
    // channel but not the mark and gets the full form.
    LOG_TO(Logger::channel("jsonroller").asRoller(), info) << "usage record";
    LOG_TO(Logger::channel("jsonroller"), debug) << "roller diagnostics";

    const std::string file = processFile.text();
    EXPECT_NE(file.find("process record"), std::string::npos);
    EXPECT_EQ(file.find("usage record"), std::string::npos);
    EXPECT_EQ(file.find("roller diagnostics"), std::string::npos);
    const std::string roller = rollerFile.text();
    EXPECT_EQ(roller.find("process record"), std::string::npos);
    ASSERT_NE(roller.find("usage record"), std::string::npos);
    // The first line in the roller's file must be the usage record: two spaces before the message,
    // one after it, and no process, severity or source.
    EXPECT_EQ(withoutTime(roller.substr(0, roller.find('\n'))), "[T]  usage record ");
    EXPECT_NE(roller.find("roller diagnostics"), std::string::npos);
    // Reading the console puts standard error back, so it has to wait until the records are
    // logged.
    const std::string consoleText = console.text();
    EXPECT_NE(consoleText.find("process record"), std::string::npos);
    EXPECT_NE(consoleText.find("usage record"), std::string::npos);
    // Exactly one line break after each entry.
    EXPECT_EQ(std::count(consoleText.begin(), consoleText.end(), '\n'), 3);
}

// The terminal is shared with the run's other programs (one output file, a service manager's
// journal): each record goes out as a whole line in one write, so no other line lands inside it.
// Standard error is a datagram socket here, on which every write(2) arrives as a message of its own.
TEST(LoggingSetup, EachConsoleRecordIsOneWriteOfAWholeLine) {
    int writes[2] = {-1, -1};
    // A datagram socket keeps message boundaries, whereas a pipe or stream socket would merge
    // separate writes and hide a record sent in pieces.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, writes), 0);
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(writes[1], STDERR_FILENO);
    ::close(writes[1]);
    {
        LoggingSetup setup;
        setup.addConsoleSink();
    }
    LOG(info) << "first record";
    // Streamed in three operands, so writing each operand on its own would show up as extra
    // messages.
    LOG(warning) << "second record, in " << 3 << " parts";
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::vector<std::string> messages;
    for (char buffer[65536];;) {
        // Does not block: once the queue is empty the call fails at once and the loop ends. Both
        // records are queued by then, as they were written on this same thread.
        const ssize_t n = ::recv(writes[0], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    ::close(writes[0]);
    ASSERT_EQ(messages.size(), 2u) << testing::PrintToString(messages);
    EXPECT_NE(messages[0].find("first record"), std::string::npos) << messages[0];
    EXPECT_NE(messages[1].find("second record, in 3 parts"), std::string::npos) << messages[1];
    // The first line break must also be the last character, which means one line per message and
    // nothing after it.
    for (const std::string& message : messages) EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
}

TEST(LoggingSetup, FilterIsFixedWhenTheSinkIsAdded) {
    LogCapture first{kDetached}, second{kDetached};
    LoggingSetup setup;
    // Added before any exclusion, so this sink takes every channel for as long as it is in use.
    setup.addSink(bw::test::sinkOf(first));
    setup.excludeChannel("bm");  // too late for `first`
    LOG(info) << "one";
    EXPECT_NE(first.text().find("one"), std::string::npos);

    // A second addSink replaces the first sink and takes the new filter.
    setup.addSink(bw::test::sinkOf(second));
    LOG(info) << "two";
    LOG_TO(Logger::channel("x"), info) << "three";
    EXPECT_EQ(first.text().find("two"), std::string::npos);
    // "three" is on a channel that `first` would have accepted, so its absence shows that the sink
    // was replaced and not just filtered.
    EXPECT_EQ(first.text().find("three"), std::string::npos);
    EXPECT_EQ(second.text().find("two"), std::string::npos);
    EXPECT_NE(second.text().find("three"), std::string::npos);
}

TEST(LoggingSetup, ConstructorRemovesSinksAndKeepsAttributes) {
    // An attribute already in the core is not replaced.
    logging::core::get()->add_global_attribute("ProcessName", logging::attributes::constant<std::string>("Custom.exe"));
    LogCapture old{kDetached};
    {
        LoggingSetup setup;
        setup.addSink(bw::test::sinkOf(old));
    }
    LOG(info) << "first";
    EXPECT_NE(old.text().find("[Custom.exe: 0x"), std::string::npos) << old.text();
    // Construction alone clears the core; no sink is added, so the next record has no taker.
    LoggingSetup again;
    LOG(info) << "nobody listens";
    EXPECT_EQ(old.text().find("nobody listens"), std::string::npos);
    auto attrs = logging::core::get()->get_global_attributes();
    for (const char* name : {"LineID", "TimeStamp", "ProcessID", "ThreadID", "ProcessName", "Scope"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(attrs.find(name), attrs.end());
    }
}

namespace {

// A sink backend that runs `onDestroy` when the last owner lets it go.
struct HookBackend : logging::sinks::basic_formatted_sink_backend<char> {
    // Runs inside the destructor, on whichever thread drops the last reference. In the test below
    // that is the thread building the new set-up.
    std::function<void()> onDestroy;
    void consume(const logging::record_view&, const std::string&) {}
    ~HookBackend() {
        if (onDestroy) onDestroy();
    }
};

}  // namespace

TEST(LoggingSetup, SinkAttachedWhileANewSetUpClearsTheCoreKeepsItsRecords) {
    // Another thread attaches a sink at the moment a new set-up empties the core. The removal
    // destroys the old sink, whose destructor lets the other thread attach right then.
    LogCapture late{kDetached}, files{kDetached};
    // Keeps the sinks, so making this object does not clear the core. It exists before the removal
    // starts and only lends its attachSink to the other thread.
    LoggingSetup other(LoggingSetup::keepSinks);
    std::thread attacher;
    {
        LoggingSetup first;
        auto backend = boost::make_shared<HookBackend>();
        backend->onDestroy = [&] {
            // Read before the thread starts; taken later, it could already include the change
            // being waited for.
            const auto before = bw::log::gate::generation();
            // The thread cannot be joined in here: its attach waits for the core, which is busy
            // with the removal that called this hook, so both would wait for ever.
            attacher = std::thread([&] { other.attachSink(bw::test::sinkOf(late)); });
            // The attach has reached the gate; it waits for the core until the removal is over.
            EXPECT_TRUE(bw::test::waitFor([&] { return bw::log::gate::generation() != before; }));
        };
        // When this block ends, the local references are gone and the core holds the last one. The
        // backend is thus destroyed while `second` is being constructed.
        first.addSink(boost::make_shared<logging::sinks::synchronous_sink<HookBackend>>(backend));
    }
    LoggingSetup second;
    attacher.join();
    // With "bm" excluded here, only `late` can take the next record.
    second.excludeChannel("bm").addSink(bw::test::sinkOf(files));
    LOG(info) << "for the sink attached meanwhile";
    EXPECT_NE(late.text().find("for the sink attached meanwhile"), std::string::npos) << late.text();
    EXPECT_EQ(files.text(), "");
}

TEST(LogStatement, TwoThreadsGiveWholeLines) {
    const auto path = bw::test::makeTempDir("threads") / "log.txt";
    {
        boost::shared_ptr<std::ostream> file = boost::make_shared<std::ofstream>(path);
        auto backend = boost::make_shared<logging::sinks::text_ostream_backend>(logging::keywords::auto_newline_mode =
                                                                                    logging::sinks::insert_if_missing);
        backend->add_stream(file);
        auto sink = boost::make_shared<logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>>(backend);
        LoggingSetup setup;
        setup.addSink(sink);

        constexpr int kLines = 2000;
        auto writer = [](char tag) {
            const std::string body(200, tag);
            // A line holds the tag, its number, a space and 200 copies of the tag, long enough for
            // interleaved writes to show in the body.
            for (int i = 0; i < kLines; ++i) LOG(info) << tag << i << ' ' << body;
        };
        std::thread a(writer, 'a'), b(writer, 'b');
        a.join();
        b.join();
        sink->flush();
        // Drops the core's reference to the sink, so the stream is closed when the local ones go
        // at the end of this block, before the file is read.
        logging::core::get()->remove_all_sinks();
    }
    std::ifstream in(path);
    const std::string head = "[T] [" + exeName() + ": 0x";
    std::map<char, std::set<int>> seen;
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        // [T] [name: 0x12345678] <info    >  a17 aaaa…  [bm] ('operator()', LoggingTest.cpp:N)
        const std::string rest = withoutTime(line);
        ASSERT_EQ(rest.rfind(head, 0), 0u) << line;
        // Eight hexadecimal digits lie between the "0x" that ends `head` and this bracket, hence
        // the offset of 8 checked next.
        const size_t sev = rest.find("] <info    >  ", head.size());
        ASSERT_EQ(sev, head.size() + 8) << line;
        // The text searched for is 14 characters long, so this is the position of the tag.
        const size_t msg = sev + 14;
        const char tag = rest[msg];
        ASSERT_TRUE(tag == 'a' || tag == 'b') << line;
        const size_t space = rest.find(' ', msg);
        ASSERT_NE(space, std::string::npos) << line;
        const std::string tail = "  [bm] ('operator()', LoggingTest.cpp:";
        ASSERT_EQ(rest.substr(space + 1, 200), std::string(200, tag)) << line;
        ASSERT_EQ(rest.substr(space + 201, tail.size()), tail) << line;
        ASSERT_EQ(rest.back(), ')') << line;
        // For "a17 aaaa" the tag is at `msg` and the space three further on, so the two characters
        // in between give 17.
        seen[tag].insert(std::stoi(rest.substr(msg + 1, space - msg - 1)));
    }
    EXPECT_EQ(count, 4000);
    // With 4000 lines in all, 2000 different numbers for each tag leave no room for a lost or
    // repeated line.
    EXPECT_EQ(seen['a'].size(), 2000u);
    EXPECT_EQ(seen['b'].size(), 2000u);
}

TEST(LogStatement, ThreadIdIsTheKernelThreadId) {
    LogCapture sink{kDetached};
    LoggingSetup setup;
    setup.addSink(bw::test::sinkOf(sink));
    // Written by the worker and read only after the join, so it needs no lock.
    pid_t workerTid = 0;
    std::thread worker([&] {
        workerTid = ::gettid();
        LOG(info) << "from worker";
    });
    worker.join();
    LOG(info) << "from main";
    const auto lines = sink.textLines();
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_NE(workerTid, ::gettid());
    EXPECT_NE(lines[0].find("[" + exeName() + ": " + hexTid(workerTid) + "] "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[" + exeName() + ": " + hexTid(::gettid()) + "] "), std::string::npos) << lines[1];
    EXPECT_EQ(bw::log::currentThreadId(), static_cast<bw::log::ThreadId>(::gettid()));
}

BM_TEST_CHILD(forked_thread_id) {
    // A forked child must not print its parent's thread id.
    LogCapture sink{kDetached};
    LoggingSetup setup;
    setup.addSink(bw::test::sinkOf(sink));
    // Logging before the fork gives any thread id remembered by the process the chance to be the
    // parent's when its memory is copied.
    LOG(info) << "parent";
    const pid_t child = ::fork();
    if (child == 0) {
        LOG(info) << "child";
        // The child has its own copy of the sink's memory, so it sees the parent's record first
        // and its own second.
        const auto lines = sink.textLines();
        const bool ok = lines.size() == 2 && lines[1].find(hexTid(::gettid())) != std::string::npos;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child's verdict is passed on: 0 for the right id, 1 for a wrong one, and 2 if it did not
    // exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST(LogStatement, ThreadIdIsRefreshedAfterFork) {
    // The forking runs in a program started for the purpose, and only its exit code comes back.
    EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("forked_thread_id")), 0);
}

TEST(LogStatement, LineFormsThroughTheStatement) {
    LogCapture sink{kDetached};
    LoggingSetup setup;
    setup.addSink(bw::test::sinkOf(sink));
    const std::string head = "[T] [" + exeName() + ": " + hexTid(::gettid()) + "] ";

    // `__LINE__ + 1` names the statement directly below, so nothing may be put between the two
    // lines, not even a comment. The same holds for each later assignment to `line`.
    int line = __LINE__ + 1;
    LOG(info) << "Example message";
    std::vector<std::string> expected{
        head + "<info    >  Example message  [bm] ('TestBody', LoggingTest.cpp:" + std::to_string(line) + ")"};

    line = __LINE__ + 1;
    LOG_TO(Logger().withContext("T1"), warning) << "In context";
    expected.push_back(
        head + "<warning > ||T1||  In context  [bm] ('TestBody', LoggingTest.cpp:" + std::to_string(line) + ")");

    {
        // Both scopes stay open until the block ends, so the record lists them from the outside
        // in, as install->step 2.
        LOG_SCOPE("install");
        LOG_SCOPE(std::string("step ") + "2");
        line = __LINE__ + 1;
        LOG_PAYLOAD(critical, "{\n  \"a\": 1\n}") << "With payload";
        expected.push_back(head +
                           "<critical>  With payload  [bm] ('TestBody', LoggingTest.cpp:" + std::to_string(line) +
                           ")\n\t(install->step 2)\n// {{{ payload\n{\n  \"a\": 1\n}\n// payload }}}");
    }
    line = __LINE__ + 1;
    LOG(debug) << "Scopes closed";
    expected.push_back(head + "<debug   >  Scopes closed  [bm] ('TestBody', LoggingTest.cpp:" + std::to_string(line) +
                       ")");

    // The roller form leaves out the context and the payload, so neither "c" nor "ignored" may
    // appear.
    LOG_TO_PAYLOAD(Logger::channel("jsonroller").withContext("c").asRoller(), info, "ignored") << "{\"usage\":1}";
    expected.push_back("[T]  {\"usage\":1} ");

    const std::string text = sink.text();
    std::vector<std::string> entries;
    // Entries start with "[" at the start of a line.
    for (size_t pos = 0; pos < text.size();) {
        // Payload and scope lines stay with their entry, since none of those logged here begins
        // with a bracket. The line break found is counted to the entry before it and removed
        // below.
        size_t next = text.find("\n[", pos);
        const size_t end = next == std::string::npos ? text.size() : next + 1;
        std::string entry = text.substr(pos, end - pos);
        ASSERT_EQ(entry.back(), '\n');
        entry.pop_back();
        entries.push_back(withoutTime(entry));
        pos = end;
    }
    // Comparing whole lists also catches an extra, missing or misplaced entry.
    EXPECT_EQ(entries, expected);
}

namespace {

// Logs one record now and returns its time stamp text and the local time around it.
struct Stamp {
    std::string text;
    std::time_t before, after;
};
Stamp logOneRecord(LogCapture& sink) {
    Stamp s;
    // Reading the clock on both sides brackets the record: if the two agree, the stamp must lie in
    // that same second.
    s.before = std::time(nullptr);
    LOG(info) << "stamp";
    s.after = std::time(nullptr);
    const auto lines = sink.textLines();
    // Skips the opening bracket and takes the 26 characters of the stamp from the newest line.
    s.text = lines.back().substr(1, 26);
    return s;
}
// Gives the time down to the second in the zone currently set, the same form as the first 19
// characters of a record's stamp.
std::string localText(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

TEST(LogStatement, TimeStampIsLocalTime) {
    LogCapture sink{kDetached};
    LoggingSetup setup;
    setup.addSink(bw::test::sinkOf(sink));
    // In POSIX zone strings the sign is reversed: "<+0530>-5:30" is five and a half hours ahead of
    // UTC. The half hours would expose an offset rounded to whole hours, and having both signs one
    // applied the wrong way round.
    for (const char* tz : {"UTC0", "<+0530>-5:30", "<-0930>9:30"}) {
        SCOPED_TRACE(tz);
        ::setenv("TZ", tz, 1);
        ::tzset();
        for (int attempt = 0; attempt < 5; ++attempt) {
            const Stamp s = logOneRecord(sink);
            if (s.before != s.after) continue;  // a second boundary passed: try again
            EXPECT_EQ(s.text.substr(0, 19), localText(s.before)) << s.text;
            EXPECT_TRUE(isTimeStampText(s.text)) << s.text;
            break;
        }
    }
}

namespace {

// Fails on every record, as a file sink does on a full disk.
struct ThrowingBackend : logging::sinks::basic_formatted_sink_backend<char> {
    void consume(const logging::record_view&, const std::string&) {
        throw std::runtime_error("No space left on device");
    }
};
using ThrowingSink = logging::sinks::synchronous_sink<ThrowingBackend>;

}  // namespace

TEST(LogStatement, ThrowingSinkIsReportedAndTheRecordDropped) {
    StderrCapture err;
    LoggingSetup setup;
    setup.addConsoleSink().addSink(boost::make_shared<ThrowingSink>());
    // Also a sink attached straight to the core, without its own handler.
    setup.attachSink(boost::make_shared<ThrowingSink>());

    // The failure must stay inside the statement, and the second one shows that logging goes on
    // after it.
    EXPECT_NO_THROW({ LOG(error) << "disk is full"; });
    EXPECT_NO_THROW({ LOG(info) << "still running"; });
    // Taken once both statements have run, since reading ends the capture.
    const std::string errText = err.text();
    EXPECT_NE(errText.find("No space left on device"), std::string::npos) << errText;
    EXPECT_NE(errText.find("the record was dropped"), std::string::npos) << errText;
}

TEST(LogStatement, ThrowingSinkLeavesTheOtherSinksTheirRecords) {
    StderrCapture err;
    LoggingSetup setup;
    // Here the throwing sink goes in ahead of the console, the reverse of the test above; its
    // failure must not keep the record from the other sink.
    setup.addSink(boost::make_shared<ThrowingSink>()).addConsoleSink();
    LOG(error) << "disk is full";
    // The console's record and the other sink's failure, both on standard error.
    const std::string errText = err.text();
    EXPECT_NE(errText.find("disk is full"), std::string::npos) << errText;
    EXPECT_NE(errText.find("No space left on device"), std::string::npos) << errText;
}

TEST(Severity, Texts) {
    const char* expected[] = {"trace", "debug", "info", "warning", "error", "critical"};
    // Fixes the numeric order too, 0 for trace up to 5 for critical, on which comparisons such as
    // "error or higher" rely.
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(bw::log::severityText(static_cast<bw::log::Severity>(i)), expected[i]);
}

TEST(SourceFileName, LastComponent) {
    EXPECT_EQ(bw::log::sourceFileName("/home/dev/src/libs/bmcore/zep/ZEP.cpp"), "ZEP.cpp");
    EXPECT_EQ(bw::log::sourceFileName("Example.cpp"), "Example.cpp");
    // Bytes beyond ASCII must come through unchanged.
    EXPECT_EQ(bw::log::sourceFileName("dir/caf\xc3\xa9.cpp"), "caf\xc3\xa9.cpp");
}
