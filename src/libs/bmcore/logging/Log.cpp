#include "bmcore/logging/Log.h"

#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <cstdio>
#include <filesystem>

#include "bmcore/logging/Attributes.h"
#include "bmcore/logging/GlobalLogger.h"
#include "bmcore/logging/LoggingSetup.h"

namespace bw::log {

namespace {
constexpr const char* kSeverityTexts[] = {"trace", "debug", "info", "warning", "error", "critical"};
}

const char* severityText(Severity s) noexcept {
    const auto i = static_cast<int>(s);
    return (i >= 0 && i < 6) ? kSeverityTexts[i] : "";
}

std::string sourceFileName(const char* sourcePath) {
    if (!sourcePath) return {};
    return std::filesystem::path(sourcePath).filename().string();
}

struct Logger::Impl {
    explicit Impl(bw::bm::BmLogger* shared) : logger(shared) {}
    explicit Impl(bw::bm::BmLogger&& own)
        : owned(std::make_unique<bw::bm::BmLogger>(std::move(own))), logger(owned.get()) {}
    std::unique_ptr<bw::bm::BmLogger> owned;  // empty for the process-wide logger
    bw::bm::BmLogger* logger;                 // thread-safe (the _mt logger locks itself)
    bool roller = false;
};

Logger::Logger()
    : impl_([] {
          static const auto global =
              std::make_shared<Impl>(&bw::bm::global_brindlemanager_logger::get());
          return global;
      }()) {}

Logger::Logger(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Logger Logger::channel(const std::string& channel) {
    return Logger(std::make_shared<Impl>(
        bw::bm::BmLogger(boost::log::keywords::channel = channel)));
}

Logger Logger::withContext(const std::string& context) const {
    bw::bm::BmLogger copy(*impl_->logger);
    copy.add_attribute(attr::context(), boost::log::attributes::constant<std::string>(context));
    auto impl = std::make_shared<Impl>(std::move(copy));
    impl->roller = impl_->roller;
    return Logger(std::move(impl));
}

Logger Logger::asRoller() const {
    auto impl = std::make_shared<Impl>(bw::bm::BmLogger(*impl_->logger));
    impl->roller = true;
    return Logger(std::move(impl));
}

namespace detail {

struct RecordImpl {
    RecordImpl(std::shared_ptr<Logger::Impl> l, boost::log::record&& r)
        : owner(std::move(l)), rec(std::move(r)), strm(rec) {}
    std::shared_ptr<Logger::Impl> owner;  // keeps a temporary logger copy alive until the push
    boost::log::record rec;
    boost::log::record_ostream strm;  // writes into rec's "Message"
};

namespace {
template <typename T>
void addRecordAttribute(boost::log::record& rec, const boost::log::attribute_name& name, T value) {
    rec.attribute_values().insert(name, boost::log::attributes::make_attribute_value(std::move(value)));
}

std::unique_ptr<RecordImpl> openRecord(const Logger& logger, Severity s) noexcept {
    try {
        const auto& impl = logger.impl();
        boost::log::record rec = impl->logger->open_record(boost::log::keywords::severity = s);
        if (!rec) return nullptr;
        if (impl->roller) addRecordAttribute(rec, attr::roller(), true);
        return std::make_unique<RecordImpl>(impl, std::move(rec));
    } catch (...) {
        bw::bm::loggingutils::reportSinkFailure();
        return nullptr;
    }
}
}  // namespace

RecordPump::RecordPump(Severity s) : RecordPump(Logger(), s) {}

RecordPump::RecordPump(const Logger& logger, Severity s) : impl_(openRecord(logger, s)) {}

RecordPump::~RecordPump() {
    if (!impl_) return;
    if (std::uncaught_exceptions() > uncaught_) return;  // an operand threw: drop the record
    try {
        impl_->strm.flush();
        impl_->strm.detach_from_record();
        impl_->owner->logger->push_record(std::move(impl_->rec));
    } catch (...) {
        bw::bm::loggingutils::reportSinkFailure();
    }
}

RecordPump& RecordPump::payload(const std::string& text) {
    if (impl_) addRecordAttribute(impl_->rec, attr::payload(), text);
    return *this;
}

std::ostream& RecordPump::stream(int line, const char* file, const char* function) {
    addRecordAttribute(impl_->rec, attr::sourceLine(), line);
    addRecordAttribute(impl_->rec, attr::sourceFile(), sourceFileName(file));
    addRecordAttribute(impl_->rec, attr::functionName(), std::string(function ? function : ""));
    return impl_->strm.stream();
}

}  // namespace detail
}  // namespace bw::log
