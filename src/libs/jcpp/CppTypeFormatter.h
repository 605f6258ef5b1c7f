#pragma once
// Makes every text a server sends back for one call: "success"/"failure" replies, the
// "promise_success"/"promise_failure" settlements of promise fields, and exception objects.
//
// `Derived` is the program's formatter; it may add conversions (a `toJson` overload, with
// `using CppTypeFormatter::toJson;`) and exception extras (`formatExceptionExtras`).
//
// Settlements never wait: the value is formatted on the thread that completes it, and the
// writing is chained on the call's reply-sent signal, so a settlement is queued only after its
// reply was written, and no thread is held meanwhile.
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <nlohmann/json.hpp>

#include "common/ExceptionText.h"
#include "ipc/Connection.h"
#include "jcpp/BridgeMessage.h"
#include "jcpp/MethodInvocationArgs.h"
#include "jcpp/ServerCore.h"

namespace bw::bm::jmeta {

// Deepest nesting of "inner" objects.
inline constexpr int kMaxExceptionDepth = 5;
inline constexpr const char* kUnknownException = "Unknown exception";

template <class V>
struct IsBoostOptional : std::false_type {};
template <class V>
struct IsBoostOptional<boost::optional<V>> : std::true_type {};

template <class T, class Derived>
class CppTypeFormatter {
public:
    CppTypeFormatter(std::weak_ptr<jcpp::ServerCore> server, MethodInvocationArgs invocation)
            : server_(std::move(server)), invocation_(std::move(invocation)) {}

    const MethodInvocationArgs& invocation() const noexcept { return invocation_; }
    const std::weak_ptr<jcpp::ServerCore>& server() const noexcept { return server_; }

    // Throws when the value has no JSON form, holds invalid UTF-8 or its text exceeds the pipe's
    // message limit; the callers answer with formatFailure of that error.
    template <class V>
    std::string formatSuccess(V&& value) {
        std::string text = messageText(jcpp::kind::kSuccess, derived().toJson(std::forward<V>(value)));
        invocation_.fieldsInReply->store(true);
        return text;
    }
    template <class V>
    std::string formatPromiseSuccess(V&& value) {
        return messageText(jcpp::kind::kPromiseSuccess, derived().toJson(std::forward<V>(value)));
    }

    // Never fails for want of a text: an exception object that cannot be made carries the error
    // that stopped it, invalid UTF-8 is written as U+FFFD and an oversized text names its size.
    std::string formatFailure(const std::exception& e) { return failureText(jcpp::kind::kFailure, exceptionObject(e)); }
    std::string formatPromiseFailure(const std::exception& e) {
        return failureText(jcpp::kind::kPromiseFailure, exceptionObject(e));
    }
    // For what is not a standard exception.
    std::string formatUnknownFailure() { return failureText(jcpp::kind::kFailure, {{"message", kUnknownException}}); }
    std::string formatPromiseUnknownFailure() {
        return failureText(jcpp::kind::kPromiseFailure, {{"message", kUnknownException}});
    }

    nlohmann::json formatException(const std::exception& e, int depth) {
        // One object per link of the cause chain, at most kMaxExceptionDepth "inner" levels deep.
        std::vector<nlohmann::json> objects;
        utils::forEachNestedCause(e, [&](const std::exception& link) {
            nlohmann::json object = nlohmann::json::object();
            object["message"] = std::string(link.what());
            derived().formatExceptionExtras(object, link);
            objects.push_back(std::move(object));
            return depth + static_cast<int>(objects.size()) <= kMaxExceptionDepth;
        });
        for (std::size_t i = objects.size() - 1; i > 0; --i) objects[i - 1]["inner"] = std::move(objects[i]);
        return std::move(objects.front());
    }

    void formatExceptionExtras(nlohmann::json&, const std::exception&) {}

