#pragma once
// Turns the part of an install record that belongs to the requested host-application instances
// into groups of removal commands, and gives the record text that remains afterwards.
#include "install/ExecCommands.h"

#include <pugixml.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bw::bm::install::internal {

class UninstallProc2 {
public:
    using Groups = std::vector<std::unique_ptr<const exec_commands::Group>>;

    // Parses the record; with `strict`, only files whose content still has the recorded hash go.
    UninstallProc2(std::string record, bool strict);
    ~UninstallProc2();
    UninstallProc2(const UninstallProc2&) = delete;
    UninstallProc2& operator=(const UninstallProc2&) = delete;

    // Builds one group per instance, in order; an instance the record lacks fails.
    void selectInstance(const std::vector<std::string>& instances);

    // One group per processed component, named by its Id.
    const Groups& groups() const noexcept { return groups_; }
    const std::vector<std::string>& componentIds() const noexcept { return componentIds_; }

    // The record without the processed components; none when no component is left.
    std::optional<std::string> makeReducedRecord() const;

private:
    void processComponentNode(const pugi::xml_node& component);
    void processContentNode(const pugi::xml_node& node, exec_commands::Group& group,
                            const std::optional<std::string>& parentPath);
    void processDirectoryNode(const pugi::xml_node& node, exec_commands::Group& group,
                              const std::optional<std::string>& parentPath);
    void processFileNode(const pugi::xml_node& node, exec_commands::Group& group,
                         const std::optional<std::string>& parentPath);

    std::string recordText_;
    pugi::xml_document record_;
    bool strict_;
    Groups groups_;
    std::vector<std::string> componentIds_;
};

}  // namespace bw::bm::install::internal
