#pragma once
// The planned installation of one manifest component: folders and files with their owners and
// rights, from which the commands and the install record are made.
#include "install/ANode.h"
#include "install/DataStream.h"
#include "install/FSHash.h"
#include "install/FSNode.h"
#include "install/Permissions.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace bw::bm::install::l_nodes {

class Directory;
class File;

class ILNodeVisitor {
public:
    virtual ~ILNodeVisitor() = default;
    virtual void visitFile(File& file) = 0;
    virtual void visitDirectory(Directory& directory) = 0;
};

class LNode : public data::FSNodeBase<LNode> {
public:
    // 0 gives a File, 1 a Directory.
    static Ptr makeNode(const std::string& name, int kind);

    virtual bool isDirectory() const = 0;
    // Effective values, inherited through the parents (see Directory and File).
    virtual Owner owner() const = 0;
    virtual Owner fileOwner() const = 0;
    virtual Rights rights() const = 0;
    virtual Rights fileRights() const = 0;
    virtual void print(std::ostream& out, int indent) const = 0;
    virtual void applyArchiveEntry(const data::ANode& entry, bool useArchivePermissions) = 0;
    // Calls the visitor's method for this node only; a visitor walks the children itself.
    virtual void accept(ILNodeVisitor& visitor) = 0;

    bool isComponentRoot() const noexcept { return componentRoot_; }

protected:
    explicit LNode(std::string name, bool componentRoot = false)
            : FSNodeBase(std::move(name)), componentRoot_(componentRoot) {}

private:
    bool componentRoot_;
};

// Own values first; then the parent's; Root, 0755 and, for files below, 0644 at the top.
class Directory : public LNode {
public:
    explicit Directory(std::string name, bool componentRoot = false) : LNode(std::move(name), componentRoot) {}

    bool isDirectory() const override { return true; }
    Owner owner() const override;
    Owner fileOwner() const override;
    Rights rights() const override;
    Rights fileRights() const override;
    void print(std::ostream& out, int indent) const override;
    // Takes the entry's permission bits as Rights when asked to.
    void applyArchiveEntry(const data::ANode& entry, bool useArchivePermissions) override;
    void accept(ILNodeVisitor& visitor) override { visitor.visitDirectory(*this); }

    void setOwner(Owner owner) { owner_ = owner; }
    void setRights(Rights rights) { rights_ = rights; }
    void setFileOwner(Owner owner) { fileOwner_ = owner; }
    void setFileRights(Rights rights) { fileRights_ = rights; }
    const std::optional<Owner>& ownOwner() const noexcept { return owner_; }
    const std::optional<Rights>& ownRights() const noexcept { return rights_; }
    const std::optional<Owner>& ownFileOwner() const noexcept { return fileOwner_; }
    const std::optional<Rights>& ownFileRights() const noexcept { return fileRights_; }

private:
    std::optional<Owner> owner_;
    std::optional<Rights> rights_;
    std::optional<Owner> fileOwner_;
    std::optional<Rights> fileRights_;
};

// Own values first; then the parent folder's file owner and file rights; Root and 0644 at the top.
class File : public LNode {
public:
    explicit File(std::string name) : LNode(std::move(name)) {}

    bool isDirectory() const override { return false; }
    Owner owner() const override;
    Owner fileOwner() const override { return owner(); }
    Rights rights() const override;
    Rights fileRights() const override { return rights(); }
    // Fails with "No hash for this file." when the hash has not been computed.
    void print(std::ostream& out, int indent) const override;
    // Takes the entry's path, stored name and size, and its permission bits as Rights when asked to.
    void applyArchiveEntry(const data::ANode& entry, bool useArchivePermissions) override;
    void accept(ILNodeVisitor& visitor) override { visitor.visitFile(*this); }

    void setOwner(Owner owner) { owner_ = owner; }
    void setRights(Rights rights) { rights_ = rights; }
    const std::optional<Owner>& ownOwner() const noexcept { return owner_; }
    const std::optional<Rights>& ownRights() const noexcept { return rights_; }

    // The entry's path inside the package, its names joined with '\' as the install record shows it.
    const std::string& source() const noexcept { return source_; }
    void setSource(std::string source) { source_ = std::move(source); }
    // The entry's name as the archive stores it: what ISourceArchive::openStream is given.
    const std::string& entryName() const noexcept { return entryName_; }
    void setEntryName(std::string name) { entryName_ = std::move(name); }
    std::uint64_t size() const noexcept { return size_; }
    void setSize(std::uint64_t size) noexcept { size_ = size; }

    // Hashes the stream (opening, reading and closing it). Throws install_exception "Could not
    // calculate hash of <entry>: <cause>" when no digest could be made (a damaged entry).
    void computeHash(IDataStream& stream);
    void setHash(std::optional<FSHash> hash) { hash_ = std::move(hash); }
    bool hasHash() const noexcept { return hash_.has_value(); }
    // Fails with "No hash for this file." when there is none.
    const FSHash& hash() const;

private:
    std::string source_;
    std::string entryName_;
    std::optional<Owner> owner_;
    std::optional<Rights> rights_;
    std::uint64_t size_ = 0;
    std::optional<FSHash> hash_;
};

inline LNode::Ptr makeNode(const std::string& name, int kind) { return LNode::makeNode(name, kind); }
// The unnamed folder that holds a component's top-level destinations.
std::shared_ptr<Directory> makeComponentRoot();

}  // namespace bw::bm::install::l_nodes
