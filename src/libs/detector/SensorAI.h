#pragma once
// The sensor of the Illustrator host family: one `HostInstance` definition, found on this machine
// through its class registration below HKEY_CLASSES_ROOT, its executable's version block and its
// settings folders.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Version.h"
#include "detector/Sensor.h"

namespace pugi {
class xml_node;
}

namespace bw::bm::detector {

// The part of the sensor that does not depend on the platform.
class SensorAI : public Sensor {
public:
    // Reads the definition; throws std::runtime_error "Host Application Definition XML error. ..."
    // for a missing required attribute or a version attribute that is no version, and "The XML
    // host app definition does not supply locale list for host <id>" without a locale list.
    SensorAI(std::string_view familyId, std::string_view familyName, const pugi::xml_node& hostInstance);
    ~SensorAI() override;

    std::string_view familyId() const override;
    std::string_view familyName() const override;

    // A record of the definition alone: not enabled, nothing probed.
    std::shared_ptr<entities::HostAppInstance> makeInstance() const;
    // The definition's locales that have a settings folder, in definition order.
    std::vector<std::string> probeLocales(const std::optional<std::string>& architecture) const;
    // Whether <expanded settings template>/<locale>[/<architecture>] exists.
    bool checkSettingsExist(const std::string& locale, const std::optional<std::string>& architecture) const;

protected:
    std::string familyName_;
    std::string instanceId_;
    std::string neutralInstanceId_;
    std::string instanceName_;
    std::optional<std::string> instanceShortName_;
    std::string sortOrder_;
    std::optional<BW::Deft::Data::Version> hostVersionMin_;
    std::optional<BW::Deft::Data::Version> hostVersionMax_;
    std::optional<std::string> settingsPathTemplate_;
    std::optional<std::string> resourcesPathTemplate_;
    std::vector<std::string> locales_;
    std::vector<std::pair<std::string, std::string>> paths_;
};

class SensorAIWin : public SensorAI {
public:
    SensorAIWin(std::string_view familyId, std::string_view familyName, const pugi::xml_node& hostInstance);
    ~SensorAIWin() override;

    // A definition without `Win64` fits every system; otherwise its bitness must be the system's.
    bool isApplicable() const override;
    // The executable named by the class's LocalServer32 registration; none when anything is
    // missing, unreadable, not absolute, not a file. Never throws.
    std::optional<std::filesystem::path> findMainExecutable() const noexcept;
    std::shared_ptr<entities::HostAppInstance> detect() const override;

private:
    std::optional<bool> win64_;
    std::string clsidPath_;
    std::filesystem::path relativePluginsPath_;
};

// Whether this machine runs a 64-bit system: any processor but x86. Tests replace the probe; an
// empty function restores it.
bool is64BitSystem();
void setSystemBitnessProbe(std::function<bool()> probe);

// Flags of expandVariables.
inline constexpr unsigned trimLeadingSpace = 1;
inline constexpr unsigned trimTrailingSpace = 2;

// Replaces each "${name}" (name: [A-Za-z_.][A-Za-z0-9_.]*) by its value, which is not expanded
// again; anything else, a lone "$" included, is copied. Throws std::runtime_error
// "expandVariables: variable <name> not found" for an unknown name and utfcpp's exception for text
// that is not UTF-8. The flags drop Unicode white space at either end.
std::string expandVariables(const std::string& text, const std::map<std::string, std::string>& variables,
                            unsigned options);

// "appdata" and "userprefs": the roaming application-data folder. Built on first use; a failure
// to find the folder throws and the next call tries again.
const std::map<std::string, std::string>& pathVariables();

}  // namespace bw::bm::detector
