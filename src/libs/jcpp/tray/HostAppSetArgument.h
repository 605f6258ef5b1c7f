#pragma once
// A host-application set given by the page as a member's argument is read by its page form, by
// name; the formatter writes a returned set the same way (TrayCppTypeFormatter::toJson).
#include <memory>

#include <nlohmann/json.hpp>

#include "detector/HostAppPageJson.h"
#include "jcpp/ArgumentConversion.h"

namespace bw::bm::jmeta {

template <>
struct ArgumentConverter<std::shared_ptr<entities::HostAppInstanceSet>> {
    static std::shared_ptr<entities::HostAppInstanceSet> convert(const nlohmann::json& element) {
        std::shared_ptr<entities::HostAppInstanceSet> set;
        entities::from_json(element, set);
        return set;
    }
};

}  // namespace bw::bm::jmeta
