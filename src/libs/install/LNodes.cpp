/*
 * Resolves the owner and rights of planned files and folders, fills nodes from archive entries,
 * and prints the tree. A value set on a node wins; otherwise the question climbs through the
 * parents until one has an answer or the top gives the default. A file must have its hash computed
 * or set before it is printed.
 */
#include "install/LNodes.h"

#include "common/QuotedPath.h"
#include "install/InstallException.h"

#include <filesystem>
#include <optional>
#include <string>

namespace bw::bm::install::l_nodes {

namespace {

constexpr Rights kDirectoryRights = 0755;
constexpr Rights kFileRights = 0644;

void writeHead(std::ostream& out, int indent, const char* tag, const LNode& node) {
    out << std::string(static_cast<std::size_t>(indent), ' ') << tag << utils::quotedPath(node.name()) << " | "
        << ownerToString(node.owner()) << ':' << rightsToString(node.rights());
}

}  // namespace

LNode::Ptr LNode::makeNode(const std::string& name, int kind) {
    if (kind == data::kFileNode) return std::make_shared<File>(name);
    if (kind == data::kDirectoryNode) return std::make_shared<Directory>(name);
    throw install_exception("Logic error: unknown LNode kind");
}

std::shared_ptr<Directory> makeComponentRoot() { return std::make_shared<Directory>(std::string(), true); }

Owner Directory::owner() const {
    if (owner_) return *owner_;
    const auto up = parent();
    return up ? up->owner() : Owner::Root;
}

// Values for files climb a chain separate from the folders' own. If a top folder sets file rights
// 0600, a file two levels down without rights in between gets 0600, while the folders still get
// 0755.
Owner Directory::fileOwner() const {
    if (fileOwner_) return *fileOwner_;
    const auto up = parent();
    return up ? up->fileOwner() : Owner::Root;
}

Rights Directory::rights() const {
    if (rights_) return *rights_;
    const auto up = parent();
    return up ? up->rights() : kDirectoryRights;
}

Rights Directory::fileRights() const {
    if (fileRights_) return *fileRights_;
    const auto up = parent();
    return up ? up->fileRights() : kFileRights;
}

void Directory::print(std::ostream& out, int indent) const {
    writeHead(out, indent, "[D]:", *this);
    out << '\n';
    for (const auto& child : children()) child->print(out, indent + 4);
}

void Directory::applyArchiveEntry(const data::ANode& entry, bool useArchivePermissions) {
    if (useArchivePermissions) rights_ = entry.permissions();
}

// Asks the parent for its file owner, not its owner: a folder's own owner does not pass to the
// files in it.
Owner File::owner() const {
    if (owner_) return *owner_;
    const auto up = parent();
    return up ? up->fileOwner() : Owner::Root;
}

Rights File::rights() const {
    if (rights_) return *rights_;
    const auto up = parent();
    return up ? up->fileRights() : kFileRights;
}

void File::print(std::ostream& out, int indent) const {
    // Fetched before the head is written, so a missing hash throws without leaving half a line in
    // the output.
    const FSHash& h = hash();
    writeHead(out, indent, "[F]:", *this);
    out << " (" << utils::quotedPath(source_) << ")"
        << " Hash (" << h.kindText() << ") = " << h.value().value_or(std::string()) << '\n';
}

void File::applyArchiveEntry(const data::ANode& entry, bool useArchivePermissions) {
    source_ = entry.fullPath('\\');
    // An entry without a stored name falls back to its path joined with '/', unlike the '\' form
    // kept in `source_`.
    entryName_ = entry.entryName().value_or(entry.fullPath('/'));
    size_ = entry.size();
    if (useArchivePermissions) rights_ = entry.permissions();
}

void File::computeHash(IDataStream& stream) {
    // The entry must read whole and pass its checks now, before anything is written: a digest that
    // cannot be made means bytes that cannot be trusted, not a file to install without a record.
    std::optional<std::string> digest;
    // This text remains when hashStream returns no digest without throwing; an exception replaces
    // it with its own message.
    std::string cause = "the digest could not be made";
    try {
        digest = hashStream(stream);
    } catch (const std::exception& e) {
        cause = e.what();
    }
    if (!digest)
        throw install_exception("Could not calculate hash of %1%: %2%", std::filesystem::path(entryName_), cause);
    // Reached only with a digest, so a failed attempt leaves an earlier hash in place.
    hash_ = FSHash(FSHash::Kind::Sha256, std::move(digest));
}

const FSHash& File::hash() const {
    if (!hash_) throw install_exception("No hash for this file.");
    return *hash_;
}

}  // namespace bw::bm::install::l_nodes
