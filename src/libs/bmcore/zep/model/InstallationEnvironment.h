#pragma once
// What one installation resolved when it was built: the final value of every variable and the
// pattern each named file pattern is to be resolved through. It turns the package's path patterns
// into file-system paths.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PatternValue.h"

namespace bw::bm::zep {

struct InstallationEnvironment {
    struct Variable {
        std::string value;
        bool is_rewritten = false;  // decided by whoever builds the environment; only carried here

        friend bool operator==(const Variable&, const Variable&) = default;
    };

    std::map<std::string, Variable> variables;
    std::map<PatternSingular, PatternSingular, PatternLess> file_patterns;

    // The pattern goes through `file_patterns` once (the replacement is not looked up again), then
    // its variables are expanded and "\" separators become "/". Throws the expander's error for a
    // variable the environment lacks, and PackageException naming the pattern when the result is
    // not an absolute path or holds a ".." element or a NUL: a destination must stay where the package
    // names it.
    std::filesystem::path resolvePath(const PatternSingular& pattern) const;

    // The same for template paths, which may hold expressions: each expression contributes nothing,
    // so a path ending in one resolves to the folder before it.
    std::filesystem::path resolveTemplatePath(const PatternValue& pattern) const;

    friend bool operator==(const InstallationEnvironment&, const InstallationEnvironment&) = default;
};

void from_json(const nlohmann::json& j, InstallationEnvironment& environment);
void to_json(nlohmann::json& j, const InstallationEnvironment& environment);

// The resolved path of every file entry of `manifest`, in path text order; directories are left
// out. Stops at the first entry that fails to resolve.
std::vector<std::filesystem::path> resolveAllFilePatterns(const Manifest& manifest,
                                                          const InstallationEnvironment& environment);

// For an installed instance: any record with the recorded `manifest` and `environment`.
template <class Instance>
requires requires(const Instance& i) {
    i.manifest;
    i.environment;
}
std::vector<std::filesystem::path> resolveAllFilePatterns(const Instance& instance) {
    return resolveAllFilePatterns(instance.manifest, instance.environment);
}

}  // namespace bw::bm::zep
