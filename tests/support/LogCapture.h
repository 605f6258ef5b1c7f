#pragma once
// Collects the log records of the running test, "<severity> <message>" each, so that tests can
// check what the journal reported. Boost.Log stays in the .cpp.
#include <memory>
#include <string>
#include <vector>

namespace bw::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // True when a record's line contains `text`.
    bool contains(const std::string& text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bw::test
