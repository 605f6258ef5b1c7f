/*
 * Plans an install as a tree of folders and files, then derives both the commands and the record
 * from that one tree. The constructor reads the archive and parses the manifest; selectComponent
 * then walks the manifest recursively, with contexts_ holding the variable scopes and
 * referenceChain_ the components being expanded. Finished components go into components_, which
 * getGroupedCommands and makeInstallRecord each walk with a visitor. The commands have to be built
 * before the record, because the files are hashed while their commands are made.
 */
#include "install/InstallProc3.h"

#include "install/FSNode.h"
#include "install/InstallException.h"
#include "install/InstallPaths.h"
#include "install/VariableExpression.h"
#include "platform/KnownFolders.h"

#include <algorithm>
#include <iostream>
#include <sstream>

namespace bw::bm::install::internal {

namespace fs = std::filesystem;
using l_nodes::Directory;
using l_nodes::File;
using l_nodes::LNode;

namespace {

// References deeper than this are refused, whatever the manifest's signature.
constexpr std::size_t kMaxReferenceDepth = 64;
// Planning recurses once per nested scope, and a caller may bring its own manifest: deeper nesting
// would exhaust the stack long before it could name a real folder.
constexpr std::size_t kMaxScopeDepth = 512;
// References that fan out would multiply the work without any cycle; no real package comes near.
constexpr std::size_t kMaxReferencesExpanded = 10000;

// Modes from a package never give group or others write access; the executive applies the same
// mask, and planning with it keeps the record equal to what is on disk.
constexpr Rights kPackageRightsMask = 0755;

bool startsWithSeparator(const std::string& text) { return !text.empty() && data::isSeparator(text.front()); }

[[noreturn]] void throwLeafKindMismatch(const std::string& name) {
    throw install_exception("FSNode kind mismatch: leaf node requested, but a stem node %1% already exists",
                            fs::path(name));
}

// The cast is not checked, so the node must already be known to be a folder: callers pass the
// result of getOrCreateStem or test isDirectory() first.
std::shared_ptr<Directory> asDirectory(const LNode::Ptr& node) { return std::static_pointer_cast<Directory>(node); }

// Walks a planned tree into commands, a folder's command before those of its contents.
class flattener_s : public l_nodes::ILNodeVisitor {
public:
    flattener_s(ISourceArchive& archive, std::vector<std::unique_ptr<const exec_commands::Command>>& commands)
            : archive_(archive), commands_(commands) {}

    // A folder directly below the component root is a destination named by the manifest and gets
    // SetDirectory; folders further down get CreateDirectory. The root itself stands for no folder
    // and is not visited, since getGroupedCommands starts at its children.
    void visitDirectory(Directory& directory) override {
        const fs::path path(directory.fullPath('/'));
        const auto up = directory.parent();
        if (up && up->isComponentRoot())
            commands_.push_back(
                std::make_unique<exec_commands::SetDirectory>(path, directory.owner(), directory.rights()));
        else
            commands_.push_back(
                std::make_unique<exec_commands::CreateDirectory>(path, directory.owner(), directory.rights()));
        for (const auto& child : directory.children()) child->accept(*this);
    }

