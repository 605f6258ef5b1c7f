#include "support/LogCapture.h"

#include "bmcore/logging/Attributes.h"
#include "bmcore/logging/Log.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include <mutex>

namespace bw::test {

namespace {

class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& rec)
    {
        std::string line;
        if (auto sev = boost::log::extract<bw::log::Severity>(bw::log::attr::severity(), rec))
            line = std::string(bw::log::severityText(*sev)) + " ";
        if (auto msg = rec[boost::log::expressions::smessage])
            line += *msg;
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::mutex mutex;  // guards lines: records may come from any thread
    std::vector<std::string> lines;
};

using Sink = boost::log::sinks::synchronous_sink<Backend>;

}  // namespace

struct LogCapture::Impl {
    boost::shared_ptr<Backend> backend = boost::make_shared<Backend>();
    boost::shared_ptr<Sink> sink = boost::make_shared<Sink>(backend);
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>())
{
    boost::log::core::get()->add_sink(impl_->sink);
}

LogCapture::~LogCapture() { boost::log::core::get()->remove_sink(impl_->sink); }

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard lock(impl_->backend->mutex);
    return impl_->backend->lines;
}

bool LogCapture::contains(const std::string& text) const
{
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace bw::test
