#pragma once
// The one log capture of the tests: a sink that keeps every record it takes, both as
// "<severity> <message>" and as the line the project's formatter makes of it (the line a log file
// or the console shows). By default it attaches itself through LoggingSetup::attachSink, beside the
// sinks already there, and detaches when it goes; tests of LoggingSetup itself can ask for a
// detached capture and hand its sink (support/LogCaptureSink.h) to the set-up under test.
// Boost.Log's sink headers stay out of here: most tests include this header and need none of them.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace bw::test {

struct LogCaptureSinkAccess;

class LogCapture {
public:
    enum class Attach { now, byTheTest };
    explicit LogCapture(Attach attach = Attach::now);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each record as "<severity> <message>".
    std::vector<std::string> lines() const;
    // True when a record's "<severity> <message>" contains `text`.
    bool contains(const std::string& text) const;
    // How many records contain `text`.
    std::size_t count(const std::string& text) const;
    // The index in lines() of the first record containing `text`, or the number of records.
    std::size_t firstIndexOf(const std::string& text) const;

    // The formatted lines, each ending in a newline, as one text.
    std::string text() const;
    std::vector<std::string> textLines() const;
    // The formatted text taken since the last take(), which it forgets.
    std::string take();

private:
    friend struct LogCaptureSinkAccess;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bw::test
