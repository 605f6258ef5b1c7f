#pragma once
// The core program's formatter: adds the package store's asynchronous handles (a promise field
// and the operation's id) and the details that package failures carry ("zep").
//
// A template over the exported interface, so that test interfaces get the same texts; the core
// program names its instance for its own interface.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bmcore/zep/model/ExceptionWithAdditonalJSON.h"
#include "bmcore/zep/store/Operation.h"
#include "detector/HostAppPageJson.h"
#include "jcpp/BridgeMessage.h"
#include "jcpp/CppTypeFormatter.h"
#include "jcpp/tray/HostAppSetArgument.h"

namespace bw::bm::jmeta {

template <class T>
class TrayCppTypeFormatter : public CppTypeFormatter<T, TrayCppTypeFormatter<T>> {
    using Base = CppTypeFormatter<T, TrayCppTypeFormatter<T>>;

public:
    using Base::Base;
    using Base::toJson;

    // A host-application set in its page form (never an instance's stored form); no set is {}.
    nlohmann::json toJson(std::shared_ptr<entities::HostAppInstanceSet> set) {
        nlohmann::json object;
        entities::writePageJson(object, std::move(set));
        return object;
    }

    template <class V>
    nlohmann::json toJson(zep::AsyncHandle<V>&& handle) {
        return formatAsyncHandle(std::move(handle));
    }

    // {"__p_result": promise id, "async_id": the operation's id}; the settlement follows the reply.
    template <class V>
    nlohmann::json formatAsyncHandle(zep::AsyncHandle<V>&& handle) {
        nlohmann::json object = nlohmann::json::object();
        object["async_id"] = handle.async_id;
        auto field = this->createPromiseField("result", std::move(handle.future));
        object[field.first] = std::move(field.second);
        return object;
    }

    // A package failure's non-empty details go under "zep"; details that are not an object make
    // the exception object fail with the library's type error.
    void formatExceptionExtras(nlohmann::json& object, const std::exception& e) {
        const auto* extra = dynamic_cast<const zep::ExceptionWithAdditonalJSON*>(&e);
        if (!extra) return;
        nlohmann::json details = extra->additionalJSON();
        if (!details.is_object())
            jcpp::throwTypeError(std::string("type must be object, but is ") + details.type_name());
        if (!details.empty()) object["zep"] = std::move(details);
    }
};

}  // namespace bw::bm::jmeta
