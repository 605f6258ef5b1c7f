/*
 * Merges two layers of requirement values, checks them against constraint patterns, and converts
 * these and the other package records to and from JSON. A check walks the constraints name by
 * name, looks up the effective value and tries its patterns; it can then walk the merged
 * requirements for names no constraint mentions. The iterator and the lookup both let `user` hide
 * `base`, and must keep agreeing on that. Enumerations pass through their text functions, which
 * throw for values outside the set. Readers change the caller's record member by member, so a
 * throw midway can leave it partly updated.
 */
#include "bmcore/zep/model/PackageTypes.h"

#include "bmcore/zep/model/JsonShape.h"

#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace bw::bm::zep {

// ---- Requirements ----

boost::optional<const std::string&> Requirements::lookup(const std::string& name) const {
    // The result refers to the string inside the map, so it must not outlive that entry.
    if (auto it = user.find(name); it != user.end()) return it->second;
    if (auto it = base.find(name); it != base.end()) return it->second;
    return boost::none;
}

// A begin position is normalised at once because `user` may be empty. Only the User phase sets
// `pos_` here, so an iterator cannot be built directly in the Base phase.
Requirements::iterator::iterator(const Requirements* owner, Phase phase) : owner_(owner), phase_(phase) {
    if (phase_ == Phase::User) {
        pos_ = owner_->user.begin();
        normalise();
    }
}

// Settles on the next entry to yield, or on End. With `user` {a} and `base` {a, b}, stepping past
// the first a reaches the end of `user`, starts `base` at its own a, skips it and stops at b; the
// next step gives End.
void Requirements::iterator::normalise() {
    if (phase_ == Phase::User) {
        if (pos_ != owner_->user.end()) return;
        phase_ = Phase::Base;
        pos_ = owner_->base.begin();
    }
    // Not an `else`: the step above may just have entered the Base phase, whose first entry can be
    // hidden or missing.
    if (phase_ == Phase::Base) {
        // A base name that `user` also holds was yielded in the user phase already.
        while (pos_ != owner_->base.end() && owner_->user.count(pos_->first) != 0) ++pos_;
        if (pos_ == owner_->base.end()) {
            phase_ = Phase::End;
            pos_ = {};
        }
    }
}

Requirements::iterator& Requirements::iterator::operator++() {
    // Stepping an end iterator does nothing.
    if (phase_ != Phase::End) {
        ++pos_;
        normalise();
    }
    return *this;
}

bool operator==(const Requirements::iterator& a, const Requirements::iterator& b) noexcept {
    using Phase = Requirements::iterator::Phase;
    // End iterators are equal whatever their owner, including a default-constructed one. Otherwise
    // phase and owner are compared before `pos_`, since iterators of different maps must not be
    // compared.
    if (a.phase_ == Phase::End || b.phase_ == Phase::End) return a.phase_ == b.phase_;
    return a.phase_ == b.phase_ && a.owner_ == b.owner_ && a.pos_ == b.pos_;
}

Requirements::iterator Requirements::begin() const { return iterator(this, iterator::Phase::User); }
Requirements::iterator Requirements::end() const { return iterator(this, iterator::Phase::End); }

// ---- Constraints ----

bool constraintMatches(const std::string& pattern, const std::string& value) {
    if (pattern == "*") return true;
    if (!pattern.empty() && pattern.back() == '*') {
        // For "lib*" the prefix length is 3, so "lib" and "libfoo" match while "li" is too short.
        // A "*" anywhere but at the end is an ordinary character.
        const std::size_t prefix = pattern.size() - 1;
        return value.size() >= prefix && value.compare(0, prefix, pattern, 0, prefix) == 0;
    }
    return value == pattern;
}

std::set<std::string> collectRequirementKeys(const Constraints& constraints, const Requirements& requirements,
                                             int flags) {
    std::set<std::string> failing;
    for (auto it = constraints.begin(); it != constraints.end();) {
        // All patterns of one name are handled together, and the jump to `range.second` below
        // moves on to the next name. One matching pattern is enough.
        const auto range = constraints.equal_range(it->first);
        if (auto value = requirements.lookup(it->first)) {
            bool matched = false;
            for (auto p = range.first; p != range.second && !matched; ++p)
                matched = constraintMatches(p->second, *value);
            if (!matched) failing.insert(it->first);
        } else if (flags & RequireConstrainedKeys) {
            // Without this flag a constrained name that has no value is passed over.
            failing.insert(it->first);
        }
        it = range.second;
    }
    // The flags are independent bits, so 3 asks for both checks. A set collects the names, so the
    // result is sorted and free of duplicates.
    if (flags & RejectUnconstrainedKeys) {
        for (const auto& [name, value] : requirements) {
            if (constraints.find(name) == constraints.end()) failing.insert(name);
        }
    }
    return failing;
}

void from_json(const nlohmann::json& j, Requirements& value) {
    j.at("base").get_to(value.base);
    j.at("user").get_to(value.user);
}

void to_json(nlohmann::json& j, const Requirements& value) {
    j = nlohmann::json::object();
    j["base"] = value.base;
    j["user"] = value.user;
}

void from_json(const nlohmann::json& j, Constraints& value) {
    // Entries are added to those `value` already holds. A name with an empty array adds none and
    // so counts as unconstrained.
    for (const auto& [name, patterns] : requireJsonObject(j).items()) {
        if (patterns.is_array()) {
            for (const auto& element : patterns) value.emplace(name, element.get<std::string>());
        } else {
            value.emplace(name, patterns.get<std::string>());
        }
    }
}

