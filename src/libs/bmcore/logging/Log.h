#pragma once
// The logging statement. Small on purpose: Boost.Log stays out of this header so that every
// file can log without paying for it.
//
//   LOG(info) << "[zep] Installed " << name << ".";
//   LOG_SEV(severityValue) << "...";
//
// The operands are evaluated only when a sink accepts the record.
#include <exception>
#include <memory>
#include <sstream>
#include <string>

namespace bw::log {

enum class Severity : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, critical = 5 };

// "trace", "debug", "info", "warning", "error", "critical".
const char* severityText(Severity s) noexcept;

// File-name part of a source path, as UTF-8.
std::string sourceFileName(const char* sourcePath);

namespace detail {

struct RecordImpl;

// One record being built by a logging statement; pushed to the sinks when it goes out of scope,
// dropped when an exception escaped while its operands were streamed.
class RecordPump {
public:
    // Opens a record on the process-wide logger; `accepted()` is false when no sink wants it.
    explicit RecordPump(Severity s);
    RecordPump(const RecordPump&) = delete;
    RecordPump& operator=(const RecordPump&) = delete;
    ~RecordPump();  // never throws: sink failures are handled on the logging core

    bool accepted() const noexcept { return impl_ != nullptr; }
    // Attaches "SourceLine", "SourceFile" and "FunctionName"; returns the message stream.
    std::ostream& stream(int line, const char* file, const char* function);
    // Ends the statement's for-loop after one pass.
    void done() noexcept { done_ = true; }
    bool pending() const noexcept { return !done_ && accepted(); }

private:
    std::unique_ptr<RecordImpl> impl_;
    int uncaught_ = std::uncaught_exceptions();
    bool done_ = false;
};

}  // namespace detail
}  // namespace bw::log

#define LOG_SEV(sev)                                                                        \
    for (::bw::log::detail::RecordPump bm_log_pump_{(sev)}; bm_log_pump_.pending();         \
         bm_log_pump_.done())                                                               \
    bm_log_pump_.stream(__LINE__, __FILE__, __func__)

#define LOG(sev) LOG_SEV(::bw::log::Severity::sev)
