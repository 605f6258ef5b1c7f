#include "bmcore/logging/LoggingSetup.h"

#include <unistd.h>

#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "bmcore/logging/Attributes.h"
#include "bmcore/logging/Formatter.h"
#include "bmcore/logging/Gate.h"
#include "common/FileIo.h"

namespace bw::bm::loggingutils {

namespace {

namespace attr = bw::log::attr;
namespace logging = boost::log;

std::string processName() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.filename().string();
}

// The terminal is shared with the run's other programs: a record and its line break go out in one
// write, so that no other program's line lands inside it. A terminal that cannot be written loses
// the record, as a failed stream did.
class TerminalBackend : public logging::sinks::basic_formatted_sink_backend<char> {
public:
    void consume(const logging::record_view&, const string_type& message) {
        std::string_view line(message);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        utils::writeLine(STDERR_FILENO, line);
    }
};

// Accepts a record when both the severity and the channel pass; lists are copied when made.
struct ChannelFilter {
    std::vector<std::string> included;
    std::vector<std::string> excluded;
    bw::log::Severity minSeverity;

    bool operator()(const logging::attribute_value_set& values) const {
        if (auto sev = logging::extract<bw::log::Severity>(attr::severity(), values)) {
            if (static_cast<int>(*sev) < static_cast<int>(minSeverity)) return false;
        }
        auto channel = logging::extract<std::string>(attr::channel(), values);
        if (!channel) return true;
        for (const auto& c : included)
            if (*channel == c) return true;
        if (!included.empty()) return false;
        for (const auto& c : excluded)
            if (*channel == c) return false;
        return true;
    }
};

}  // namespace

void reportSinkFailure() noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            utils::writeLine(STDERR_FILENO, std::string("Logging failed, the record was dropped: ") + e.what());
        } catch (...) {
            utils::writeLine(STDERR_FILENO, "Logging failed with an unknown error, the record was dropped.");
        }
    } catch (...) {
        // Nowhere left to say it.
    }
}

LoggingSetup::LoggingSetup() {
    // The gate forgets first: a sink another thread attaches meanwhile stays known to it (a rule
    // for a sink that is then removed only makes the gate refuse less).
    bw::log::gate::reset();
    logging::core::get()->remove_all_sinks();
    setupCore();
}

LoggingSetup::LoggingSetup(KeepSinks) { setupCore(); }

LoggingSetup::~LoggingSetup() = default;

void LoggingSetup::setupCore() {
    auto core = logging::core::get();
    core->set_logging_enabled(true);
    // add_global_attribute keeps an attribute that is already there.
    core->add_global_attribute(attr::lineId(), logging::attributes::counter<unsigned int>(1));
    core->add_global_attribute(attr::timeStamp(), logging::attributes::local_clock());
    core->add_global_attribute(attr::processId(), logging::attributes::current_process_id());
    core->add_global_attribute(attr::threadId(), bw::log::makeThreadIdAttribute());
    static const std::string name = processName();
    core->add_global_attribute(attr::processName(), logging::attributes::constant<std::string>(name));
    core->add_global_attribute(attr::scope(), bw::log::makeScopeAttribute());
    core->set_exception_handler(&reportSinkFailure);
}

LoggingSetup& LoggingSetup::excludeChannel(const std::string& channel) {
    excluded_.push_back(channel);
    return *this;
}

LoggingSetup& LoggingSetup::includeChannel(const std::string& channel) {
    included_.push_back(channel);
    return *this;
}

boost::log::filter LoggingSetup::makeFilter() const {
    return boost::log::filter(ChannelFilter{included_, excluded_, minSeverity_});
}

LoggingSetup& LoggingSetup::addConsoleSink() { return attachConsoleSink(std::nullopt); }

LoggingSetup& LoggingSetup::addConsoleSink(bw::log::Severity minimum) { return attachConsoleSink(minimum); }

LoggingSetup& LoggingSetup::attachConsoleSink(std::optional<bw::log::Severity> minimum) {
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<TerminalBackend>>();
    sink->set_formatter(makeFormatter());
    bw::log::gate::SinkRule rule;
    rule.sink = sink.get();
    if (minimum) {
        // Every channel, from the terminal's level up.
        sink->set_filter(boost::log::filter(ChannelFilter{{}, {}, *minimum}));
        rule.minSeverity = *minimum;
    } else {
        rule.acceptsAll = true;
    }
    // A failing sink must not keep the record from the other sinks.
    sink->set_exception_handler(&reportSinkFailure);
    // Known to the gate before the core can route records to it.
    bw::log::gate::addRule(std::move(rule));
    logging::core::get()->add_sink(sink);
    return *this;
}

LoggingSetup& LoggingSetup::setMinimumSeverity(bw::log::Severity minimum) {
    minSeverity_ = minimum;
    return *this;
}

LoggingSetup& LoggingSetup::addSink(boost::shared_ptr<FormattingSink> sink) {
    sink->set_formatter(makeFormatter());
    sink->set_filter(makeFilter());
    sink->set_exception_handler(&reportSinkFailure);
    auto core = logging::core::get();
    if (sink_) {
        core->remove_sink(sink_);
        bw::log::gate::removeRule(sink_.get());
    }
    sink_ = sink;
    bw::log::gate::SinkRule rule;
    rule.sink = sink.get();
    rule.included = included_;
    rule.excluded = excluded_;
    rule.minSeverity = minSeverity_;
    // Known to the gate before the core can route records to it.
    bw::log::gate::addRule(std::move(rule));
    core->add_sink(sink);
    return *this;
}

LoggingSetup& LoggingSetup::attachSink(boost::shared_ptr<boost::log::sinks::sink> sink) {
    bw::log::gate::SinkRule rule;
    rule.sink = sink.get();
    rule.known = false;
    bw::log::gate::addRule(std::move(rule));
    logging::core::get()->add_sink(sink);
    return *this;
}

void LoggingSetup::detachSink(const boost::shared_ptr<boost::log::sinks::sink>& sink) {
    logging::core::get()->remove_sink(sink);
    bw::log::gate::removeRule(sink.get());
}

}  // namespace bw::bm::loggingutils
