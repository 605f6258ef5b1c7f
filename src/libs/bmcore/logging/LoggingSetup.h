#pragma once
// Prepares the logging core: global attributes, the channel filter and the sinks. Built, configured
// and dropped during start-up; what it attached stays for the life of the process.
//
// Attach and remove sinks only through this class (addConsoleSink, addSink, attachSink,
// detachSink), never on the core directly, and leave a sink's filter as it was given: the logging
// statement relies on knowing the attached filters to refuse unwanted records cheaply.
#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/filter.hpp>
#include <boost/log/sinks/basic_sink_frontend.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/shared_ptr.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bmcore/logging/Log.h"

namespace bw::bm::loggingutils {

using FormattingSink = boost::log::sinks::basic_formatting_sink_frontend<char>;

class LoggingSetup {
public:
    // Removes every sink from the core, then runs setupCore().
    LoggingSetup();
    // Runs only setupCore(): the sinks of the process stay attached (the usage-record roller adds
    // its own sink beside them).
    struct KeepSinks {};
    static constexpr KeepSinks keepSinks{};
    explicit LoggingSetup(KeepSinks);
    LoggingSetup(const LoggingSetup&) = delete;
    LoggingSetup& operator=(const LoggingSetup&) = delete;
    ~LoggingSetup();

    // Enables the core, adds the global attributes that are missing ("LineID", "TimeStamp",
    // "ProcessID", "ThreadID", "ProcessName", "Scope") and the core's exception handler, which
    // reports a failing sink on standard error and drops the record.
    static void setupCore();

    // Both rebuild the filter; sinks added before keep the filter they were given.
    LoggingSetup& excludeChannel(const std::string& channel);
    LoggingSetup& includeChannel(const std::string& channel);

    // Standard error, every record of every channel, flushed after each record.
    LoggingSetup& addConsoleSink();
    // The same for the records of at least `minimum` (the terminal's level).
    LoggingSetup& addConsoleSink(bw::log::Severity minimum);

    // The least severity of the sinks added by addSink from now on (trace at first).
    LoggingSetup& setMinimumSeverity(bw::log::Severity minimum);

    // Gives the sink a formatter and the current filter, replaces the sink this set-up attached
    // before, and attaches it.
    LoggingSetup& addSink(boost::shared_ptr<FormattingSink> sink);

    // Attaches a sink as it is (its own filter and formatter). Sinks are attached only through
    // this class: the logging statement skips a record outright when every sink attached here
    // refuses it.
    LoggingSetup& attachSink(boost::shared_ptr<boost::log::sinks::sink> sink);
    // Removes a sink attached by this or another set-up.
    static void detachSink(const boost::shared_ptr<boost::log::sinks::sink>& sink);

    // The filter from the current lists.
    boost::log::filter makeFilter() const;

    // The sink attached by addSink (empty before).
    const boost::shared_ptr<FormattingSink>& sink() const noexcept { return sink_; }

    const std::vector<std::string>& excludedChannels() const noexcept { return excluded_; }
    const std::vector<std::string>& includedChannels() const noexcept { return included_; }

private:
    LoggingSetup& attachConsoleSink(std::optional<bw::log::Severity> minimum);

    std::vector<std::string> excluded_;
    std::vector<std::string> included_;
    bw::log::Severity minSeverity_ = bw::log::Severity::trace;
    boost::shared_ptr<FormattingSink> sink_;
};

// Reports an exception escaping a sink on standard error; for use as a sink's or the core's
// exception handler (call inside a catch block).
void reportSinkFailure() noexcept;

}  // namespace bw::bm::loggingutils
