/*
 * Turns a host application definition into a sensor and probes the machine with it. The
 * constructors read and check the XML and throw when it is wrong, so probing works from stored
 * values alone. Detection starts with a record filled from the definition, finds the executable
 * through the registry, checks its version, and only then adds paths, architecture and locales.
 * Locale folders are found by expanding a path template with per-user folders. The replaceable
 * bitness probe is shared by all sensors and guarded by a mutex.
 */
#include "detector/SensorAI.h"

#include <utf8.h>
#include <algorithm>
#include <mutex>
#include <pugixml.hpp>
#include <stdexcept>
#include <system_error>

#include "bmcore/logging/Log.h"
#include "bmcore/sysinfo/bwsysinfo.h"
#include "bmcore/zep/model/Varparse.h"
#include "common/Mutex.h"
#include "common/Utf8.h"
#include "platform/Registry.h"
#include "winsupport/RegKey.h"

namespace bw::bm::detector {

namespace fs = std::filesystem;
using BW::Deft::Data::Version;

namespace {

constexpr std::string_view kFamilyId = "Adobe.Illustrator";

[[noreturn]] void missing(const char* attribute) {
    throw std::runtime_error(std::string("Host Application Definition XML error. The required attribute ") + attribute +
                             " is missing");
}

std::string required(const pugi::xml_node& node, const char* name) {
    const auto a = node.attribute(name);
    // For pugixml, empty() means that the attribute is absent, not that its text is empty: Name=""
    // passes and yields an empty string.
    if (a.empty()) missing(name);
    return a.value();
}

std::optional<std::string> optional(const pugi::xml_node& node, const char* name) {
    const auto a = node.attribute(name);
    if (a.empty()) return std::nullopt;
    return std::string(a.value());
}

// A missing bound is allowed and stays unset. A malformed one throws, so that a typing error does
// not pass for having no limit.
std::optional<Version> versionBound(const pugi::xml_node& node, const char* name) {
    const auto text = optional(node, name);
    if (!text) return std::nullopt;
    auto v = Version::fromString(*text);
    if (!v) {
        throw std::runtime_error(std::string("Host Application Definition XML error. The attribute ") + name +
                                 " is not a version: " + *text);
    }
    return v;
}

// On POSIX only the slash separates path elements, so "A\B" would otherwise be taken as a single
// name.
std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bw::Mutex g_probeLock;
// Empty means that is64BitSystem asks the system itself.
std::function<bool()> g_bitnessProbe BM_GUARDED_BY(g_probeLock);

}  // namespace

SensorAI::SensorAI(std::string_view, std::string_view familyName, const pugi::xml_node& node)
        : familyName_(familyName) {
    instanceId_ = required(node, "Id");
    neutralInstanceId_ = required(node, "NeutralInstanceId");
    instanceName_ = required(node, "Name");
    instanceShortName_ = optional(node, "ShortName");
    sortOrder_ = optional(node, "SortOrder").value_or("");
    hostVersionMin_ = versionBound(node, "AIVersionMin");
    hostVersionMax_ = versionBound(node, "AIVersionMax");
    settingsPathTemplate_ = optional(node, "SettingsPath");
    resourcesPathTemplate_ = optional(node, "ResourcesPath");

    if (const auto list = node.child("Paths")) {
        for (const auto& child : list.children()) {
            const auto name = child.attribute("Name");
            // Entries without a name or content are passed over without an error; the others keep
            // their document order.
            if (name.empty() || !child.first_child()) continue;
            paths_.emplace_back(name.value(), child.first_child().value());
        }
    }

    // The id is bound as a variable: no quote in it can change the query.
    pugi::xpath_node match;
    // The leading // searches the whole document and not just below this node, so several
    // definitions can share one list. A definition that names no set takes the list without an Id.
    if (const auto setId = optional(node, "LocaleSet")) {
        pugi::xpath_variable_set variables;
        variables.set("id", setId->c_str());
        match = node.select_node(pugi::xpath_query("//LocaleSet[@Id=$id]", &variables));
    } else {
        match = node.select_node("//LocaleSet[not(@Id)]");
    }
    const std::string list = match.node() ? match.node().child_value() : "";
    std::size_t pos = 0;
    static constexpr const char* separators = " \n\r\t\b\v\f";
    // Cuts the text at runs of separators. For " en_US  de_DE" the first word runs from 1 to 6;
    // the next starts at 8 and has no separator after it, so the rest is taken, `pos` becomes npos
    // and the next search ends the loop.
    while ((pos = list.find_first_not_of(separators, pos)) != std::string::npos) {
        const auto end = list.find_first_of(separators, pos);
        locales_.push_back(list.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    // Reached both when no list matched and when the list holds nothing but separators.
    if (locales_.empty()) {
        throw std::runtime_error("The XML host app definition does not supply locale list for host " + instanceId_);
    }
}

SensorAI::~SensorAI() = default;

std::string_view SensorAI::familyId() const { return kFamilyId; }
std::string_view SensorAI::familyName() const { return familyName_; }

// Carries only what the definition says, nothing probed, so detect can return it as it is when the
// application is not found.
std::shared_ptr<entities::HostAppInstance> SensorAI::makeInstance() const {
    auto i = std::make_shared<entities::HostAppInstance>(std::string(kFamilyId), familyName_, instanceId_,
                                                         neutralInstanceId_, instanceName_, instanceShortName_);
    i->setSettingsPathTemplate(settingsPathTemplate_);
    // Without a template of its own, the resources path uses the settings template.
    i->setResourcesPathTemplate(resourcesPathTemplate_ ? resourcesPathTemplate_ : settingsPathTemplate_);
    i->setPaths(paths_);
    i->setHostVersionRange(hostVersionMin_, hostVersionMax_);
    i->setSortOrder(sortOrder_);
    return i;
}

std::vector<std::string> SensorAI::probeLocales(const std::optional<std::string>& architecture) const {
    std::vector<std::string> found;
    // The found locales keep the order of the definition's list.
    for (const auto& locale : locales_) {
        if (checkSettingsExist(locale, architecture)) found.push_back(locale);
    }
    return found;
}

bool SensorAI::checkSettingsExist(const std::string& locale, const std::optional<std::string>& architecture) const {
    if (!settingsPathTemplate_) {
        LOG(error) << "[detector] Cannot probe for locale-specific settings folder: SettingsPathTemplate not provided";
        return false;
    }
    // The locale comes from the downloaded list: it names one folder, never a path of its own.
    if (locale.empty() || locale == "." || locale == ".." || locale.find_first_of("/\\") != std::string::npos) {
        return false;
    }
    // Expansion comes before the slashes are turned, so backslashes inside a variable's value are
    // converted too. An unknown variable throws, and the exception passes through detect to its
    // caller.
    fs::path folder = utils::utf8ToWide(
        slashes(expandVariables(*settingsPathTemplate_, pathVariables(), trimLeadingSpace | trimTrailingSpace)));
    folder /= locale;
    // With the locale "en_US" and the architecture "x64", the folder looked for is <settings
    // path>/en_US/x64.
    if (architecture) folder /= *architecture;
    std::error_code ec;
    return fs::exists(folder, ec) && !ec;
}

SensorAIWin::SensorAIWin(std::string_view familyId, std::string_view familyName, const pugi::xml_node& node)
        : SensorAI(familyId, familyName, node) {
    if (const auto win64 = optional(node, "Win64")) {
        // Only the first letter counts: "Yes" and "true" give true, while "no" and an empty value
        // give false. Without the attribute win64_ stays unset, which isApplicable treats
        // differently from false.
        win64_ = !win64->empty() && std::string_view("TYty").find((*win64)[0]) != std::string_view::npos;
    }
    clsidPath_ = required(node, "CLSIDPath");
    const std::string relative = slashes(required(node, "RelativePluginsPath"));
    relativePluginsPath_ = utils::utf8ToWide(relative);
    // Joining an absolute path to the executable's folder would drop that folder altogether. The
    // test follows the conversion of slashes, so a leading backslash is caught as well.
    if (relativePluginsPath_.is_absolute()) {
        throw std::runtime_error(
            "Host Application Definition XML error. The attribute RelativePluginsPath must be a relative path: " +
            relative);
    }
}

SensorAIWin::~SensorAIWin() = default;

// Unset fits every system. Otherwise the bitness must be equal, so a definition marked as not
// 64-bit does not apply to a 64-bit system.
bool SensorAIWin::isApplicable() const { return !win64_ || *win64_ == is64BitSystem(); }

// Follows the registry in two steps: the key at clsidPath_ gives the class id, and LocalServer32
// below that class gives the command line that starts the application. Whatever fails or throws on
// the way counts as not installed.
std::optional<fs::path> SensorAIWin::findMainExecutable() const noexcept {
    namespace bp = bw::platform;
    try {
        // 32-bit and 64-bit programs register their classes in separate registry views. An unset
        // win64_ reads the 32-bit one.
        const bp::DWORD access = bp::KEY_READ | (win64_.value_or(false) ? bp::KEY_WOW64_64KEY : bp::KEY_WOW64_32KEY);
        const BW::Winsupport::RegKey classes(bp::HKEY_CLASSES_ROOT, false);
        const auto clsid = classes.open(clsidPath_, access).readValue(nullptr, nullptr);
        if (!clsid) return std::nullopt;
        const auto command = classes.open("CLSID\\" + *clsid + "\\LocalServer32", access).readValue(nullptr, nullptr);
        if (!command) return std::nullopt;

        // The executable, quoted or not, then switches; a quoted one may hold spaces.
        std::string value = slashes(*command);
        std::string exe;
        if (!value.empty() && value[0] == '"') {
            const auto close = value.find('"', 1);
            // An opening quote without a closing one gives no usable path.
            if (close == std::string::npos) return std::nullopt;
            exe = value.substr(1, close - 1);
        } else {
            // Switches start at " /"; without one, find returns npos and the whole text is kept.
            // With two spaces before the switch the match is at the second, which leaves a space
            // for the loop below to strip.
            exe = value.substr(0, value.find(" /"));
            while (!exe.empty() && exe.back() == ' ') exe.pop_back();
        }
        const fs::path path = utils::utf8ToWide(exe);
        std::error_code ec;
        if (!path.is_absolute() || !fs::exists(path, ec) || fs::is_directory(path, ec)) return std::nullopt;
        return path;
    } catch (...) {
        return std::nullopt;
    }
}

std::shared_ptr<entities::HostAppInstance> SensorAIWin::detect() const {
    auto record = makeInstance();
    const auto exe = findMainExecutable();
    if (!exe) return record;
    const auto version = sysinfo::getFileVersion(boost::filesystem::path(exe->string()));
    // A version that cannot be read or lies outside the definition's range counts as not
    // installed: the class may belong to another release. Nothing has been written to the record
    // up to here.
    if (!version || !version->isWithin(hostVersionMin_, hostVersionMax_)) return record;

    // Purely textual, so the folder need not exist. "/apps/A/bin/a.exe" with "../Plug-ins/" gives
    // "/apps/A/Plug-ins/"; the next line then drops the trailing slash.
    fs::path plugins = (exe->parent_path() / relativePluginsPath_).lexically_normal();
    if (plugins.has_parent_path() && !plugins.has_filename()) plugins = plugins.parent_path();
    // Must agree with the registry view chosen in findMainExecutable, where unset also counts as
    // 32-bit.
    const std::string architecture = win64_.value_or(false) ? "x64" : "x86";
    record->setMainExecutablePath(*exe);
    record->setPluginPath(plugins.string());
    record->setEnabled(true);
    record->setArchitecture(architecture);
    record->setFoundLocales(probeLocales(architecture));
    // A single locale leaves nothing to choose. With none or several, the selection is left to
    // others.
    if (record->foundLocales().size() == 1) record->setSelectedLocale(record->foundLocales().front());
    return record;
}

bool is64BitSystem() {
    std::function<bool()> probe;
    {
        // The probe is copied under the lock and called after its release, so a slow probe blocks
        // nobody and may itself call setSystemBitnessProbe.
        bw::MutexLock g(g_probeLock);
        probe = g_bitnessProbe;
    }
    if (probe) return probe();
    // Every architecture other than X86 counts as 64-bit.
    return sysinfo::getArchitecture() != sysinfo::Architecture::X86;
}

// An empty function brings back the system's own answer.
void setSystemBitnessProbe(std::function<bool()> probe) {
    bw::MutexLock g(g_probeLock);
    g_bitnessProbe = std::move(probe);
}

namespace {

// The same white space as the package model's templates.
bool isSpace(std::uint32_t cp) { return Varparse::isWhitespace(static_cast<char32_t>(cp)); }

// ASCII only, and a dot may begin a name.
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

// Replaces each ${name} with its value, which is inserted as it is: it is neither expanded again
// nor trimmed. What is not a complete reference, such as "${1}" or "${a", is copied as plain text.
std::string expandVariables(const std::string& text, const std::map<std::string, std::string>& variables,
                            unsigned options) {
    using It = std::string::const_iterator;
    const It end = text.end();
    It cur = text.begin();
    if (options & trimLeadingSpace) {
        while (cur != end) {
            It next = cur;
            if (!isSpace(utf8::next(next, end))) break;
            cur = next;
        }
    }
    std::string out;
    // Where the next non-space starts, once looked for: positions up to it cannot be trailing.
    It nonSpace = cur;
    bool looked = false;
    while (cur != end) {
        // Looks ahead only after passing the last known non-space, so a run of spaces is not
        // scanned again for each of its characters. In "a b  " the look from 1 finds "b" at 2, so
        // the space at 1 is copied; the look from 3 reaches the end, and the result is "a b".
        if ((options & trimTrailingSpace) && (!looked || cur > nonSpace)) {
            It probe = cur;
            while (probe != end) {
                It next = probe;
                if (!isSpace(utf8::next(next, end))) break;
                probe = next;
            }
            if (probe == end) break;
            nonSpace = probe;
            looked = true;
        }
        // Four characters is the shortest reference, "${a}". The length test must come first, as
        // it keeps cur[1] and cur[2] inside the text.
        if (*cur == '$' && end - cur >= 4 && cur[1] == '{' && isNameStart(cur[2])) {
            It name = cur + 2;
            It after = name + 1;
            while (after != end && isNameChar(*after)) ++after;
            if (after != end && *after == '}') {
                const std::string key(name, after);
                const auto it = variables.find(key);
                if (it == variables.end()) throw std::runtime_error("expandVariables: variable " + key + " not found");
                out += it->second;
                cur = after + 1;
                continue;
            }
        }
        // Copies a whole code point, which keeps `cur` on a character boundary for the next look
        // ahead. Malformed UTF-8 makes utf8::next throw.
        const std::uint32_t cp = utf8::next(cur, end);
        utf8::append(cp, std::back_inserter(out));
    }
    return out;
}

const std::map<std::string, std::string>& pathVariables() {
    // A throwing initialiser leaves it unset, so the next call tries again.
    static const std::map<std::string, std::string> variables = [] {
        // Looked up once and kept for the life of the process, so a later change of these folders
        // is not noticed. A template that names any other variable fails in expandVariables.
        return std::map<std::string, std::string>{
            {"appdata", sysinfo::getSpecialFolderPath(sysinfo::SpecialFolder::AppData).string()},
            {"userprefs", sysinfo::getSpecialFolderPath(sysinfo::SpecialFolder::UserPrefs).string()},
        };
    }();
    return variables;
}

}  // namespace bw::bm::detector
