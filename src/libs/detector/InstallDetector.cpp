/*
 * Builds a product set from a folder of XML records. The folder is listed and sorted first, then
 * each regular file is parsed and adds one instance with its components to a product that is
 * looked up or created. All files feed the same set, so records sharing a ProductId gather under
 * one product. A failing record is logged and ends there, and the reading goes on with the next
 * one.
 */
#include "detector/InstallDetector.h"

#include <algorithm>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "bmcore/logging/Log.h"

namespace bw::bm::detector {

namespace fs = std::filesystem;
using entities::Product;
using entities::ProductInstance;
using entities::ProductSet;

namespace {

// The comparison is case-sensitive. A missing or unknown type gives Unspecified and does not fail
// the record.
Product::Type typeOf(const pugi::xml_attribute& type) {
    if (!type) return Product::Type::Unspecified;
    const std::string_view text = type.value();
    if (text == "plugin") return Product::Type::Plugin;
    if (text == "application") return Product::Type::Application;
    return Product::Type::Unspecified;
}

// Takes a product that one file created out of the set again unless the file was read whole.
class CreatedProductGuard {
public:
    // `created` is null when the product was already in the set. The destructor then does nothing,
    // and the instances that earlier files added stay.
    CreatedProductGuard(ProductSet& set, std::shared_ptr<Product> created) : set_(set), created_(std::move(created)) {}
    CreatedProductGuard(const CreatedProductGuard&) = delete;
    CreatedProductGuard& operator=(const CreatedProductGuard&) = delete;
    ~CreatedProductGuard() {
        if (created_) set_.remove(created_);
    }
    void release() noexcept { created_.reset(); }

private:
    ProductSet& set_;
    std::shared_ptr<Product> created_;
};

std::string dumpOf(const ProductSet& set) {
    std::ostringstream out;
    set.dump(out, 0);
    return out.str();
}

}  // namespace

std::string InstallDetector::required_attribute(const pugi::xml_node& element, const char* name) {
    const pugi::xml_attribute attribute = element.attribute(name);
    // The test is what tells a missing attribute from an empty one: value() returns "" for both.
    if (!attribute) {
        LOG(error) << "[detector] Required attribute " << name << " not found in a local db file";
        throw std::runtime_error("Required attribute not found in a local db file");
    }
    return attribute.value();
}

std::shared_ptr<ProductSet> InstallDetector::Detect() const {
    auto set = std::make_shared<ProductSet>();
    const fs::path folder(folder_);

    // Sorted, so that "the first record wins" gives the same answer on every run.
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry);
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
        return a.path().filename().native() < b.path().filename().native();
    });

    for (const auto& entry : entries) {
        std::error_code ec;
        // With the error code, a file that has vanished or a dangling link gives false and is
        // skipped. The throwing overload would end the whole listing, as this call stands outside
        // the try block.
        if (!fs::is_regular_file(entry.path(), ec)) continue;  // follows links
        try {
            process_localdb_entry(entry.path(), *set);
        } catch (const std::exception& e) {
            LOG(error) << "[detector] Error reading localdb file " << entry.path().string() << ": " << e.what();
        }
    }

    LOG_PAYLOAD(trace, dumpOf(*set)) << "[detector] Detector reported product installations:";
    return set;
}

void InstallDetector::process_localdb_entry(const fs::path& path, ProductSet& set) const {
    pugi::xml_document doc;
    if (!doc.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto)) {
        LOG(error) << "[detector] A file in the local database is corrupt: " << path.string();
        return;
    }
    const pugi::xml_node element = doc.document_element();

    const std::string productId = required_attribute(element, "ProductId");
    const std::string instanceId = required_attribute(element, "InstanceId");
    // The installer names each record by its instance; any other name is a copy that a running
    // transaction set aside, and reading it would count the instance twice.
    if (path.filename().native() != instanceId) {
        LOG(debug) << "[detector] Skipping " << path.string() << ": the file is not named by its instance id "
                   << instanceId;
        return;
    }

    std::shared_ptr<Product> product = set.find(productId);
    // Set only when this file adds the product, so that the guard knows whether there is anything
    // to undo.
    std::shared_ptr<Product> created;
    if (!product) {
        product = std::make_shared<Product>(productId);
        // The type is taken only from the record that creates the product. If files "a" and "b"
        // name the same product, the one in "a" decides and the one in "b" is not read.
        product->setType(typeOf(element.attribute("Type")));
        set.add(product);
        created = product;
    }
    // From here on a throw, be it for a missing attribute, a bad version or a repeated component
    // id, takes the new product out again.
    CreatedProductGuard guard(set, created);

    auto instance = std::make_shared<ProductInstance>(instanceId);
    instance->setProduct(product);
    const std::string versionText = required_attribute(element, "Version");
    const auto version = BW::Deft::Data::Version::fromString(versionText);
    if (!version)
        throw std::runtime_error("The Version attribute \"" + versionText +
                                 "\" is not a version of one to four numbers");
    instance->setVersion(*version);
    instance->setTitle(required_attribute(element, "Title"));

    // The path is relative to the root element. A record without components is valid and gives an
    // instance with an empty list.
    for (const pugi::xpath_node& selected : element.select_nodes("Contents/Component")) {
        const pugi::xml_node node = selected.node();
        auto component = std::make_shared<entities::Component>(required_attribute(node, "Id"));
        component->setHostId(required_attribute(node, "HostId"));
        component->setHostAppInstance(required_attribute(node, "HostAppInstance"));
        instance->addComponent(std::move(component));
    }

    // Added last, when it is complete: the guard does not undo changes to a product that existed
    // before, so a half-read instance must not get into one.
    product->addInstance(std::move(instance));
    // Has to follow addInstance, which can still throw for a repeated id.
    guard.release();
}

}  // namespace bw::bm::detector