    template <class V>
    nlohmann::json toJson(V&& value) {
        if constexpr (IsBoostOptional<std::decay_t<V>>::value) {
            return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
        } else {
            return nlohmann::json(std::forward<V>(value));
        }
    }

protected:
    // The member {"__p_" + name: promise id}. When `future` completes, its settlement is
    // formatted there and queued once the call's reply has been written.
    template <class V>
    std::pair<std::string, nlohmann::json> createPromiseField(const std::string& name, boost::future<V>&& future) {
        const auto core = server_.lock();
        const std::uint64_t id = core ? core->nextPromiseId() : 0;
        Derived settlement(server_, MethodInvocationArgs{invocation_.connectionId, id, {}});
        future.then(boost::launch::sync, [settlement, replySent = invocation_.replySent,
                                          inReply = invocation_.fieldsInReply](boost::future<V> done) mutable {
            std::string text = settlement.settlementText(done);
            auto server = settlement.server();
            const std::uint64_t connectionId = settlement.invocation().connectionId;
            if (!replySent.valid()) {
                if (auto c = server.lock()) c->postWrite(connectionId, std::move(text));
                return;
            }
            replySent.then(boost::launch::sync,
                           [server, connectionId, inReply, text = std::move(text)](boost::shared_future<void> sent) {
                               if (sent.has_exception()) return;  // the reply never went out
                               if (!inReply->load()) return;      // it went out as a failure, without this field
                               if (auto c = server.lock()) c->postWrite(connectionId, text);
                           });
        });
        return {"__p_" + name, id};
    }

public:
    // The settlement of a completed promise field (this formatter's uid is the promise id).
    template <class V>
    std::string settlementText(boost::future<V>& done) {
        try {
            return formatPromiseSuccess(done.get());
        } catch (const std::exception& e) {
            return formatPromiseFailure(e);
        } catch (...) {
            return formatPromiseUnknownFailure();
        }
    }

private:
    Derived& derived() { return static_cast<Derived&>(*this); }

    std::string messageText(const char* type, nlohmann::json result) const {
        nlohmann::json message = {{"result", std::move(result)}, {"type", type}, {"uid", invocation_.uid}};
        std::string text = jcpp::dumpStrict(message);
        if (text.size() > ipc::kMaxMessageSize)
            throw std::length_error("The reply of " + std::to_string(text.size()) +
                                    " bytes exceeds the message limit of " + std::to_string(ipc::kMaxMessageSize) +
                                    " bytes");
        return text;
    }

    nlohmann::json exceptionObject(const std::exception& e) {
        try {
            return derived().formatException(e, 0);
        } catch (const std::exception& formatting) {
            return {{"message", std::string(formatting.what())}};
        } catch (...) {
            return {{"message", kUnknownException}};
        }
    }

    std::string failureText(const char* type, nlohmann::json object) const {
        nlohmann::json message = {{"result", std::move(object)}, {"type", type}, {"uid", invocation_.uid}};
        std::string text = jcpp::dumpReplacing(message);
        if (text.size() <= ipc::kMaxMessageSize) return text;
        // A fresh object, never `message["result"] = {...}`: inside a template, clang 14 does not
        // destroy the parameter of a by-value operator= (json's) made from a braced list, so the
        // old result would leak.
        nlohmann::json brief = nlohmann::json::object();
        brief["message"] = "The failure text of " + std::to_string(text.size()) +
                           " bytes exceeds the message limit of " + std::to_string(ipc::kMaxMessageSize) + " bytes";
        return jcpp::dumpReplacing({{"result", std::move(brief)}, {"type", type}, {"uid", invocation_.uid}});
    }

    std::weak_ptr<jcpp::ServerCore> server_;
    MethodInvocationArgs invocation_;
};

// The formatter of a program without types of its own.
template <class T>
class PlainCppTypeFormatter : public CppTypeFormatter<T, PlainCppTypeFormatter<T>> {
public:
    using CppTypeFormatter<T, PlainCppTypeFormatter<T>>::CppTypeFormatter;
};

}  // namespace bw::bm::jmeta