    // The hash computed here stays in the planned file node, where InstallRecVisitor later reads
    // it for the record. So although getGroupedCommands is const, it does change the nodes of the
    // tree.
    void visitFile(File& file) override {
        auto stream = archive_.openStream(file.entryName());
        commands_.push_back(std::make_unique<exec_commands::CreateFile>(fs::path(file.fullPath('/')), stream,
                                                                        file.owner(), file.rights(), file.size()));
        // Read once here for the record; the executive reads the entry again when it writes the file.
        file.computeHash(*stream);
    }

private:
    ISourceArchive& archive_;
    std::vector<std::unique_ptr<const exec_commands::Command>>& commands_;
};

}  // namespace

// Pops the scope that an element pushed, also when its processing throws.
class InstallProc3::ContextGuard {
public:
    explicit ContextGuard(InstallProc3& owner) : owner_(owner) {}
    // Pops directly instead of calling popContext(), which throws on an empty stack; an exception
    // leaving a destructor would end the program. A guard is declared only after its push has
    // succeeded, so a refused push does not cost the enclosing element its scope.
    ~ContextGuard() {
        if (!owner_.contexts_.empty()) owner_.contexts_.pop_back();
    }
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;

private:
    InstallProc3& owner_;
};

InstallProc3::InstallProc3(const std::string& manifest, std::shared_ptr<ISourceArchive> archive)
        : archive_(std::move(archive)) {
    readManifest(manifest);
}

InstallProc3::~InstallProc3() = default;

void InstallProc3::readManifest(const std::string& manifest) {
    archiveRoot_ = archive_->readContents();
    // load_buffer parses a copy of the text, so the caller's manifest string need not outlive the
    // constructor.
    const pugi::xml_parse_result parsed = manifest_.load_buffer(manifest.data(), manifest.size());
    if (!parsed)
        throw install_exception("An error occurred while reading the manifest XML: %1% at offset %2%",
                                std::string(parsed.description()), parsed.offset);
    // Without a match select_node gives an empty result whose attribute() is a null handle, so the
    // test below catches a missing attribute, not an empty one. An empty ProductId passes; an
    // empty InstanceId is refused later by checkInstanceId.
    const pugi::xml_attribute productId = manifest_.select_node("/Package/@ProductId").attribute();
    if (!productId) throw install_exception("The manifest does not contain required attribute ProductId");
    const pugi::xml_attribute instanceId = manifest_.select_node("/Package/@InstanceId").attribute();
    if (!instanceId) throw install_exception("The manifest does not contain required attribute InstanceId");
    productId_ = productId.value();
    instanceId_ = instanceId.value();
    // The identifier names the record file in the service's folder.
    checkInstanceId(instanceId_);
}

void InstallProc3::selectComponent(const std::vector<std::string>& instances, const Variables& variables) {
    const pugi::xml_node contents = manifest_.select_node("/Package/Contents").node();
    if (!contents) throw install_exception("The manifest does not contain required Contents node");
    // The caller's variables form the outermost scope, and every scope pushed during the selection
    // has it as an ancestor.
    pushContext(variables);
    ContextGuard guard(*this);
    referencesExpanded_ = 0;
    variableBytes_ = 0;
    // Nothing of a failed selection is kept.
    struct Rollback {
        std::vector<ComponentRecord>& components;
        bool done = false;
        // Clears the whole list, not just what this call added, so a failure leaves no component
        // planned at all.
        ~Rollback() {
            if (!done) components.clear();
        }
    } rollback{components_};

    // The instance name is bound as a variable, so quotes or other XPath characters in it stay
    // plain text and cannot alter the query. The compiled query refers to this set, which must
    // therefore outlive it; setting a new value before each evaluation is enough to reuse it.
    pugi::xpath_variable_set bindings;
    bindings.add("instance", pugi::xpath_type_string);
    const pugi::xpath_query query("Component[@HostAppInstance=$instance]", &bindings);
    std::vector<pugi::xml_node> found;
    for (const auto& instance : instances) {
        bindings.set("instance", instance.c_str());
        const pugi::xpath_node_set matches = query.evaluate_node_set(contents);
        if (matches.empty())
            throw install_exception("The requested component targeting %1% was not found in the manifest", instance);
        // With several components for one instance, first() takes the one that comes first in the
        // document.
        found.push_back(matches.first().node());
    }
    for (const auto& component : found) processComponent(component);
    rollback.done = true;
}

void InstallProc3::processComponent(const pugi::xml_node& component) {
    const std::string id = requiredAttribute(component, "Id");
    std::cout << "Processing component " << id << std::endl;
    ComponentRecord record{id, requiredAttribute(component, "HostId"), requiredAttribute(component, "HostAppInstance"),
                           l_nodes::makeComponentRoot()};
    // The chain starts with the component itself, so a reference leading back to it is caught as a
    // cycle. If planning throws, the clear() below is skipped, but this assign() starts the chain
    // anew for the next component. The record is stored only once its tree is complete.
    referenceChain_.assign(1, component);
    processSubcomponent(component, record.root);
    referenceChain_.clear();
    components_.push_back(std::move(record));
}

// Expands the body of a <Component>, a <Directory> or the target of a <ComponentRef> in a scope of
// its own. All variables of the element are set before any other child is processed, so a
// <Variable> also applies to siblings written above it.
void InstallProc3::processSubcomponent(const pugi::xml_node& element, const std::shared_ptr<Directory>& directory) {
    pushContext();
    ContextGuard guard(*this);
    processVariable(element);
    for (const pugi::xml_node& child : element.children()) processComponentElement(child, directory);
}

void InstallProc3::processComponentElement(const pugi::xml_node& child, const std::shared_ptr<Directory>& directory) {
    const std::string name = child.name();
    if (name == "Variable") return;
    if (name == "Directory") return processDirectory(child, directory);
    if (name == "File") return processFile(child, directory);
    if (name == "ComponentRef") return processComponentRef(child, directory);
    // Text between elements ends up here too, with an empty name: pugixml drops whitespace-only
    // text by default but keeps other text as a node.
    throw install_exception("Unknown element %1% under <Component> manifest entry", name);
}

void InstallProc3::processVariable(const pugi::xml_node& element) {
    if (contexts_.empty()) throw install_exception("Logic error: no current context while processing package manifest");
    Context& scope = *contexts_.back();
    for (const pugi::xml_node& variable : element.children("Variable")) {
        const std::string name = requiredAttribute(variable, "Name");
        // The value is expanded before it is set, in document order, so definitions higher up in
        // this element are already in the scope and those further down are not. variableBytes_
        // runs on through the whole selection rather than starting again for each element.
        std::string value = expandVariableValue(name, requiredAttribute(variable, "Value"), scope, variableBytes_);
        scope.set(name, std::move(value));
    }
}

// A top-level folder gives an absolute path that is checked against Program Files; a nested one
// gives a relative path that extends its parent. As checkPathText refuses "..", a nested name
// cannot climb back out of the checked destination.
void InstallProc3::processDirectory(const pugi::xml_node& element, const std::shared_ptr<Directory>& parent) {
    // The element's own variables apply to its children only, not to its own attributes.
    const DirectoryAttributes attributes = readDirectoryAttributes(element);
    std::shared_ptr<Directory> directory = parent;
    if (parent->isComponentRoot()) {
        if (!attributes.name) throw install_exception("Top-level <Directory> element MUST provide the Name attribute");
        if (!startsWithSeparator(*attributes.name))
            throw install_exception("Top-level <Directory> name MUST be an absolute path, but given %1%",
                                    fs::path(*attributes.name));
        // The text is normalised before the check, and the same text then names the node, so what
        // was checked is what gets planned. For example "\Apps\Tool\" becomes "/Apps/Tool".
        const std::string destination = joinCheckedPath(checkPathText(*attributes.name));
        const fs::path programFiles = platform::knownFolderPath(platform::KnownFolder::ProgramFiles);
        if (!isInsideProgramFiles(destination))
            throw install_exception("The destination folder %1% is not inside Program Files %2%", fs::path(destination),
                                    programFiles);
        directory = asDirectory(parent->getOrCreateStem(destination));
        applyDirectoryAttributes(*directory, attributes);
    } else {
        const bool named = attributes.name && !attributes.name->empty();
        if (named && startsWithSeparator(*attributes.name))
            throw install_exception("Non-top-level <Directory> element must not be an absolute path: %1%",
                                    fs::path(*attributes.name));
        if (!named && !attributes.source)
            throw install_exception("<Directory> element must provide Source attribute if its name is empty");
        if (named) {
            // The attributes go to each folder along the name: with Name "a/b" and Rights given,
            // both a and b receive them. An element with only a Source skips this and fills the
            // parent folder, which keeps its own attributes.
            for (const auto& part : checkPathText(*attributes.name).elements) {
                directory = asDirectory(directory->getOrCreateStem(part));
                applyDirectoryAttributes(*directory, attributes);
            }
        }
    }
    if (attributes.source) {
        const bool useArchivePermissions = boolAttribute(element, "UseArchivePermissions", false);
        const auto entry = findArchiveNode(*attributes.source);
        if (!entry) throw install_exception("Source path %1% not found in the archive", fs::path(*attributes.source));
        // Only the contents of the source folder are added; its own name does not appear in the
        // destination.
        for (const auto& child : entry->children()) addArchiveSubtree(directory, child, useArchivePermissions);
    }
    // Child elements follow the source contents, so a nested element that names a node already
    // taken from the archive finds it in the tree and has the last word on the owner or rights it
    // gives.
    processSubcomponent(element, directory);
}

void InstallProc3::processFile(const pugi::xml_node& element, const std::shared_ptr<Directory>& parent) {
    if (parent->isComponentRoot())
        throw install_exception("<File> element not allowed at the component level (use <Directory>) first");
    const FileAttributes attributes = readFileAttributes(element);
    if (!attributes.source) throw install_exception("Required attribute Source is missing in a <File> element");
    const auto entry = findArchiveNode(*attributes.source);
    if (!entry) throw install_exception("Source path %1% not found in the archive", fs::path(*attributes.source));
    // A folder has no data to install as a file.
    if (entry->isDirectory())
        throw install_exception("Source path %1% names a folder of the archive, not a file",
                                fs::path(*attributes.source));

    std::shared_ptr<Directory> directory = parent;
    std::string name = entry->name();
    if (attributes.name && !attributes.name->empty()) {
        if (startsWithSeparator(*attributes.name))
            throw install_exception("<File> Name attribute must not be an absolute path: %1%",
                                    fs::path(*attributes.name));
        const CheckedPath path = checkPathText(*attributes.name);
        // Every element but the last is a folder: "docs/readme.txt" creates docs and plans
        // readme.txt inside it. The name is neither empty nor begins with a separator here, so
        // there is at least one element and back() below is valid.
        for (std::size_t i = 0; i + 1 < path.elements.size(); ++i)
            directory = asDirectory(directory->getOrCreateStem(path.elements[i]));
        name = path.elements.back();
    }
    const auto node = directory->getOrCreateChild(name, data::kFileNode);
    // The name may already belong to a folder planned earlier, and getOrCreateChild can hand that
    // node back. The static_cast below is valid only once this has been ruled out.
    if (node->isDirectory()) throwLeafKindMismatch(node->fullPath('/'));
    auto& file = static_cast<File&>(*node);
    if (attributes.owner) file.setOwner(*attributes.owner);
    if (attributes.rights) file.setRights(*attributes.rights);
    file.applyArchiveEntry(*entry, false);
}

// The reference's own variables go into a scope that becomes the parent of the target's scope, so
// they act like arguments to the referenced component. RefId itself is read as written, without
// expanding variables.
void InstallProc3::processComponentRef(const pugi::xml_node& element, const std::shared_ptr<Directory>& directory) {
    pushContext();
    ContextGuard guard(*this);
    processVariable(element);
    const std::string refId = requiredAttribute(element, "RefId");

    pugi::xpath_variable_set bindings;
    bindings.add("refid", pugi::xpath_type_string);
    bindings.set("refid", refId.c_str());
    // Searches the whole manifest, not only <Contents>, so a shared component may stand elsewhere
    // in it. If an Id occurs twice, the first in document order is used.
    const pugi::xpath_query query("//Component[@Id=$refid]", &bindings);
    const pugi::xpath_node_set matches = query.evaluate_node_set(manifest_);
    if (matches.empty()) throw install_exception("Referenced subcomponent %1% not found in the manifest", refId);
    const pugi::xml_node target = matches.first().node();

    // Nodes compare by identity, so this finds the very element that is still being expanded. A
    // component referenced twice side by side is allowed, because it leaves the chain after its
    // first expansion.
    if (std::find(referenceChain_.begin(), referenceChain_.end(), target) != referenceChain_.end())
        throw install_exception("Referenced subcomponent %1% refers back to itself", refId);
    // The chain already holds the starting component, so the first reference sees a size of 1 and
    // the 64th nested one a size of 64, which still passes; the 65th is refused.
    if (referenceChain_.size() > kMaxReferenceDepth)
        throw install_exception("Referenced subcomponent %1% is nested more than %2% levels deep", refId,
                                kMaxReferenceDepth);
    // Counts across all components of the selection. Thirteen levels that each refer twice to the
    // next would need 16382 expansions, with no cycle and far below the depth limit; the 10001st
    // stops them.
    if (++referencesExpanded_ > kMaxReferencesExpanded)
        throw install_exception("The manifest expands more than %1% component references", kMaxReferencesExpanded);
    referenceChain_.push_back(target);
    // Takes the target off the chain on every way out, including an exception, so that the chain
    // holds only components still open.
    struct ChainPop {
        std::vector<pugi::xml_node>& chain;
        ~ChainPop() { chain.pop_back(); }
    } chainPop{referenceChain_};
    processSubcomponent(target, directory);
}

void InstallProc3::pushContext(Variables variables) {
    // The selection and the component take one scope each, every <Directory> one more and every
    // <ComponentRef> two, its own and its target's. Without references, 510 nested folders
    // therefore fit. The check precedes the push, so a refusal leaves the stack unchanged.
    if (contexts_.size() >= kMaxScopeDepth)
        throw install_exception("The manifest nests its elements more than %1% levels deep", kMaxScopeDepth);
    // Each scope is given a bare pointer to its parent. The contexts are held by unique_ptr, so
    // they keep their addresses when the vector grows, and scopes leave in reverse order, so a
    // parent outlives its children.
    const Context* parent = contexts_.empty() ? nullptr : contexts_.back().get();
    contexts_.push_back(std::make_unique<Context>(parent, std::move(variables)));
}

void InstallProc3::popContext() {
    if (contexts_.empty())
        throw install_exception("Logic error: popContext() requested but the context stack is empty");
    contexts_.pop_back();
}

const InstallProc3::Context& InstallProc3::currentContext() const {
    if (contexts_.empty()) throw install_exception("Logic error: no current context while processing package manifest");
    return *contexts_.back();
}

// Must run before the element's own scope is pushed, because it expands against whatever scope is
// current.
InstallProc3::DirectoryAttributes InstallProc3::readDirectoryAttributes(const pugi::xml_node& element) {
    const Context& scope = currentContext();
    const auto expanded = [&](const char* name) {
        return optionalExpandedAttribute(element, name, scope, variableBytes_);
    };
    DirectoryAttributes attributes;
    attributes.name = expanded("Name");
    attributes.source = expanded("Source");
    if (auto text = expanded("Owner")) attributes.owner = parseOwner(*text);
    // The test asks whether the attribute is present, not whether it has text, so a present but
    // empty one still reaches the parser. The mask turns 0666 into 0644 and 0777 into 0755.
    if (auto text = expanded("Rights")) attributes.rights = parseRights(*text) & kPackageRightsMask;
    if (auto text = expanded("FileOwner")) attributes.fileOwner = parseOwner(*text);
    if (auto text = expanded("FileRights")) attributes.fileRights = parseRights(*text) & kPackageRightsMask;
    return attributes;
}

InstallProc3::FileAttributes InstallProc3::readFileAttributes(const pugi::xml_node& element) {
    const Context& scope = currentContext();
    const auto expanded = [&](const char* name) {
        return optionalExpandedAttribute(element, name, scope, variableBytes_);
    };
    FileAttributes attributes;
    attributes.name = expanded("Name");
    attributes.source = expanded("Source");
    if (auto text = expanded("Owner")) attributes.owner = parseOwner(*text);
    if (auto text = expanded("Rights")) attributes.rights = parseRights(*text) & kPackageRightsMask;
    return attributes;
}

// Sets only what the element gives. An absent attribute leaves the value from an earlier element
// or from the node's creation in place.
void InstallProc3::applyDirectoryAttributes(Directory& directory, const DirectoryAttributes& attributes) {
    if (attributes.owner) directory.setOwner(*attributes.owner);
    if (attributes.rights) directory.setRights(*attributes.rights);
    if (attributes.fileOwner) directory.setFileOwner(*attributes.fileOwner);
    if (attributes.fileRights) directory.setFileRights(*attributes.fileRights);
}

// Merges an archive entry and everything below it into the planned tree. A node already planned
// under the same name is reused, so several sources can fill one folder, but a file and a folder
// of the same name fail.
void InstallProc3::addArchiveSubtree(const std::shared_ptr<Directory>& directory,
                                     const std::shared_ptr<data::ANode>& entry, bool useArchivePermissions) {
    const auto node = directory->getOrCreateChild(entry->name(), entry->kind());
    if (node->isDirectory() != entry->isDirectory()) {
        if (entry->isDirectory()) data::throwStemKindMismatch(node->fullPath('/'));
        throwLeafKindMismatch(node->fullPath('/'));
    }
    node->applyArchiveEntry(*entry, useArchivePermissions);
    if (useArchivePermissions) {
        // Set after applyArchiveEntry so that the masked value is the one that stays: an entry
        // with 0775 is planned with 0755.
        const Rights masked = entry->permissions() & kPackageRightsMask;
        if (node->isDirectory())
            asDirectory(node)->setRights(masked);
        else
            static_cast<File&>(*node).setRights(masked);
    }
    if (!entry->isDirectory()) return;
    const auto folder = asDirectory(node);
    for (const auto& child : entry->children()) addArchiveSubtree(folder, child, useArchivePermissions);
}

// Walks down from the archive root one element at a time and gives null at the first name that is
// not found. A leading separator makes no difference, so "/a/b" and "a/b" name the same entry, and
// an empty source gives the root itself.
std::shared_ptr<data::ANode> InstallProc3::findArchiveNode(const std::string& source) const {
    std::shared_ptr<data::ANode> node = archiveRoot_;
    for (const auto& element : checkPathText(source).elements) {
        node = node->findChild(element);
        if (!node) return nullptr;
    }
    return node;
}

// Carries nothing out, but opens and hashes every planned file, so each call reads the whole
// payload again. Groups come in the order in which the components were planned.
InstallProc3::Groups InstallProc3::getGroupedCommands() const {
    Groups groups;
    for (const auto& component : components_) {
        auto group = std::make_unique<exec_commands::Group>();
        group->name = component.id;
        flattener_s flattener(*archive_, group->commands);
        for (const auto& child : component.root->children()) child->accept(flattener);
        groups.push_back(std::move(group));
    }
    return groups;
}

namespace {

// Writes a planned tree below a record element, in the tree's order.
class InstallRecVisitor : public l_nodes::ILNodeVisitor {
public:
    explicit InstallRecVisitor(pugi::xml_node parent) : parent_(parent) {}

