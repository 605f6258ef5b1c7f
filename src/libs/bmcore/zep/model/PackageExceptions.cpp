/*
 * Builds the package exceptions and turns the context they carry into JSON details next to the
 * message. Each class keeps its context as typed members and creates the JSON object only when
 * additionalJSON is called.
 */
#include "bmcore/zep/model/PackageExceptions.h"

#include <nlohmann/json.hpp>

namespace bw::bm::zep {

PackageException::PackageException(const std::string& message) : std::runtime_error(message) {}

PackageException::PackageException(const std::string& message, std::int64_t instanceId)
        : std::runtime_error(message), instanceId_(instanceId) {}

PackageException::PackageException(const std::string& message, Resource resource)
        : std::runtime_error(message), resource_(std::move(resource)) {}

PackageException::PackageException(const std::string& message, std::int64_t instanceId, Resource resource)
        : std::runtime_error(message), instanceId_(instanceId), resource_(std::move(resource)) {}

// Members appear only for what the chosen constructor set, so an exception made from a message
// alone gives an empty object and not null.
nlohmann::json PackageException::additionalJSON() const {
    auto details = nlohmann::json::object();
    if (instanceId_) details["id"] = *instanceId_;
    // The two resource ids are stored as a pair, so they appear together or not at all.
    if (resource_) {
        details["resource_package_id"] = resource_->first;
        details["resource_package_revision_id"] = resource_->second;
    }
    return details;
}

PackageFormatException::PackageFormatException(const std::string& message, ManifestFormat format)
        : std::runtime_error(message), format_(std::move(format)) {}

nlohmann::json PackageFormatException::additionalJSON() const {
    auto details = nlohmann::json::object();
    // Goes through the format's own to_json, giving an object with the name and the version as
    // text.
    details["manifest_format"] = format_;
    return details;
}

OwnershipConflictException::OwnershipConflictException(const std::string& message, std::int64_t ownerId)
        : std::runtime_error(message), ownerId_(ownerId) {}

nlohmann::json OwnershipConflictException::additionalJSON() const {
    auto details = nlohmann::json::object();
    // The same key as in PackageException, but here it holds the owner's id and is always present.
    details["id"] = ownerId_;
    return details;
}

}  // namespace bw::bm::zep