void to_json(nlohmann::json& j, const Constraints& value) {
    j = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end();) {
        const auto range = value.equal_range(it->first);
        // Only a lone "*" is written as a plain string; a single pattern such as "1.*" still
        // becomes an array. The reader accepts both forms.
        if (std::next(range.first) == range.second && range.first->second == "*") {
            j[it->first] = "*";
        } else {
            auto& patterns = j[it->first] = nlohmann::json::array();
            for (auto p = range.first; p != range.second; ++p) patterns.push_back(p->second);
        }
        it = range.second;
    }
}

// ---- Enumerations ----

std::string fileOwnerText(FileOwner owner) {
    switch (owner) {
        case FileOwner::inherit: return "inherit";
        case FileOwner::root: return "root";
        case FileOwner::user: return "user";
    }
    // Reached only by a number cast to the enumeration that matches no enumerator.
    throw std::logic_error("Unknown FileOwner value.");
}

void from_json(const nlohmann::json& j, FileOwner& value) {
    // The text must match exactly, including case; `value` stays unchanged when this throws.
    const auto text = j.get<std::string>();
    if (text == "root") {
        value = FileOwner::root;
    } else if (text == "user") {
        value = FileOwner::user;
    } else if (text == "inherit") {
        value = FileOwner::inherit;
    } else {
        throw std::logic_error("Unknown FileOwner type.");
    }
}

void to_json(nlohmann::json& j, const FileOwner& value) { j = fileOwnerText(value); }

std::string deploymentModeText(DeploymentMode mode) {
    switch (mode) {
        case DeploymentMode::default_: return "default";
        case DeploymentMode::direct: return "direct";
        case DeploymentMode::service: return "service";
        case DeploymentMode::auto_: return "auto";
    }
    throw std::logic_error("Unknown deployment mode.");
}

void from_json(const nlohmann::json& j, DeploymentMode& value) {
    const auto text = j.get<std::string>();
    if (text == "default") {
        value = DeploymentMode::default_;
    } else if (text == "direct") {
        value = DeploymentMode::direct;
    } else if (text == "service") {
        value = DeploymentMode::service;
    } else if (text == "auto") {
        value = DeploymentMode::auto_;
    } else {
        throw std::logic_error("Unknown Deployment mode type.");
    }
}

void to_json(nlohmann::json& j, const DeploymentMode& value) { j = deploymentModeText(value); }

// ---- FilePermissions ----

namespace {

// Masks the number read from "access": "4755" becomes 0755.
constexpr std::uint32_t kPermissionBits = 0777;

// Read the way an input stream with the octal base does: leading white space skipped, digits up to
// the first other character, 0 when there is no digit.
std::uint32_t readOctal(const std::string& text) {
    std::istringstream in(text);
    std::uint32_t value = 0;
    in >> std::oct >> value;
    return value;
}

}  // namespace

void from_json(const nlohmann::json& j, FilePermissions& value) {
    j.at("owner").get_to(value.owner);
    if (auto it = j.find("access"); it != j.end()) {
        // Package data never sets set-user-id, set-group-id or sticky bits on our files.
        value.access = readOctal(it->get<std::string>()) & kPermissionBits;
    } else {
        // Clears an earlier value, so a missing "access" reads as unset and not as mode 0.
        value.access.reset();
    }
}

// Every throwing step runs before `j` is touched: the JSON library's converting constructor leaks
// what `j` holds when a conversion throws.
void to_json(nlohmann::json& j, const FilePermissions& value) {
    std::string owner = fileOwnerText(value.owner);
    j = nlohmann::json::object();
    j["owner"] = std::move(owner);
    // Tests presence, not the number: mode 0 is written as "0", an unset one is left out. Octal
    // 0755 is written as "755", without a leading zero, and reads back the same.
    if (value.access) {
        std::ostringstream out;
        out << std::oct << *value.access;
        j["access"] = out.str();
    }
}

// ---- Options ----

void from_json(const nlohmann::json& j, DeploymentModificationOptions& value) {
    // value() throws type error 306 when `j` is not an object.
    value.allow_create_destination_dirs = j.value("allow_create_destination_dirs", false);
    // A missing flag becomes false, whereas a missing "mode" leaves the record's mode alone.
    value.reuse_local_files = j.value("reuse_local_files", false);
    readDeploymentModeField(j, value.mode);
}

void to_json(nlohmann::json& j, const DeploymentModificationOptions& value) {
    std::string mode = deploymentModeText(value.mode);
    j = nlohmann::json::object();
    j["mode"] = std::move(mode);
    j["allow_create_destination_dirs"] = value.allow_create_destination_dirs;
    j["reuse_local_files"] = value.reuse_local_files;
}

void readDeploymentModeField(const nlohmann::json& j, DeploymentMode& mode) {
    // Anything but an object is ignored here, but an unknown mode text still throws.
    if (!j.is_object()) return;
    if (auto it = j.find("mode"); it != j.end()) it->get_to(mode);
}

void from_json(const nlohmann::json& j, InstallOptions& value) {
    j.at("conflict_use_alt_dirs").get_to(value.conflict_use_alt_dirs);
    j.at("allow_untracked_overwrite").get_to(value.allow_untracked_overwrite);
    // Reset first, so a missing member gives false and not the record's old value. The two members
    // above are required.
    value.allow_duplicate_install = false;
    if (auto it = j.find("allow_duplicate_install"); it != j.end()) it->get_to(value.allow_duplicate_install);
}

void to_json(nlohmann::json& j, const InstallOptions& value) {
    j = nlohmann::json::object();
    j["conflict_use_alt_dirs"] = value.conflict_use_alt_dirs;
    j["allow_untracked_overwrite"] = value.allow_untracked_overwrite;
    j["allow_duplicate_install"] = value.allow_duplicate_install;
}

}  // namespace bw::bm::zep