    // parent_ moves down to the new element for the children and back afterwards, so that
    // following siblings land on the same level. Only the folder's own name is written; the full
    // path follows from the nesting.
    void visitDirectory(Directory& directory) override {
        pugi::xml_node element = parent_.append_child("Directory");
        element.append_attribute("Name") = directory.name().c_str();
        element.append_attribute("Owner") = ownerToString(directory.owner()).c_str();
        element.append_attribute("Rights") = rightsToString(directory.rights()).c_str();
        const pugi::xml_node outer = parent_;
        parent_ = element;
        for (const auto& child : directory.children()) child->accept(*this);
        parent_ = outer;
    }

    void visitFile(File& file) override {
        const FSHash& hash = file.hash();
        pugi::xml_node element = parent_.append_child("File");
        element.append_attribute("Name") = file.name().c_str();
        element.append_attribute("Owner") = ownerToString(file.owner()).c_str();
        element.append_attribute("Rights") = rightsToString(file.rights()).c_str();
        element.append_attribute("Source") = file.source().c_str();
        // A file without a hash value gets an empty Hash attribute. The temporary string lasts
        // until the end of the statement, and pugixml copies the text into the document.
        element.append_attribute("Hash") = hash.value().value_or(std::string()).c_str();
    }

private:
    pugi::xml_node parent_;
};

}  // namespace

// Starts from the current record if it parses, otherwise from the manifest with its <Contents>
// emptied, then appends the planned components. If the record holds A and B and this install plans
// B and C, the result is A, the new B and C.
std::string InstallProc3::makeInstallRecord(const std::optional<std::string>& current) const {
    pugi::xml_document record;
    bool kept = false;
    if (current) {
        if (record.load_buffer(current->data(), current->size())) {
            kept = true;
            for (const pugi::xpath_node& match : record.select_nodes("/Package/Contents/Component")) {
                pugi::xml_node component = match.node();
                const pugi::xml_attribute id = component.attribute("Id");
                const bool replaced = id && std::any_of(components_.begin(), components_.end(),
                                                        [&](const ComponentRecord& c) { return c.id == id.value(); });
                // Removing a node inside the loop is fine because select_nodes has already
                // collected the matches, and the components are siblings, so none disappears along
                // with another. Entries without an Id are kept.
                if (replaced) component.parent().remove_child(component);
            }
        } else {
            // A failed parse can leave a partial tree behind, which must go before the manifest is
            // copied in.
            record.reset();
        }
    }
    if (!kept) {
        record.append_copy(manifest_.document_element());
        // Clears the elements inside <Contents> but keeps <Contents> itself, which the step below
        // needs, and whatever else the manifest has under <Package>.
        for (const pugi::xpath_node& match : record.select_nodes("/Package/Contents/*")) {
            pugi::xml_node element = match.node();
            element.parent().remove_child(element);
        }
    }
    pugi::xml_node contents = record.select_node("/Package/Contents").node();
    if (!contents)
        throw install_exception(
            "Nearly impossible: the install db record being processed does not contain a <Contents> element");
    for (const auto& component : components_) {
        pugi::xml_node element = contents.append_child("Component");
        element.append_attribute("Id") = component.id.c_str();
        element.append_attribute("HostId") = component.hostId.c_str();
        element.append_attribute("HostAppInstance") = component.hostAppInstance.c_str();
        InstallRecVisitor visitor(element);
        for (const auto& child : component.root->children()) child->accept(visitor);
    }
    std::ostringstream out;
    record.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

}  // namespace bw::bm::install::internal
