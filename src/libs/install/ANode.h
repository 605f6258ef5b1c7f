#pragma once
// One entry of a package archive's tree: a file or a folder, named or implied by the names below it.
#include "install/FSNode.h"
#include "install/Permissions.h"

#include <cstdint>
#include <optional>
#include <string>

namespace bw::bm::install::data {

class ANode : public FSNodeBase<ANode> {
public:
    static Ptr makeNode(const std::string& name, int kind);

    int kind() const noexcept { return kind_; }
    bool isDirectory() const noexcept { return kind_ == kDirectoryNode; }

    std::uint64_t size() const noexcept { return size_; }
    void setSize(std::uint64_t size) noexcept { size_ = size; }

    // The entry's Unix permission bits; 0 unless it was made on Unix or Mac OS X.
    Rights permissions() const noexcept { return permissions_; }
    void setPermissions(Rights bits) noexcept { permissions_ = bits & 0777; }

    // The name exactly as the archive stores it; none for a folder only implied by deeper names.
    const std::optional<std::string>& entryName() const noexcept { return entryName_; }
    void setEntryName(std::string name) { entryName_ = std::move(name); }

protected:
    ANode(std::string name, int kind) : FSNodeBase(std::move(name)), kind_(kind) {}

private:
    int kind_;
    std::uint64_t size_ = 0;
    Rights permissions_ = 0;
    std::optional<std::string> entryName_;
};

}  // namespace bw::bm::install::data
