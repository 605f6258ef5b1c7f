#include "bmcore/zep/model/InstallationEnvironment.h"

#include <algorithm>
#include <climits>

#include <nlohmann/json.hpp>

#include "bmcore/zep/model/JsonShape.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "bmcore/zep/model/Varparse.h"
#include "common/Utf8.h"

namespace bw::bm::zep {

namespace {

using nlohmann::json;

Varparse::Lookup lookupIn(const std::map<std::string, InstallationEnvironment::Variable>& variables) {
    return [&variables](std::string name) -> boost::optional<const std::string&> {
        const auto found = variables.find(name);
        if (found == variables.end()) return boost::none;
        return found->second.value;
    };
}

bool hasParentElement(const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// The longest path the system opens (PATH_MAX counts the NUL that ends it): a longer destination
// can never be written, and a value repeated in many paths would take memory without end.
constexpr std::size_t kMaxDestinationBytes = PATH_MAX - 1;

// `pattern` expanded with `lookup`, checked to be a destination the system can write.
std::filesystem::path toDestination(const PatternValue& pattern, const Varparse::Lookup& lookup,
                                    Varparse::Flags flags = Varparse::None) {
    std::string expanded;
    try {
        expanded = Varparse::expand(pattern.tokens(), lookup, flags, kMaxDestinationBytes);
    } catch (const VarparseLimitException&) {
        throw PackageException("Pattern '" + utils::escapedControlCharacters(pattern.text()) +
                               "' resolves to a path longer than " + std::to_string(kMaxDestinationBytes) +
                               " bytes, the longest the system takes.");
    }
    // The system reads a path only up to its first NUL, so the checks below would judge another
    // path than the one written ("/a/..\0x" reaches "/a/..").
    if (expanded.find('\0') != std::string::npos)
        throw PackageException("Pattern '" + utils::escapedControlCharacters(pattern.text()) + "' resolves to '" +
                               utils::escapedControlCharacters(expanded) +
                               "', a path holding a NUL character, which the system would cut short there.");
    // Package paths may carry "\" separators written on other systems.
    std::replace(expanded.begin(), expanded.end(), '\\', '/');
    auto path = utils::utf8ToWide(expanded);
    // Values come from the package service, the page and the database; a relative or climbing
    // result would reach outside the places the package names.
    if (!path.is_absolute() || hasParentElement(expanded)) {
        throw PackageException("Pattern '" + utils::escapedControlCharacters(pattern.text()) +
                               "' does not resolve to an absolute path without '..' elements.");
    }
    return path;
}

}  // namespace

std::filesystem::path InstallationEnvironment::resolvePath(const PatternSingular& pattern) const {
    const auto mapped = file_patterns.find(pattern);
    const PatternSingular& chosen = mapped == file_patterns.end() ? pattern : mapped->second;
    return toDestination(chosen, lookupIn(variables));
}

std::filesystem::path InstallationEnvironment::resolveTemplatePath(const PatternValue& pattern) const {
    // Keys are singular, so only a singular template path can equal one.
    const PatternValue* chosen = &pattern;
    if (const auto singular = pattern.asSingular()) {
        if (const auto mapped = file_patterns.find(*singular); mapped != file_patterns.end()) chosen = &mapped->second;
    }
    return toDestination(*chosen, lookupIn(variables), Varparse::SkipExpressions);
}

void from_json(const json& j, InstallationEnvironment& environment) {
    if (const auto variables = j.find("variables"); variables != j.end()) {
        std::map<std::string, InstallationEnvironment::Variable> read;
        for (const auto& [name, value] : requireJsonObject(*variables).items()) {
            InstallationEnvironment::Variable variable;
            variable.value = value.at("value").get<std::string>();
            variable.is_rewritten = value.at("is_rewritten").get<bool>();
            read.emplace(name, std::move(variable));
        }
        environment.variables = std::move(read);
    }
    if (const auto patterns = j.find("file_patterns"); patterns != j.end()) {
        for (const auto& [from, to] : requireJsonObject(*patterns).items())
            environment.file_patterns.emplace(PatternSingular(from), PatternSingular(to.get<std::string>()));
    }
}

void to_json(json& j, const InstallationEnvironment& environment) {
    auto variables = json::object();
    for (const auto& [name, variable] : environment.variables)
        variables[name] = json{{"value", variable.value}, {"is_rewritten", variable.is_rewritten}};
    auto patterns = json::object();
    for (const auto& [from, to] : environment.file_patterns) patterns[from.text()] = to.text();
    j = json::object();
    j["variables"] = std::move(variables);
    j["file_patterns"] = std::move(patterns);
}

std::vector<std::filesystem::path> resolveAllFilePatterns(const Manifest& manifest,
                                                          const InstallationEnvironment& environment) {
    std::vector<std::filesystem::path> paths;
    paths.reserve(manifest.files.size());
    for (const auto& [pattern, entry] : manifest.files) paths.push_back(environment.resolvePath(pattern));
    return paths;
}

}  // namespace bw::bm::zep
