/*
 * Converts host-application instance sets between the page's JSON and entity objects, and writes
 * the outcome of a settings save. Reading builds a whole new set aside and hands it over only at
 * the end; the writers likewise fill a local object and move it into the output last. The two
 * directions are not mirror images: found locales and sort order are written for the page but not
 * read back from it.
 */
#include "detector/HostAppPageJson.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace bw::bm::entities {

namespace {

using nlohmann::json;

// The string under `key` when `item` is an object holding it; the library's type error 302 when
// that value is not a string.
std::optional<std::string> pageJsonText(const json& item, const char* key) {
    if (!item.is_object()) return std::nullopt;
    const auto it = item.find(key);
    if (it == item.end()) return std::nullopt;
    // Only a missing key counts as absent. A JSON null under the key is not a string, so it throws
    // and fails the whole read instead of giving the default.
    return it->get<std::string>();
}

json pageJsonReferences(const std::vector<HostAppInstanceReference>& references) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json array = json::array();
    for (const auto& [id, name] : references) {
        json reference = json::object();
        reference["instance-id"] = id;
        reference["instance-name"] = name;
        array.push_back(std::move(reference));
    }
    return array;
}

}  // namespace

void from_json(const nlohmann::json& j, std::shared_ptr<HostAppInstanceSet>& out) {
    auto set = std::make_shared<HostAppInstanceSet>();
    // A JSON null gives an empty set, not a null pointer.
    if (!j.is_null()) {
        // Anything but an object or null is the library's type error 302.
        if (!j.is_object())
            throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
        for (const auto& [key, item] : j.items()) {
            auto shortName = pageJsonText(item, "instance-short-name");
            auto name = pageJsonText(item, "instance-name").value_or(std::string());
            // The neutral id falls back to the member's own key: {"a": {}} yields an instance
            // whose id and neutral id are both "a".
            auto neutralId = pageJsonText(item, "neutral-instance-id").value_or(key);
            auto familyId = pageJsonText(item, "family-id").value_or(std::string());
            // The second argument is the family name, which the page form does not carry, so it
            // stays empty.
            auto instance = std::make_shared<HostAppInstance>(
                std::move(familyId), std::string(), key, std::move(neutralId), std::move(name), std::move(shortName));
            // An entry that does not say otherwise is disabled.
            bool enabled = false;
            if (item.is_object()) {
                if (const auto it = item.find("enabled"); it != item.end()) {
                    if (!it->is_boolean())
                        throw json::type_error::create(
                            302, std::string("type must be boolean, but is ") + it->type_name(), &*it);
                    enabled = it->get<bool>();
                }
            }
            instance->setEnabled(enabled);
            instance->setPluginPath(pageJsonText(item, "plugin-path").value_or(std::string()));
            instance->setSelectedLocale(pageJsonText(item, "selected-locale"));
            set->add(std::move(instance));
        }
    }
    out = std::move(set);
}

// The instance must not be null: unlike the set below, it is used without a check.
void writePageJson(nlohmann::json& out, std::shared_ptr<HostAppInstance> instance) {
    json object = json::object();
    object["enabled"] = instance->isEnabled();
    object["family-id"] = instance->familyId();
    object["neutral-instance-id"] = instance->neutralInstanceId();
    object["instance-name"] = instance->instanceName();
    // Unset and empty plug-in paths look alike to the page. The short name and the locale are left
    // out when unset instead, so that reading them back gives unset again.
    object["plugin-path"] = instance->pluginPath().value_or(std::string());
    if (const auto& shortName = instance->instanceShortName()) object["instance-short-name"] = *shortName;
    if (const auto& locale = instance->selectedLocale()) object["selected-locale"] = *locale;
    object["found-locales"] = instance->foundLocales();
    object["sort-order"] = instance->sortOrder();
    out = std::move(object);
}

void writePageJson(nlohmann::json& out, std::shared_ptr<HostAppInstanceSet> set) {
    json object = json::object();
    if (set) {
        for (const auto& instance : set->instances()) {
            json item;
            writePageJson(item, instance);
            object[instance->instanceId()] = std::move(item);
        }
    }
    out = std::move(object);
}

void to_json(nlohmann::json& j, const HostAppConfigUpdateResult& result) {
    json object = json::object();
    object["success"] = result.success;
    object["invalid-instances"] = result.invalidInstances;
    object["removed-instances"] = pageJsonReferences(result.removedInstances);
    object["relocated-instances"] = pageJsonReferences(result.relocatedInstances);
    j = std::move(object);
}

}  // namespace bw::bm::entities
