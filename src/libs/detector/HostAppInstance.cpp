/*
 * Holds the host-application instances, merges saved ones with detected ones, and converts a set
 * to and from its JSON text. Loading picks a reader by the data version: the current form carries
 * all fields, while the older one gives little more than names, the enabled flag and the plug-ins
 * folder. Merging with a detected set can then fill the gaps. Both readers build a fresh set
 * through `add`, so ids stay unique and an error leaves no half-read set behind.
 */
#include "detector/HostAppInstance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bmcore/sysinfo/bwsysinfo.h"
#include "common/JsonParse.h"
#include "common/Utf8.h"
#include "detector/HostAppInstanceJson.h"

namespace bw::bm::entities {

using nlohmann::json;

// The two ids have no setter and are left alone by merging, so the values given here last for the
// object's life.
HostAppInstance::HostAppInstance(std::string familyId, std::string familyName, std::string instanceId,
                                 std::string neutralInstanceId, std::string instanceName,
                                 std::optional<std::string> instanceShortName)
        : familyId_(std::move(familyId)),
          familyName_(std::move(familyName)),
          instanceId_(std::move(instanceId)),
          neutralInstanceId_(std::move(neutralInstanceId)),
          instanceName_(std::move(instanceName)),
          instanceShortName_(std::move(instanceShortName)) {}

bool HostAppInstance::isRunning() const {
    // Without a known executable there is nothing to look for, and the instance counts as not
    // running.
    if (!mainExecutablePath_) return false;
    return sysinfo::isProcessRunning(boost::filesystem::path(mainExecutablePath_->string()));
}

void HostAppInstance::mergeMissing(const HostAppInstance& other) {
    if (&other == this) return;
    // For plain text, empty means missing.
    auto text = [](std::string& mine, const std::string& theirs) {
        if (mine.empty()) mine = theirs;
    };
    // For optionals only the unset state means missing: a saved value that holds empty text is
    // kept.
    auto optional = [](auto& mine, const auto& theirs) {
        if (!mine && theirs) mine = theirs;
    };
    text(familyId_, other.familyId_);
    text(familyName_, other.familyName_);
    text(instanceName_, other.instanceName_);
    text(sortOrder_, other.sortOrder_);
    optional(mainExecutablePath_, other.mainExecutablePath_);
    optional(appIdentifier_, other.appIdentifier_);
    optional(instanceShortName_, other.instanceShortName_);
    // The two bounds are filled separately, so a saved minimum can end up beside a detected
    // maximum.
    optional(hostVersionMin_, other.hostVersionMin_);
    optional(hostVersionMax_, other.hostVersionMax_);
    optional(architecture_, other.architecture_);
    optional(settingsPathTemplate_, other.settingsPathTemplate_);
    optional(resourcesPathTemplate_, other.resourcesPathTemplate_);
    optional(selectedLocale_, other.selectedLocale_);
    // Replaced even when the other list is empty, so locales that are no longer found disappear.
    foundLocales_ = other.foundLocales_;
    // The list is taken as a whole or not at all; a saved list with one entry gains none of the
    // detected ones.
    if (paths_.empty()) paths_ = other.paths_;
}

void HostAppInstanceSet::add(std::shared_ptr<HostAppInstance> instance) {
    // The pointer is used at once, so it must not be null.
    if (find(instance->instanceId())) throw std::logic_error("An item with the specified Id already exists");
    instances_.push_back(std::move(instance));
}

std::shared_ptr<HostAppInstance> HostAppInstanceSet::find(const std::string& instanceId) const {
    for (const auto& i : instances_) {
        if (i->instanceId() == instanceId) return i;
    }
    return nullptr;
}

std::shared_ptr<HostAppInstanceSet> HostAppInstanceSet::clone() const {
    auto copy = std::make_shared<HostAppInstanceSet>();
    copy->instances_.reserve(instances_.size());
    // Goes past `add`, since the ids in this set are already unique.
    for (const auto& i : instances_) copy->instances_.push_back(std::make_shared<HostAppInstance>(*i));
    return copy;
}

// Changes the instance objects themselves, so everyone who shares them sees the result. Example:
// saved A and B merged with detected B and C completes B, reports A as unmatched and ignores C;
// with `removeUnmatched` only B remains.
void HostAppInstanceSet::mergeFrom(const HostAppInstanceSet& other, bool removeUnmatched, List* unmatchedOut) {
    List unmatched;
    for (const auto& mine : instances_) {
        if (auto theirs = other.find(mine->instanceId())) {
            mine->mergeMissing(*theirs);
        } else {
            // The shared pointer keeps the instance alive for the caller after it has been removed
            // from the set.
            unmatched.push_back(mine);
        }
    }
    if (removeUnmatched) {
        std::erase_if(instances_, [&](const std::shared_ptr<HostAppInstance>& i) {
            // Compares pointers, which is enough because the list was filled from this very set.
            return std::find(unmatched.begin(), unmatched.end(), i) != unmatched.end();
        });
    }
    // Moved out last, because the removal above still reads the list. The caller's earlier
    // contents are replaced.
    if (unmatchedOut) *unmatchedOut = std::move(unmatched);
}

namespace {

// Both written and required on reading. Raising it alone would make texts stored as version 2 fail
// to load, since only this number and 0 have a reader.
constexpr int currentVersion = 2;

// A present optional key must hold a string; the JSON library reports any other type.
std::optional<std::string> optionalText(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    // A key with an explicit null counts as present and throws too.
    return it->get<std::string>();
}

std::string textOr(const json& j, const char* key, const std::string& fallback) {
    return optionalText(j, key).value_or(fallback);
}

std::optional<BW::Deft::Data::Version> optionalVersion(const json& j, const char* key, const std::string& id) {
    const auto text = optionalText(j, key);
    if (!text) return std::nullopt;
    auto version = BW::Deft::Data::Version::fromString(*text);
    // An unreadable version stops the load instead of being treated as unset; the message names
    // the instance and the key.
    if (!version) {
        throw std::runtime_error("Host App Instance " + id + ": \"" + key + "\" is not a version: " + *text);
    }
    return version;
}

// "data-version" as an integer: absent (or no object) is 0, numbers are truncated, booleans 0 or 1.
std::int64_t dataVersion(const json& doc) {
    if (!doc.is_object()) return 0;
    auto it = doc.find("data-version");
    if (it == doc.end()) return 0;
    // Handled apart because the library's conversion to a 64-bit integer refuses booleans.
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_float()) {
        // Converting a double outside the integer's range is undefined in C++, so the range is
        // checked before the cast. In range the fraction is dropped: 2.9 becomes 2 and is read as
        // the current form, 0.5 becomes 0 and is read as the older one.
        const double d = it->get<double>();
        // Out of range of any integer: no version we know.
        if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18) {
            throw std::runtime_error("Uknown Host App Instance data version: " + it->dump());
        }
        return static_cast<std::int64_t>(d);
    }
    // Text, null, arrays and objects end in the library's type error here.
    return it->get<std::int64_t>();
}

