/*
 * Collects Boost.Log records in memory so that a test can query them. The backend stores each
 * record twice under one mutex, as a severity-and-message entry and as formatted text. The readers
 * lock the same mutex and return copies, so a test may read while other threads log. Searches work
 * on the entries, take() on the formatted text.
 */
#include "support/LogCapture.h"

#include "bmcore/logging/Attributes.h"
#include "bmcore/logging/Formatter.h"
#include "bmcore/logging/Log.h"
#include "bmcore/logging/LoggingSetup.h"
#include "support/LogCaptureSink.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include <mutex>
#include <sstream>

namespace bw::test {

namespace {

namespace sinks = boost::log::sinks;

// The frontend serialises consume() calls, but readers bypass it, hence the backend's own mutex.
class Backend : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& rec, const std::string& formatted) {
        std::string line;
        // A record without a severity is kept as its bare message.
        if (auto sev = boost::log::extract<bw::log::Severity>(bw::log::attr::severity(), rec))
            line = std::string(bw::log::severityText(*sev)) + " ";
        if (auto msg = rec[boost::log::expressions::smessage]) line += *msg;
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        text += formatted;
        // Added only when missing, so that consecutive records never run together in `text`.
        if (formatted.empty() || formatted.back() != '\n') text += '\n';
    }
    std::mutex mutex;  // guards the members below: records may come from any thread
    std::vector<std::string> lines;
    std::string text;
    std::size_t taken = 0;  // length of `text` already returned by take()
};

using Sink = sinks::synchronous_sink<Backend>;

}  // namespace

struct LogCapture::Impl {
    boost::shared_ptr<Backend> backend = boost::make_shared<Backend>();
    // Initialised from `backend`, which must therefore stay declared before it.
    boost::shared_ptr<bw::bm::loggingutils::FormattingSink> sink = boost::make_shared<Sink>(backend);
    bool attached = false;
};

LogCapture::LogCapture(Attach attach) : impl_(std::make_unique<Impl>()) {
    // With byTheTest the sink gets no formatter here, and whoever attaches it must also detach it.
    if (attach == Attach::now) {
        impl_->sink->set_formatter(bw::bm::loggingutils::makeFormatter());
        bw::bm::loggingutils::LoggingSetup setup(bw::bm::loggingutils::LoggingSetup::keepSinks);
        setup.attachSink(impl_->sink);
        impl_->attached = true;
    }
}

LogCapture::~LogCapture() {
    if (impl_->attached) bw::bm::loggingutils::LoggingSetup::detachSink(impl_->sink);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(impl_->backend->mutex);
    return impl_->backend->lines;
}

bool LogCapture::contains(const std::string& text) const {
    // Searches a copy, so the mutex is not held during the search.
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::size_t LogCapture::count(const std::string& text) const {
    std::size_t n = 0;
    // Counts records, not occurrences: a record with `text` in it twice adds one.
    for (const auto& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

std::size_t LogCapture::firstIndexOf(const std::string& text) const {
    const auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].find(text) != std::string::npos) return i;
    return all.size();
}

std::string LogCapture::text() const {
    std::lock_guard lock(impl_->backend->mutex);
    return impl_->backend->text;
}

std::vector<std::string> LogCapture::textLines() const {
    std::vector<std::string> result;
    std::istringstream in(text());
    // A record whose formatted text has inner newlines gives several entries, so indexes may
    // differ from those of lines().
    for (std::string l; std::getline(in, l);) result.push_back(l);
    return result;
}

std::string LogCapture::take() {
    std::lock_guard lock(impl_->backend->mutex);
    auto& b = *impl_->backend;
    // With 10 characters stored and `taken` at 6, this returns the last 4 and moves the mark to
    // 10. `text` only grows, so the mark cannot pass its end.
    std::string fresh = b.text.substr(b.taken);
    b.taken = b.text.size();
    return fresh;
}

struct LogCaptureSinkAccess {
    static const boost::shared_ptr<bw::bm::loggingutils::FormattingSink>& of(const LogCapture& capture) {
        return capture.impl_->sink;
    }
};

const boost::shared_ptr<bw::bm::loggingutils::FormattingSink>& sinkOf(const LogCapture& capture) {
    return LogCaptureSinkAccess::of(capture);
}

}  // namespace bw::test
