#pragma once
// The table of one exported object: a wrapper per method name and per notification name, and the
// dispatch of "method" and "notification" messages to them. Filled once while the server is made,
// only read afterwards (on the server's thread).
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/future.hpp>
#include <nlohmann/json.hpp>

#include "jcpp/BridgeMessage.h"
#include "jcpp/CppMethodWrapper.h"
#include "jcpp/JCppTraits.h"
#include "jcpp/MethodInvocationArgs.h"
#include "jcpp/ServerCore.h"

namespace bw::bm::jmeta {

template <class T>
class CppExportedObject {
public:
    using Formatter = typename jcpp::JCppTraits<T>::Formatter;

    CppExportedObject(std::weak_ptr<jcpp::ServerCore> owner, std::shared_ptr<T> object)
            : owner_(std::move(owner)), object_(std::move(object)) {}

    // Names are compared byte by byte; a second registration of a name throws and keeps the first.
    template <class R, class... Args>
    void addMethod(const std::string& name, R (T::*member)(Args...)) {
        auto wrapper = std::make_unique<CppMethodWrapper<T, Formatter, R (T::*)(Args...)>>(object_, owner_, member);
        if (!methods_.emplace(name, std::move(wrapper)).second)
            throw std::logic_error("CppExportedObject: Duplicate method " + name);
    }

    template <class... Args>
    void addNotification(const std::string& name, void (T::*member)(Args...)) {
        auto wrapper = std::make_unique<CppNotificationWrapper<T, void (T::*)(Args...)>>(object_, member);
        if (!notifications_.emplace(name, std::move(wrapper)).second)
            throw std::logic_error("CppExportedObject: Duplicate notification " + name);
    }

    // Reads "name", finds the method, then "uid" and "args"; errors on the way are thrown (the
    // server answers them). The future yields the reply's text.
    boost::future<std::string> invokeMethod(std::uint64_t connectionId, boost::shared_future<void> replySent,
                                            const nlohmann::json& message) {
        const auto name = message.at("name").get<std::string>();
        const auto found = methods_.find(name);
        if (found == methods_.end()) throw std::logic_error("Exported method not found: " + name);
        MethodInvocationArgs args{connectionId, jcpp::readUid(message.at("uid")), std::move(replySent)};
        return found->second->invoke(std::move(args), message.at("args"));
    }

    void invokeNotification(std::uint64_t /*connectionId*/, const nlohmann::json& message) {
        const auto name = message.at("name").get<std::string>();
        const auto found = notifications_.find(name);
        if (found == notifications_.end()) throw std::logic_error("Exported notification not found: " + name);
        found->second->invoke(message.at("args"));
    }

    const std::shared_ptr<T>& object() const noexcept { return object_; }
    // The registered names of each kind, in name order (what a page can reach).
    std::vector<std::string> methodNames() const { return namesOf(methods_); }
    std::vector<std::string> notificationNames() const { return namesOf(notifications_); }

private:
    template <class Map>
    static std::vector<std::string> namesOf(const Map& entries) {
        std::vector<std::string> names;
        for (const auto& entry : entries) names.push_back(entry.first);
        return names;
    }

    std::weak_ptr<jcpp::ServerCore> owner_;
    std::shared_ptr<T> object_;
    std::map<std::string, std::unique_ptr<ICppMethodWrapper>> methods_;
    std::map<std::string, std::unique_ptr<ICppNotificationWrapper>> notifications_;
};

}  // namespace bw::bm::jmeta
