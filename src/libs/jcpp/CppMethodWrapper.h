#pragma once
// One exported name bound to one member of the interface: the "args" array becomes the member's
// parameters, and what the member gives back becomes the reply text (at once for a plain value or
// an asynchronous handle, when it completes for a future).
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/thread/future.hpp>
#include <nlohmann/json.hpp>

#include "jcpp/ArgumentConversion.h"
#include "jcpp/MethodInvocationArgs.h"
#include "jcpp/ServerCore.h"

namespace bw::bm::jmeta {

class ICppMethodWrapper {
public:
    virtual ~ICppMethodWrapper() = default;
    // The reply's text; every failure, standard or not, is a "failure" reply.
    virtual boost::future<std::string> invoke(MethodInvocationArgs args, const nlohmann::json& arguments) = 0;
};

class ICppNotificationWrapper {
public:
    virtual ~ICppNotificationWrapper() = default;
    // Conversion errors and the member's exceptions reach the caller.
    virtual void invoke(const nlohmann::json& arguments) = 0;
};

template <class R>
struct IsBoostFuture : std::false_type {};
template <class V>
struct IsBoostFuture<boost::future<V>> : std::true_type {};

template <class T, class Member, class... Args, std::size_t... I>
decltype(auto) callMember(T& object, Member member, const nlohmann::json& arguments, std::index_sequence<I...>) {
    return (object.*member)(convertArgument<Args>(arguments, I)...);
}

template <class T, class Formatter, class M>
class CppMethodWrapper;

template <class T, class Formatter, class R, class... Args>
class CppMethodWrapper<T, Formatter, R (T::*)(Args...)> final : public ICppMethodWrapper {
public:
    using Member = R (T::*)(Args...);

    CppMethodWrapper(std::shared_ptr<T> object, std::weak_ptr<jcpp::ServerCore> owner, Member member)
            : object_(std::move(object)), owner_(std::move(owner)), member_(member) {}

    boost::future<std::string> invoke(MethodInvocationArgs args, const nlohmann::json& arguments) override {
        Formatter formatter(owner_, std::move(args));
        try {
            if constexpr (IsBoostFuture<R>::value) {
                R result = call(arguments);
                // Runs where the future completes (at once when it already has): it only formats.
                return result.then(boost::launch::sync, [formatter](R done) mutable -> std::string {
                    try {
                        return formatter.formatSuccess(done.get());
                    } catch (const std::exception& e) {
                        return formatter.formatFailure(e);
                    } catch (...) {
                        return formatter.formatUnknownFailure();
                    }
                });
            } else {
                return boost::make_ready_future(formatter.formatSuccess(call(arguments)));
            }
        } catch (const std::exception& e) {
            return boost::make_ready_future(formatter.formatFailure(e));
        } catch (...) {
            return boost::make_ready_future(formatter.formatUnknownFailure());
        }
    }

private:
    R call(const nlohmann::json& arguments) {
        return callMember<T, Member, Args...>(*object_, member_, arguments, std::index_sequence_for<Args...>{});
    }

    std::shared_ptr<T> object_;
    std::weak_ptr<jcpp::ServerCore> owner_;
    Member member_;
};

template <class T, class M>
class CppNotificationWrapper;

template <class T, class... Args>
class CppNotificationWrapper<T, void (T::*)(Args...)> final : public ICppNotificationWrapper {
public:
    using Member = void (T::*)(Args...);

    CppNotificationWrapper(std::shared_ptr<T> object, Member member) : object_(std::move(object)), member_(member) {}

    void invoke(const nlohmann::json& arguments) override {
        callMember<T, Member, Args...>(*object_, member_, arguments, std::index_sequence_for<Args...>{});
    }

private:
    std::shared_ptr<T> object_;
    Member member_;
};

}  // namespace bw::bm::jmeta
