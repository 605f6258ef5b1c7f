/*
 * Reads an install record as XML and works out what to remove for the chosen host-application
 * instances, without deleting anything itself. Each instance leads to its Component element, whose
 * Directory and File children are walked recursively, with the checked path of each folder handed
 * down to its children. The results gather in two parallel lists, the command groups and the
 * component Ids, which stay empty until selectInstance has run. makeReducedRecord then uses the
 * collected Ids to cut those components out of a freshly parsed copy, so the document that was
 * queried is never altered.
 */
#include "install/UninstallProc2.h"

#include "bmcore/logging/Log.h"
#include "common/QuotedPath.h"
#include "install/FSHash.h"
#include "install/FSNode.h"
#include "install/InstallException.h"
#include "install/InstallPaths.h"
#include "install/VariableExpression.h"
#include "platform/KnownFolders.h"

#include <sstream>

namespace bw::bm::install::internal {

namespace fs = std::filesystem;

namespace {

// load_buffer works on its own copy of the text, so `document` keeps no pointer into `text`.
void parseRecord(pugi::xml_document& document, const std::string& text) {
    const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
    if (!parsed)
        throw install_exception("An error occurred while reading install db record: %1% at offset %2%",
                                std::string(parsed.description()), parsed.offset);
}

// The recorded path of a node: absolute, free of ".", ".." and empty elements, inside Program
// Files. A record is a file of the service, but it must never steer a removal elsewhere.
std::string recordedPath(const pugi::xml_node& node, const std::optional<std::string>& parentPath) {
    const std::string name = requiredAttribute(node, "Name");
    // A top-level Name is the full path, a nested one only extends its parent: "/a/b" with the
    // Name "c" gives "/a/b/c".
    const std::string text = parentPath ? *parentPath + "/" + name : name;
    // The empty test must come first, because front() on an empty string is undefined.
    if (text.empty() || !data::isSeparator(text.front()))
        throw install_exception("Install DB error: path %1% is not absolute", text);
    const std::string path = joinCheckedPath(checkPathText(text));
    // Tested on the rebuilt path, the very string that is returned, and not on the raw text.
    if (!isInsideProgramFiles(path))
        throw install_exception("Install DB error: path %1% is not inside Program Files %2%", text,
                                platform::knownFolderPath(platform::KnownFolder::ProgramFiles));
    return path;
}

}  // namespace

// recordText_ keeps the text as it came, for makeReducedRecord to parse again. A malformed record
// throws here, so no object exists without a parsed document.
UninstallProc2::UninstallProc2(std::string record, bool strict) : recordText_(std::move(record)), strict_(strict) {
    parseRecord(record_, recordText_);
}

UninstallProc2::~UninstallProc2() = default;

// The instances must be distinct: one given twice would add its component Id twice, and
// makeReducedRecord would then fail to find it the second time. When an instance is missing, the
// groups built for those before it stay in the lists.
void UninstallProc2::selectInstance(const std::vector<std::string>& instances) {
    pugi::xpath_variable_set bindings;
    // The variable has to be in the set before the query is compiled against it. Binding the
    // instance as a value, instead of pasting it into the expression, keeps quotes in it from
    // changing the query.
    bindings.add("instance", pugi::xpath_type_string);
    const pugi::xpath_query query("/Package/Contents/Component[@HostAppInstance=$instance]", &bindings);
    for (const auto& instance : instances) {
        bindings.set("instance", instance.c_str());
        const pugi::xpath_node_set matches = query.evaluate_node_set(record_);
        if (matches.empty())
            throw install_exception("Record for application instance %1% not found in the installation database",
                                    instance);
        // Only the first matching component is processed, even if several carry this instance.
        processComponentNode(matches.first().node());
    }
}

void UninstallProc2::processComponentNode(const pugi::xml_node& component) {
    const std::string id = requiredAttribute(component, "Id");
    auto group = std::make_unique<exec_commands::Group>();
    group->name = id;
    // No parent path marks the top level, where a Name must be absolute.
    for (const pugi::xml_node& child : component.children()) processContentNode(child, *group, std::nullopt);
    // Stored only after the whole component was walked, so a bad path in it leaves neither a group
    // nor an Id behind.
    groups_.push_back(std::move(group));
    componentIds_.push_back(id);
}

void UninstallProc2::processContentNode(const pugi::xml_node& node, exec_commands::Group& group,
                                        const std::optional<std::string>& parentPath) {
    const std::string name = node.name();
    if (name == "Directory") return processDirectoryNode(node, group, parentPath);
    if (name == "File") return processFileNode(node, group, parentPath);
    // An unknown element gives no command and does not stop the walk; its children are not
    // visited.
    LOG(warning) << "[install] Node type not recognised. nodename = " << name;
}

void UninstallProc2::processDirectoryNode(const pugi::xml_node& node, exec_commands::Group& group,
                                          const std::optional<std::string>& parentPath) {
    const std::string path = recordedPath(node, parentPath);
    // The folder goes at commit, after its contents, and only when it is empty by then.
    if (parentPath)
        group.commands.push_back(std::make_unique<exec_commands::DeleteDirectory>(fs::path(path)));
    else
        group.commands.push_back(std::make_unique<exec_commands::UnsetDirectory>(fs::path(path)));
    // The folder's own command is already in the group, so a parent's command precedes those of
    // its contents.
    for (const pugi::xml_node& child : node.children()) processContentNode(child, group, path);
}

void UninstallProc2::processFileNode(const pugi::xml_node& node, exec_commands::Group& group,
                                     const std::optional<std::string>& parentPath) {
    const std::string path = recordedPath(node, parentPath);
    const std::optional<std::string> recorded = optionalAttribute(node, "Hash");
    // A file recorded without a hash is deleted even in strict mode, as there is nothing to
    // compare it with.
    if (strict_ && recorded) {
        const FSHash onDisk = FSHash::fromFile(path);
        if (!FSHash::fromText(recorded).equals(onDisk)) {
            LOG(warning) << "[install] Hash value of file on disk does not match the database - not deleting "
                            "modified file. "
                         << utils::quotedPath(fs::path(path));
            // Skips this file alone; its siblings are still processed.
            return;
        }
    }
    group.commands.push_back(std::make_unique<exec_commands::DeleteFile>(fs::path(path)));
}

// With components A and B recorded and A selected, the result holds B only; with both selected it
// is none. With nothing selected the whole record comes back, serialised anew.
std::optional<std::string> UninstallProc2::makeReducedRecord() const {
    pugi::xml_document record;
    parseRecord(record, recordText_);
    pugi::xpath_variable_set bindings;
    bindings.add("compid", pugi::xpath_type_string);
    const pugi::xpath_query query("/Package/Contents/Component[@Id=$compid]", &bindings);
    for (const auto& id : componentIds_) {
        bindings.set("compid", id.c_str());
        // Evaluated again for each Id, so it sees the document as the earlier removals left it.
        const pugi::xpath_node_set matches = query.evaluate_node_set(record);
        if (matches.empty())
            throw install_exception("Requested Component node with Id %1% not found in the install record", id);
        pugi::xml_node component = matches.first().node();
        component.parent().remove_child(component);
    }
    if (record.select_nodes("/Package/Contents/Component").empty()) return std::nullopt;
    std::ostringstream out;
    record.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

}  // namespace bw::bm::install::internal
