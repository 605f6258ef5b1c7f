#pragma once
// Reads the local installation database: a folder that the deployment service writes, one XML
// record per installed product instance, named by that instance's id. Only reads; each call of
// `Detect` reads the folder anew.
#include <filesystem>
#include <memory>
#include <string>

#include "detector/Products.h"

namespace pugi {
class xml_node;
}

namespace bw::bm::detector {

class InstallDetector {
public:
    explicit InstallDetector(std::string folder) : folder_(std::move(folder)) {}

    // The products of every record in the folder, files taken in byte order of their names.
    // A record that cannot be read is logged and skipped; throws std::filesystem::filesystem_error
    // only when the folder itself cannot be listed.
    std::shared_ptr<entities::ProductSet> Detect() const;

    // Adds the instance recorded in `path` to `set`. A file that is not XML is logged and adds
    // nothing; a file whose name is not its own instance id (a copy set aside while a
    // transaction runs) is skipped. Throws for a record that breaks the format; a product that
    // this file created is then taken out of `set` again.
    void process_localdb_entry(const std::filesystem::path& path, entities::ProductSet& set) const;

    // The attribute's value (empty counts as present); logs and throws std::runtime_error "Required
    // attribute not found in a local db file" when it is missing.
    static std::string required_attribute(const pugi::xml_node& element, const char* name);

private:
    std::string folder_;
};

}  // namespace bw::bm::detector
