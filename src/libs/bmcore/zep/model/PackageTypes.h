#pragma once
// The small value records of package requests, instances and manifests, and their JSON forms.
// JSON objects keep their members sorted, so every written text lists members in byte order.
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/optional.hpp>
#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/model/FileOwner.h"

namespace bw::bm::zep {

// The variable values one installation asks for. A name in `user` wins over the same name in `base`.
class Requirements {
public:
    using Map = std::map<std::string, std::string>;
    using value_type = Map::value_type;

    Map user;
    Map base;

    Requirements() = default;
    Requirements(Map userValues, Map baseValues) : user(std::move(userValues)), base(std::move(baseValues)) {}

    // The value in `user`, else in `base`, else nothing.
    boost::optional<const std::string&> lookup(const std::string& name) const;

    // Every name once, with the value a lookup gives: `user` in name order, then the names of
    // `base` that `user` lacks, in name order.
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Requirements::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        iterator() = default;
        reference operator*() const { return *pos_; }
        pointer operator->() const { return &*pos_; }
        iterator& operator++();
        iterator operator++(int) {
            iterator copy = *this;
            ++*this;
            return copy;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept;
        friend bool operator!=(const iterator& a, const iterator& b) noexcept { return !(a == b); }

    private:
        friend class Requirements;
        enum class Phase { User, Base, End };
        iterator(const Requirements* owner, Phase phase);
        void normalise();

        const Requirements* owner_ = nullptr;
        Phase phase_ = Phase::End;
        Map::const_iterator pos_{};
    };
    using const_iterator = iterator;

    iterator begin() const;
    iterator end() const;

    friend bool operator==(const Requirements&, const Requirements&) = default;
};

// Accepted value patterns per name; a name may carry several, kept in the order they were added.
// A pattern "*" accepts every value; a trailing "*" accepts every value with that prefix.
class Constraints : public std::multimap<std::string, std::string> {
public:
    using std::multimap<std::string, std::string>::multimap;
};

// Whether `value` is accepted by one constraint pattern.
bool constraintMatches(const std::string& pattern, const std::string& value);

enum RequirementKeyFlags : int {
    // A constrained name that the requirements lack fails.
    RequireConstrainedKeys = 1,
    // A requirement name that the constraints do not mention fails.
    RejectUnconstrainedKeys = 2,
};

// The names for which `requirements` fail `constraints`; empty when they satisfy them.
std::set<std::string> collectRequirementKeys(const Constraints& constraints, const Requirements& requirements,
                                             int flags);

struct FilePermissions {
    FileOwner owner = FileOwner::inherit;
    // Only the nine permission bits are kept when reading package data.
    std::optional<std::uint32_t> access;

    friend bool operator==(const FilePermissions&, const FilePermissions&) = default;
};

// `default` and `auto` are keywords, hence the trailing underscore.
enum class DeploymentMode : std::int32_t { default_ = 0, direct = 1, service = 2, auto_ = 3 };

struct DeploymentModificationOptions {
    DeploymentMode mode = DeploymentMode::default_;
    bool allow_create_destination_dirs = false;
    bool reuse_local_files = false;

    friend bool operator==(const DeploymentModificationOptions&, const DeploymentModificationOptions&) = default;
};

struct InstallOptions {
    bool conflict_use_alt_dirs = false;
    bool allow_untracked_overwrite = false;
    bool allow_duplicate_install = false;

    friend bool operator==(const InstallOptions&, const InstallOptions&) = default;
};

// "inherit", "root", "user"; `std::logic_error` "Unknown FileOwner value." outside them.
std::string fileOwnerText(FileOwner owner);
// "default", "direct", "service", "auto"; `std::logic_error` "Unknown deployment mode." outside them.
std::string deploymentModeText(DeploymentMode mode);

// Readers fill an existing record and throw the JSON library's errors for missing members and
// wrong types, `std::logic_error` for enumeration texts outside their values.
void from_json(const nlohmann::json& j, Requirements& value);
void to_json(nlohmann::json& j, const Requirements& value);
void from_json(const nlohmann::json& j, Constraints& value);
void to_json(nlohmann::json& j, const Constraints& value);
void from_json(const nlohmann::json& j, FileOwner& value);
void to_json(nlohmann::json& j, const FileOwner& value);
void from_json(const nlohmann::json& j, FilePermissions& value);
void to_json(nlohmann::json& j, const FilePermissions& value);
void from_json(const nlohmann::json& j, DeploymentMode& value);
void to_json(nlohmann::json& j, const DeploymentMode& value);
// A missing "mode" keeps the mode the record had before reading.
void from_json(const nlohmann::json& j, DeploymentModificationOptions& value);
void to_json(nlohmann::json& j, const DeploymentModificationOptions& value);
void from_json(const nlohmann::json& j, InstallOptions& value);
void to_json(nlohmann::json& j, const InstallOptions& value);

// Reads only "mode", when present; everything else is ignored.
void readDeploymentModeField(const nlohmann::json& j, DeploymentMode& mode);

}  // namespace bw::bm::zep
