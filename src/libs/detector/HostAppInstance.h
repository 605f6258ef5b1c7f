#pragma once
// One host-application instance, as detected or as the user configured it, and the ordered set of
// them with unique instance ids. Plain values without locking: a set that other threads may read
// is never changed in place; its owner changes a clone and publishes that instead.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Version.h"

namespace bw::bm::entities {

class HostAppInstance {
public:
    using Version = BW::Deft::Data::Version;
    using PathList = std::vector<std::pair<std::string, std::string>>;

    HostAppInstance(std::string familyId, std::string familyName, std::string instanceId, std::string neutralInstanceId,
                    std::string instanceName, std::optional<std::string> instanceShortName);

    const std::string& familyId() const noexcept { return familyId_; }
    const std::string& familyName() const noexcept { return familyName_; }
    const std::string& instanceId() const noexcept { return instanceId_; }
    const std::string& neutralInstanceId() const noexcept { return neutralInstanceId_; }
    const std::string& instanceName() const noexcept { return instanceName_; }
    bool isEnabled() const noexcept { return enabled_; }
    const std::optional<std::string>& pluginPath() const noexcept { return pluginPath_; }
    const std::optional<std::filesystem::path>& mainExecutablePath() const noexcept { return mainExecutablePath_; }
    const std::optional<std::string>& appIdentifier() const noexcept { return appIdentifier_; }
    const std::optional<std::string>& instanceShortName() const noexcept { return instanceShortName_; }
    std::pair<std::optional<Version>, std::optional<Version>> hostVersionRange() const {
        return {hostVersionMin_, hostVersionMax_};
    }
    const std::optional<std::string>& architecture() const noexcept { return architecture_; }
    const std::optional<std::string>& settingsPathTemplate() const noexcept { return settingsPathTemplate_; }
    const std::optional<std::string>& resourcesPathTemplate() const noexcept { return resourcesPathTemplate_; }
    const std::vector<std::string>& foundLocales() const noexcept { return foundLocales_; }
    const std::optional<std::string>& selectedLocale() const noexcept { return selectedLocale_; }
    const std::string& sortOrder() const noexcept { return sortOrder_; }
    const PathList& paths() const noexcept { return paths_; }

    // An empty optional clears the field.
    void setPluginPath(std::optional<std::string> value) { pluginPath_ = std::move(value); }
    void setArchitecture(std::optional<std::string> value) { architecture_ = std::move(value); }
    void setSettingsPathTemplate(std::optional<std::string> value) { settingsPathTemplate_ = std::move(value); }
    void setResourcesPathTemplate(std::optional<std::string> value) { resourcesPathTemplate_ = std::move(value); }
    void setSelectedLocale(std::optional<std::string> value) { selectedLocale_ = std::move(value); }
    void setHostVersionRange(std::optional<Version> minimum, std::optional<Version> maximum) {
        hostVersionMin_ = minimum;
        hostVersionMax_ = maximum;
    }

    void setEnabled(bool enabled) noexcept { enabled_ = enabled; }
    void setMainExecutablePath(std::filesystem::path path) { mainExecutablePath_ = std::move(path); }
    void setAppIdentifier(std::string value) { appIdentifier_ = std::move(value); }
    void setSortOrder(std::string value) { sortOrder_ = std::move(value); }
    void setFoundLocales(std::vector<std::string>&& locales) { foundLocales_ = std::move(locales); }
    void setPaths(const PathList& paths) { paths_ = paths; }

    // Whether a process runs the main executable. Processes of other users cannot be examined and
    // count as not running.
    bool isRunning() const;

    // Takes from `other` what this instance lacks; the id, the neutral id, the enabled flag and the
    // plug-ins folder are the user's and stay. The found locales always come from `other`.
    void mergeMissing(const HostAppInstance& other);

private:
    std::string familyId_;
    std::string familyName_;
    std::string instanceId_;
    std::string neutralInstanceId_;
    std::string instanceName_;
    bool enabled_ = false;
    std::optional<std::string> pluginPath_;
    std::optional<std::filesystem::path> mainExecutablePath_;
    std::optional<std::string> appIdentifier_;
    std::optional<std::string> instanceShortName_;
    std::optional<Version> hostVersionMin_;
    std::optional<Version> hostVersionMax_;
    std::optional<std::string> architecture_;
    std::optional<std::string> settingsPathTemplate_;
    std::optional<std::string> resourcesPathTemplate_;
    std::vector<std::string> foundLocales_;
    std::optional<std::string> selectedLocale_;
    std::string sortOrder_;
    PathList paths_;
};

class HostAppInstanceSet {
public:
    using List = std::vector<std::shared_ptr<HostAppInstance>>;

    const List& instances() const noexcept { return instances_; }
    // Appends `instance`; throws std::logic_error "An item with the specified Id already exists"
    // when the set holds its id already (exact comparison).
    void add(std::shared_ptr<HostAppInstance> instance);
    // The instance with `instanceId`, or null.
    std::shared_ptr<HostAppInstance> find(const std::string& instanceId) const;

    // A deep copy: new instance objects in the same order.
    std::shared_ptr<HostAppInstanceSet> clone() const;

    // This set is the saved configuration, `other` the detected one: each instance found in `other`
    // by id takes what it lacks from it (mergeMissing). Instances without a counterpart are the
    // unmatched ones, removed when `removeUnmatched` and reported through `unmatchedOut`.
    // Instances only in `other` are not added.
    void mergeFrom(const HostAppInstanceSet& other, bool removeUnmatched, List* unmatchedOut);

private:
    List instances_;
};

// The stored form: {"data": {<id>: {...}}, "data-version": 2}, indented by four spaces.
// Throws the JSON library's error for text that is not valid UTF-8.
std::string saveHostAppInstanceSet(const std::shared_ptr<HostAppInstanceSet>& set);

// Reads the stored form, or the older form without "data-version" (the first member of the
// result then says so, so that the caller writes it again). Throws the JSON library's errors for
// bad JSON and missing or mistyped keys, std::runtime_error for an unknown version, a missing
// "data", a bad version text, std::logic_error for a repeated id; never returns a partial set.
std::pair<bool, std::shared_ptr<HostAppInstanceSet>> loadHostAppInstanceSet(const std::string& text);

}  // namespace bw::bm::entities
