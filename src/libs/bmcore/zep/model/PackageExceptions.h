#pragma once
// The package failures: a plain message for logs plus details for the page. All fields are
// values, so copies made by exception_ptr or throw_with_nested keep them.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bmcore/zep/model/ExceptionWithAdditonalJSON.h"
#include "bmcore/zep/model/ManifestFormat.h"

namespace bw::bm::zep {

class PackageException : public std::runtime_error, public ExceptionWithAdditonalJSON {
public:
    // First the package id, then the package revision id on the package service.
    using Resource = std::pair<std::string, std::string>;

    explicit PackageException(const std::string& message);
    PackageException(const std::string& message, std::int64_t instanceId);
    PackageException(const std::string& message, Resource resource);
    PackageException(const std::string& message, std::int64_t instanceId, Resource resource);

    const std::optional<std::int64_t>& instanceId() const noexcept { return instanceId_; }
    const std::optional<Resource>& resource() const noexcept { return resource_; }

    // "id", "resource_package_id" and "resource_package_revision_id", each only when known.
    nlohmann::json additionalJSON() const override;

private:
    std::optional<std::int64_t> instanceId_;
    std::optional<Resource> resource_;
};

class PackageFormatException : public std::runtime_error, public ExceptionWithAdditonalJSON {
public:
    PackageFormatException(const std::string& message, ManifestFormat format);

    const ManifestFormat& format() const noexcept { return format_; }

    // {"manifest_format": {"name": ..., "version": "major.minor.patch"}}
    nlohmann::json additionalJSON() const override;

private:
    ManifestFormat format_;
};

class OwnershipConflictException : public std::runtime_error, public ExceptionWithAdditonalJSON {
public:
    OwnershipConflictException(const std::string& message, std::int64_t ownerId);

    std::int64_t ownerId() const noexcept { return ownerId_; }

    // {"id": owner id}
    nlohmann::json additionalJSON() const override;

private:
    std::int64_t ownerId_;
};

}  // namespace bw::bm::zep