void requireEntries(bool ok) {
    if (!ok) throw std::runtime_error("Saved Host App Instance configuration does not contain the required entries");
}

std::shared_ptr<HostAppInstanceSet> readCurrent(const json& doc) {
    const auto version = dataVersion(doc);
    if (version != currentVersion) {
        throw std::runtime_error("Host App Instance set deserialization: version data required: " +
                                 std::to_string(currentVersion) + " but given: " + std::to_string(version));
    }
    auto data = doc.find("data");
    // An empty array gives an empty set; the elements of a filled one would get their positions
    // "0", "1" and so on as ids.
    requireEntries(data != doc.end() && (data->is_object() || data->is_array()));
    auto set = std::make_shared<HostAppInstanceSet>();
    // The id is the member name. The "instance-id" that `to_json` writes inside the object is not
    // read back.
    for (const auto& item : data->items()) set->add(from_json(item.key(), item.value()));
    return set;
}

// In this form the instances are direct members of the document, with no "data" around them.
std::shared_ptr<HostAppInstanceSet> readOlder(const json& doc) {
    // `dataVersion` gives 0 for a document that is no object as well, so a bare array or number
    // arrives here and must be refused.
    requireEntries(doc.is_object());
    auto set = std::make_shared<HostAppInstanceSet>();
    for (const auto& item : doc.items()) {
        if (item.key() == "data-version") continue;  // an explicit 0 is no instance
        const std::string& id = item.key();
        const json& j = item.value();
        // Fields this form does not read stay unset, which is what lets `mergeMissing` fill them
        // from a detected instance.
        auto instance = std::make_shared<HostAppInstance>(
            textOr(j, "family-id", ""), textOr(j, "family-name", ""), id, textOr(j, "neutral-instance-id", id),
            textOr(j, "instance-name", ""), optionalText(j, "instance-short-name"));
        // The one required key of an older entry; its absence throws.
        instance->setEnabled(j.at("enabled").get<bool>());
        instance->setPluginPath(optionalText(j, "plugin-path"));
        set->add(std::move(instance));
    }
    return set;
}

}  // namespace

