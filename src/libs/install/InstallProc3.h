#pragma once
// Turns the install manifest of one package into the file-system work of an install: selects the
// components of the requested host-application instances, plans their folders and files, gives one
// command group per component and writes the install record afterwards.
#include "install/ExecCommands.h"
#include "install/LNodes.h"
#include "install/Permissions.h"
#include "install/SourceArchive.h"
#include "install/VariableContext.h"

#include <pugixml.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bw::bm::install::internal {

class InstallProc3 {
public:
    using Context = VariableContext;
    using Variables = std::map<std::string, std::string>;
    using Groups = std::vector<std::unique_ptr<const exec_commands::Group>>;

    struct ComponentRecord {
        std::string id;
        std::string hostId;
        std::string hostAppInstance;
        std::shared_ptr<l_nodes::Directory> root;
    };

    struct DirectoryAttributes {
        std::optional<std::string> name;
        std::optional<std::string> source;
        std::optional<Owner> owner;
        std::optional<Rights> rights;
        std::optional<Owner> fileOwner;
        std::optional<Rights> fileRights;
    };

    struct FileAttributes {
        std::optional<std::string> name;
        std::optional<std::string> source;
        std::optional<Owner> owner;
        std::optional<Rights> rights;
    };

    // Reads the archive's entries and parses the manifest; fails when it is not XML or lacks
    // ProductId or InstanceId, or when InstanceId is not a plain file name.
    InstallProc3(const std::string& manifest, std::shared_ptr<ISourceArchive> archive);
    ~InstallProc3();
    InstallProc3(const InstallProc3&) = delete;
    InstallProc3& operator=(const InstallProc3&) = delete;

    const std::string& productId() const noexcept { return productId_; }
    // Names the install record file.
    const std::string& instanceId() const noexcept { return instanceId_; }

    // Finds the component of every instance first, then plans them in the order asked. Once.
    void selectComponent(const std::vector<std::string>& instances, const Variables& variables);
    // One group per planned component, named by its Id. Hashes every planned file on the way.
    Groups getGroupedCommands() const;
    // The install record after this install, from the current one (none when there is no file).
    std::string makeInstallRecord(const std::optional<std::string>& current) const;

    const std::vector<ComponentRecord>& components() const noexcept { return components_; }

protected:
    // The steps of the planning; protected so that the tests can drive the scope stack directly.
    class ContextGuard;

    void readManifest(const std::string& manifest);
    void processComponent(const pugi::xml_node& component);
    void processSubcomponent(const pugi::xml_node& element, const std::shared_ptr<l_nodes::Directory>& directory);
    void processComponentElement(const pugi::xml_node& child, const std::shared_ptr<l_nodes::Directory>& directory);
    void processVariable(const pugi::xml_node& element);
    void processDirectory(const pugi::xml_node& element, const std::shared_ptr<l_nodes::Directory>& parent);
    void processFile(const pugi::xml_node& element, const std::shared_ptr<l_nodes::Directory>& parent);
    void processComponentRef(const pugi::xml_node& element, const std::shared_ptr<l_nodes::Directory>& directory);
    void pushContext(Variables variables = {});
    void popContext();
    const Context& currentContext() const;
    DirectoryAttributes readDirectoryAttributes(const pugi::xml_node& element);
    FileAttributes readFileAttributes(const pugi::xml_node& element);
    static void applyDirectoryAttributes(l_nodes::Directory& directory, const DirectoryAttributes& attributes);
    void addArchiveSubtree(const std::shared_ptr<l_nodes::Directory>& directory,
                           const std::shared_ptr<data::ANode>& entry, bool useArchivePermissions);
    std::shared_ptr<data::ANode> findArchiveNode(const std::string& source) const;

private:
    std::shared_ptr<ISourceArchive> archive_;
    std::shared_ptr<data::ANode> archiveRoot_;
    pugi::xml_document manifest_;
    std::string productId_;
    std::string instanceId_;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<ComponentRecord> components_;
    // The components being expanded through references, to stop cycles.
    std::vector<pugi::xml_node> referenceChain_;
    // References expanded by the current selection, to bound their fan-out.
    std::size_t referencesExpanded_ = 0;
    // Bytes the variables of the current selection gave, by their definitions and their uses, to
    // bound them together.
    std::size_t variableBytes_ = 0;
};

}  // namespace bw::bm::install::internal
