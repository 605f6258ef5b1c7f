/*
 * Builds a record for a logging statement and pushes it when the statement ends. RecordPump opens
 * the record through openRecord, which asks the cached gate mask first and then the Boost.Log
 * core; a refusal from either leaves the pump empty. An accepted record collects its source
 * attributes and message text in RecordImpl, and the pump's destructor pushes it through the
 * logger that opened it. Copied Logger handles share an Impl, while derived loggers get one of
 * their own; ThreadContext works beside them by changing the calling thread's attributes.
 */
#include "bmcore/logging/Log.h"

#include <atomic>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "bmcore/logging/Attributes.h"
#include "bmcore/logging/Gate.h"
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

void flushLogs() noexcept {
    try {
        boost::log::core::get()->flush();
    } catch (...) {
        // Nothing is left to report it to.
    }
}

std::string sourceFileName(const char* sourcePath) {
    if (!sourcePath) return {};
    return std::filesystem::path(sourcePath).filename().string();
}

struct Logger::Impl {
    Impl(bw::bm::BmLogger* shared, std::string ch) : logger(shared), channel(std::move(ch)) {}
    // owned must stay declared before logger: members are initialized in declaration order, and
    // logger takes its address from owned.
    Impl(bw::bm::BmLogger&& own, std::string ch)
            : owned(std::make_unique<bw::bm::BmLogger>(std::move(own))), logger(owned.get()), channel(std::move(ch)) {}
    std::unique_ptr<bw::bm::BmLogger> owned;  // empty for the process-wide logger
    bw::bm::BmLogger* logger;                 // thread-safe (the _mt logger locks itself)
    const std::string channel;
    bool roller = false;
    // The gate's answer for this channel, stamped with the gate generation; any thread.
    std::atomic<std::uint64_t> gateCache{0};
};

namespace {
const std::shared_ptr<Logger::Impl>& globalImpl() {
    // Never destroyed: destructors of other statics may still log at exit.
    static const auto* global = new std::shared_ptr<Logger::Impl>(
        std::make_shared<Logger::Impl>(&bw::bm::global_brindlemanager_logger::get(), std::string("bm")));
    return *global;
}
}  // namespace

Logger::Logger() : impl_(globalImpl()) {}

Logger::Logger(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Logger Logger::channel(const std::string& channel) {
    return Logger(std::make_shared<Impl>(bw::bm::BmLogger(boost::log::keywords::channel = channel), channel));
}

// The copied Boost logger brings its attributes along; the roller mark lives in Impl and has to be
// carried over separately.
Logger Logger::withContext(const std::string& context) const {
    bw::bm::BmLogger copy(*impl_->logger);
    copy.add_attribute(attr::context(), boost::log::attributes::constant<std::string>(context));
    auto impl = std::make_shared<Impl>(std::move(copy), impl_->channel);
    impl->roller = impl_->roller;
    return Logger(std::move(impl));
}

Logger Logger::asRoller() const {
    auto impl = std::make_shared<Impl>(bw::bm::BmLogger(*impl_->logger), impl_->channel);
    impl->roller = true;
    return Logger(std::move(impl));
}

struct ThreadContext::Saved {
    std::optional<boost::log::attribute> previous;  // the thread's context before this one
};

ThreadContext::ThreadContext(const std::string& context) : saved_(std::make_unique<Saved>()) {
    const auto core = boost::log::core::get();
    auto attributes = core->get_thread_attributes();
    // insert() does not replace an existing entry, so the old context is saved and erased first.
    if (const auto found = attributes.find(attr::context()); found != attributes.end()) {
        saved_->previous = found->second;
        attributes.erase(found);
    }
    attributes.insert(attr::context(), boost::log::attributes::constant<std::string>(context));
    core->set_thread_attributes(attributes);
}

// With "a" set and "b" nested inside it, ending "b" puts "a" back; with no earlier context the
// attribute just goes away.
ThreadContext::~ThreadContext() {
    try {
        const auto core = boost::log::core::get();
        auto attributes = core->get_thread_attributes();
        attributes.erase(attr::context());
        if (saved_->previous) attributes.insert(attr::context(), *saved_->previous);
        core->set_thread_attributes(attributes);
    } catch (...) {
        bw::bm::loggingutils::reportSinkFailure();
    }
}

namespace detail {

// rec must come before strm, which is built on it and has to be destroyed first.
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

// True when the gate knows that no sink takes this record.
bool gateRejects(Logger::Impl& impl, Severity s) noexcept {
    const int level = static_cast<int>(s);
    if (level < 0 || level > 5) return false;
    const std::uint64_t generation = gate::generation();
    std::uint64_t cached = impl.gateCache.load(std::memory_order_relaxed);
    // The stamp sits above bit 7. Generations start at 1, so the initial cache value 0 is stale
    // and forces a first query.
    if ((cached >> 8) != generation) {
        try {
            cached = gate::rejectMask(impl.channel);
        } catch (...) {
            // Without an answer from the gate the record goes on to the core.
            return false;
        }
        impl.gateCache.store(cached, std::memory_order_relaxed);
    }
    // A cached 0x303 rejects level 1 (debug) and lets level 2 (info) through to the core.
    return ((cached >> level) & 1u) != 0;
}

std::unique_ptr<RecordImpl> openRecord(const std::shared_ptr<Logger::Impl>& impl, Severity s) noexcept {
    if (gateRejects(*impl, s)) return nullptr;
    try {
        boost::log::record rec = impl->logger->open_record(boost::log::keywords::severity = s);
        if (!rec) return nullptr;
        // Added after the core has run the sink filters, so a filter cannot select on this mark.
        if (impl->roller) addRecordAttribute(rec, attr::roller(), true);
        return std::make_unique<RecordImpl>(impl, std::move(rec));
    } catch (...) {
        bw::bm::loggingutils::reportSinkFailure();
        return nullptr;
    }
}
}  // namespace

RecordPump::RecordPump(Severity s) : impl_(openRecord(globalImpl(), s)) {}

RecordPump::RecordPump(const Logger& logger, Severity s) : impl_(openRecord(logger.impl(), s)) {}

RecordPump::~RecordPump() {
    if (!impl_) return;
    // uncaught_ was taken at construction, so a statement run by a destructor during unwinding
    // starts at 1 and is still pushed; one that throws in normal flow goes from 0 to 1 and is
    // dropped.
    if (std::uncaught_exceptions() > uncaught_) return;  // an operand threw: drop the record
    try {
        // The text must be flushed into the record and the stream detached before the record is
        // moved away.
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

// Needs an accepted record: impl_ is used unchecked, so callers test pending() or accepted()
// first.
std::ostream& RecordPump::stream(int line, const char* file, const char* function) {
    addRecordAttribute(impl_->rec, attr::sourceLine(), line);
    addRecordAttribute(impl_->rec, attr::sourceFile(), sourceFileName(file));
    addRecordAttribute(impl_->rec, attr::functionName(), std::string(function ? function : ""));
    return impl_->strm.stream();
}

}  // namespace detail
}  // namespace bw::log