void to_json(json& j, const HostAppInstance& i) {
    j = json::object();
    // Writes a key only for a set value, so that loading gives back the same unset state.
    auto put = [&](const char* key, const auto& optional) {
        if (optional) j[key] = *optional;
    };
    j["family-id"] = i.familyId();
    j["family-name"] = i.familyName();
    j["instance-id"] = i.instanceId();
    j["neutral-instance-id"] = i.neutralInstanceId();
    j["instance-name"] = i.instanceName();
    j["enabled"] = i.isEnabled();
    put("plugin-path", i.pluginPath());
    if (i.mainExecutablePath()) j["main-executable-path"] = i.mainExecutablePath()->string();
    put("app-identifier", i.appIdentifier());
    put("instance-short-name", i.instanceShortName());
    const auto [low, high] = i.hostVersionRange();
    if (low) j["host-version-min"] = low->toString();
    if (high) j["host-version-max"] = high->toString();
    put("architecture", i.architecture());
    put("settings-path-template", i.settingsPathTemplate());
    put("resources-path-template", i.resourcesPathTemplate());
    j["found-locales"] = i.foundLocales();
    put("selected-locale", i.selectedLocale());
    j["sort-order"] = i.sortOrder();
    // Starts as an array so that an empty list is stored as [], since `from_json` refuses null.
    // Separate name and value objects also keep the order and any repeated names, which members of
    // one object would lose.
    json paths = json::array();
    for (const auto& [name, value] : i.paths()) paths.push_back({{"name", name}, {"value", value}});
    j["paths"] = std::move(paths);
}

// Only "enabled" and "found-locales" must be present. The other keys may be absent and leave their
// field unset, empty or, for the neutral id, equal to the id.
std::shared_ptr<HostAppInstance> from_json(const std::string& id, const json& j) {
    if (!j.is_object()) {
        throw json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
    }
    auto shortName = optionalText(j, "instance-short-name");
    auto name = textOr(j, "instance-name", "");
    auto neutralId = textOr(j, "neutral-instance-id", id);
    auto familyName = textOr(j, "family-name", "");
    auto familyId = textOr(j, "family-id", "");
    auto i = std::make_shared<HostAppInstance>(std::move(familyId), std::move(familyName), id, std::move(neutralId),
                                               std::move(name), std::move(shortName));
    i->setEnabled(j.at("enabled").get<bool>());
    i->setPluginPath(optionalText(j, "plugin-path"));
    // This setter and the next take plain values, so they are called only when the key exists; the
    // optional setters accept the unset state directly.
    if (auto exe = optionalText(j, "main-executable-path")) i->setMainExecutablePath(utils::utf8ToWide(*exe));
    if (auto appId = optionalText(j, "app-identifier")) i->setAppIdentifier(std::move(*appId));
    auto low = optionalVersion(j, "host-version-min", id);
    auto high = optionalVersion(j, "host-version-max", id);
    i->setHostVersionRange(low, high);
    i->setArchitecture(optionalText(j, "architecture"));
    i->setSettingsPathTemplate(optionalText(j, "settings-path-template"));
    i->setResourcesPathTemplate(optionalText(j, "resources-path-template"));
    const json& locales = j.at("found-locales");
    if (!locales.is_array()) {
        throw json::type_error::create(302, "type must be array, but is " + std::string(locales.type_name()), &locales);
    }
    i->setFoundLocales(locales.get<std::vector<std::string>>());
    i->setSelectedLocale(optionalText(j, "selected-locale"));
    i->setSortOrder(textOr(j, "sort-order", ""));
    if (auto it = j.find("paths"); it != j.end()) {
        if (!it->is_array()) {
            throw json::type_error::create(302, "type must be array, but is " + std::string(it->type_name()), &*it);
        }
        HostAppInstance::PathList paths;
        for (const auto& element : *it) {
            paths.emplace_back(element.at("name").get<std::string>(), element.at("value").get<std::string>());
        }
        i->setPaths(paths);
    }
    return i;
}

std::string saveHostAppInstanceSet(const std::shared_ptr<HostAppInstanceSet>& set) {
    json data = json::object();
    // The library keeps object members sorted by name, so a reloaded set comes back in id order,
    // whatever order it had here.
    for (const auto& i : set->instances()) to_json(data[i->instanceId()], *i);
    const json doc = {{"data-version", currentVersion}, {"data", std::move(data)}};
    return doc.dump(4, ' ', false, json::error_handler_t::strict);
}

// Version 2 gives false and the current reader, 0 or no version gives true and the older reader,
// and anything else, such as 3 or -1, throws.
std::pair<bool, std::shared_ptr<HostAppInstanceSet>> loadHostAppInstanceSet(const std::string& text) {
    const json doc = utils::parseJson(text);
    const auto version = dataVersion(doc);
    if (version == currentVersion) return {false, readCurrent(doc)};
    if (version == 0) return {true, readOlder(doc)};
    throw std::runtime_error("Uknown Host App Instance data version: " + std::to_string(version));
}

}  // namespace bw::bm::entities
