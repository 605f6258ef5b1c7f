#pragma once
// The interface the bridge tests serve: one member of each kind of result, members that throw in
// every way, and notifications. Futures and handles are completed by the test.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <nlohmann/json.hpp>

#include "bmcore/zep/model/ExceptionWithAdditonalJSON.h"
#include "bmcore/zep/store/Operation.h"
#include "jcpp/CppExportedObject.h"
#include "jcpp/JCppTraits.h"
#include "jcpp/tray/TrayCppTypeFormatter.h"

namespace bw::test {

// A package failure with details, optionally wrapping a cause.
struct DetailedFailure : std::runtime_error, bw::bm::zep::ExceptionWithAdditonalJSON {
    DetailedFailure(const std::string& text, nlohmann::json details)
            : std::runtime_error(text), details_(std::move(details)) {}
    nlohmann::json additionalJSON() const override { return details_; }
    nlohmann::json details_;
};

// What the "fail" member throws, by its argument.
enum class Failure {
    plain = 0,         // runtime_error "plain failure"
    twoDeep = 1,       // "outer" wrapping "middle" wrapping "root"
    sevenDeep = 2,     // "level 0" .. "level 6", each wrapping the next
    details = 3,       // DetailedFailure with {"manifest_format": "bad"} wrapping "cause"
    emptyDetails = 4,  // DetailedFailure with {}
    notStandard = 5,   // throws an int
    badUtf8Text = 6,   // runtime_error whose text is not UTF-8
    arrayDetails = 7,  // DetailedFailure whose details are an array
    hugeText = 8,      // runtime_error of 17 MiB
};

void throwFailure(int kind);

class TestInterface {
public:
    virtual ~TestInterface() = default;

    virtual int add(int a, int b) = 0;
    virtual std::string echo(std::string&& text) = 0;
    virtual bool negate(bool value) = 0;
    virtual unsigned int twice(unsigned int value) = 0;
    virtual std::string noArguments() = 0;
    virtual nlohmann::json jsonEcho(const nlohmann::json& value) = 0;
    virtual std::vector<std::string> reversed(const std::vector<std::string>& texts) = 0;
    virtual boost::optional<std::string> maybe(boost::optional<std::string>&& text) = 0;
    virtual std::string rawText(int size) = 0;  // "\xff" for 0, else `size` bytes of 'a'
    virtual int fail(int kind) = 0;
    virtual boost::future<int> later(int value) = 0;
    virtual boost::future<int> ready(int value) = 0;
    virtual boost::future<int> failLater(int kind) = 0;
    virtual bw::bm::zep::AsyncHandle<int> operation(std::string&& id) = 0;
    virtual bw::bm::zep::AsyncHandle<int> finished(std::string&& id, int value) = 0;
    // A handle whose id is not UTF-8, so that its reply fails after its promise field was made;
    // complete at once, or pending.
    virtual bw::bm::zep::AsyncHandle<int> unwritable(bool complete) = 0;
    virtual void note(int value) = 0;
    virtual void both(int value) = 0;
    virtual int bothMethod(int value) = 0;
};

// Records what it was given; hands the test the promises of its futures and handles.
class TestImpl : public TestInterface {
public:
    int add(int a, int b) override { return a + b; }
    std::string echo(std::string&& text) override { return std::move(text); }
    bool negate(bool value) override { return !value; }
    unsigned int twice(unsigned int value) override { return value * 2; }
    std::string noArguments() override { return "none"; }
    nlohmann::json jsonEcho(const nlohmann::json& value) override { return value; }
    std::vector<std::string> reversed(const std::vector<std::string>& texts) override {
        return {texts.rbegin(), texts.rend()};
    }
    boost::optional<std::string> maybe(boost::optional<std::string>&& text) override { return std::move(text); }
    std::string rawText(int size) override { return size == 0 ? std::string("a\xff") : std::string(size, 'a'); }
    int fail(int kind) override {
        throwFailure(kind);
        return 0;
    }
    boost::future<int> later(int) override { return addPending(); }
    boost::future<int> ready(int value) override { return boost::make_ready_future(value); }
    boost::future<int> failLater(int kind) override {
        boost::promise<int> p;
        try {
            throwFailure(kind);
        } catch (...) {
            p.set_exception(boost::exception_ptr(std::current_exception()));
        }
        return p.get_future();
    }
    bw::bm::zep::AsyncHandle<int> operation(std::string&& id) override { return {std::move(id), addPending()}; }
    bw::bm::zep::AsyncHandle<int> finished(std::string&& id, int value) override {
        return {std::move(id), boost::make_ready_future(value)};
    }
    bw::bm::zep::AsyncHandle<int> unwritable(bool complete) override {
        return {"op\xff", complete ? boost::make_ready_future(5) : addPending()};
    }
    void note(int value) override {
        std::lock_guard lock(mutex);
        notes.push_back(value);
        if (value > 1000) throw std::runtime_error("Input value exceeds 1000; throwing");
    }
    void both(int value) override { note(-value); }
    int bothMethod(int value) override { return value; }

    // The promise of the n-th pending future or handle (0 first); waits until it exists.
    boost::promise<int>& pending(std::size_t n);
    std::vector<int> notesSoFar() {
        std::lock_guard lock(mutex);
        return notes;
    }

private:
    boost::future<int> addPending() {
        std::lock_guard lock(mutex);
        promises.emplace_back();
        auto future = promises.back().get_future();
        added.notify_all();
        return future;
    }

    std::mutex mutex;
    std::condition_variable added;
    std::deque<boost::promise<int>> promises;
    std::vector<int> notes;
};

}  // namespace bw::test

namespace bw::bm::jcpp {
template <>
struct JCppTraits<bw::test::TestInterface> {
    static constexpr const char* endpointName = "BridgeTest.Main";
    using Formatter = jmeta::TrayCppTypeFormatter<bw::test::TestInterface>;
    static void registerExports(jmeta::CppExportedObject<bw::test::TestInterface>& exports);
};
}  // namespace bw::bm::jcpp
