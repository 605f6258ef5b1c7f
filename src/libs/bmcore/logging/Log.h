#pragma once
// The logging statement. Small on purpose: Boost.Log stays out of this header so that every
// file can log without paying for it.
//
//   LOG(info) << "[zep] Installed " << name << ".";
//   LOG_SEV(severityValue) << "...";
//
// Through a logger copy that carries a channel, a "Context" label or the usage-record mark:
//   auto log = bw::log::Logger().withContext("T1");
//   LOG_TO(log, info) << "...";
//   LOG_PAYLOAD(debug, bodyText) << "Request body follows.";  // block of text below the line
//   LOG_SCOPE("install");                                      // named scope until end of block
//   bw::log::ThreadContext context("T1");                       // this thread's records, until end of block
//
// The operands (and a payload) are evaluated only when a sink accepts the record.
#include <exception>
#include <memory>
#include <ostream>
#include <string>

namespace bw::log {

enum class Severity : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, critical = 5 };

// "trace", "debug", "info", "warning", "error", "critical".
const char* severityText(Severity s) noexcept;

// Hands every buffered record to its sinks and flushes them (before the process ends on purpose).
void flushLogs() noexcept;

// File-name part of a source path, as UTF-8.
std::string sourceFileName(const char* sourcePath);

// A handle on a logger: the process-wide one (channel "bm") or a copy of it with another channel,
// a constant "Context" attribute, or the "Roller" mark of usage records. Copies share one logger;
// any thread may use it.
class Logger {
public:
    struct Impl;

    // The process-wide logger.
    Logger();
    // A new logger on `channel`.
    static Logger channel(const std::string& channel);
    // A copy of this logger whose records carry "Context" = `context`.
    Logger withContext(const std::string& context) const;
    // A copy whose records carry "Roller" (the usage-record line form).
    Logger asRoller() const;

    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

private:
    explicit Logger(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Attaches "Context" = `context` to every record the calling thread writes, through any logger,
// for the object's lifetime; the one it replaces comes back when it goes. A logger's own context
// (withContext) wins over it. Objects on one thread must end in reverse order (automatic for locals).
class ThreadContext {
public:
    explicit ThreadContext(const std::string& context);
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
    ~ThreadContext();

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// Opens a named scope on the calling thread for the object's lifetime; records made meanwhile
// list it in "Scope". Scopes must close in reverse order of opening (automatic for locals).
class NamedScope {
public:
    explicit NamedScope(std::string name);
    NamedScope(const NamedScope&) = delete;
    NamedScope& operator=(const NamedScope&) = delete;
    ~NamedScope();
};

namespace detail {

struct RecordImpl;

// One record being built by a logging statement; pushed to the sinks when it goes out of scope,
// dropped when an exception escaped while its operands were streamed.
class RecordPump {
public:
    // Opens a record on the process-wide logger; `accepted()` is false when no sink wants it.
    explicit RecordPump(Severity s);
    RecordPump(const Logger& logger, Severity s);
    RecordPump(const RecordPump&) = delete;
    RecordPump& operator=(const RecordPump&) = delete;
    ~RecordPump();  // never throws: sink failures are handled on the logging core

    bool accepted() const noexcept { return impl_ != nullptr; }
    // Attaches "Payload".
    RecordPump& payload(const std::string& text);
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

#define LOG_SEV(sev)                                                                                     \
    for (::bw::log::detail::RecordPump bm_log_pump_{(sev)}; bm_log_pump_.pending(); bm_log_pump_.done()) \
    bm_log_pump_.stream(__LINE__, __FILE__, __func__)

#define LOG(sev) LOG_SEV(::bw::log::Severity::sev)

#define LOG_SEV_TO(logger, sev)                                                                                    \
    for (::bw::log::detail::RecordPump bm_log_pump_{(logger), (sev)}; bm_log_pump_.pending(); bm_log_pump_.done()) \
    bm_log_pump_.stream(__LINE__, __FILE__, __func__)

#define LOG_TO(logger, sev) LOG_SEV_TO(logger, ::bw::log::Severity::sev)

#define LOG_PAYLOAD(sev, payloadText)                                                                  \
    for (::bw::log::detail::RecordPump bm_log_pump_{::bw::log::Severity::sev}; bm_log_pump_.pending(); \
         bm_log_pump_.done())                                                                          \
    bm_log_pump_.payload(payloadText).stream(__LINE__, __FILE__, __func__)

#define LOG_TO_PAYLOAD(logger, sev, payloadText)                                                                 \
    for (::bw::log::detail::RecordPump bm_log_pump_{(logger), ::bw::log::Severity::sev}; bm_log_pump_.pending(); \
         bm_log_pump_.done())                                                                                    \
    bm_log_pump_.payload(payloadText).stream(__LINE__, __FILE__, __func__)

#define BM_LOG_CONCAT2(a, b) a##b
#define BM_LOG_CONCAT(a, b) BM_LOG_CONCAT2(a, b)
#define LOG_SCOPE(name) \
    ::bw::log::NamedScope BM_LOG_CONCAT(bm_log_scope_, __LINE__) { (name) }
