#pragma once
// Install records as the install engine writes them, and a full description of a product set
// (every field, not just the dump) for comparing what the detector built.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "detector/Products.h"

namespace bw::test::detector {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The five attributes of a record's `Package`; `omit` names one to leave out.
inline Attributes packageAttributes(const std::string& productId, const std::string& instanceId,
                                    const std::string& version = "1.0", const std::string& title = "Title",
                                    const std::string& type = "plugin", const std::string& omit = "") {
    Attributes all = {
        {"ProductId", productId}, {"Type", type}, {"InstanceId", instanceId}, {"Version", version}, {"Title", title}};
    Attributes kept;
    for (auto& a : all)
        if (a.first != omit) kept.push_back(std::move(a));
    return kept;
}

inline std::string attributeText(const Attributes& attributes) {
    std::string text;
    for (const auto& [name, value] : attributes) text += " " + name + "=\"" + value + "\"";
    return text;
}

// A `Component` with one installed folder and file below it.
inline std::string component(const std::string& id, const std::string& hostId, const std::string& hostAppInstance,
                             const std::string& omit = "") {
    Attributes attributes = {{"Id", id}, {"HostId", hostId}, {"HostAppInstance", hostAppInstance}};
    Attributes kept;
    for (auto& a : attributes)
        if (a.first != omit) kept.push_back(std::move(a));
    return "\t\t<Component" + attributeText(kept) +
           ">\n"
           "\t\t\t<Directory Name=\"/opt/Maker/" +
           id +
           "\" Owner=\"Root\" Rights=\"755\">\n"
           "\t\t\t\t<File Name=\"plugin.bin\" Owner=\"Root\" Rights=\"644\" Source=\"files\\plugin.bin\" "
           "Hash=\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\"/>\n"
           "\t\t\t</Directory>\n"
           "\t\t</Component>\n";
}

// A whole record; `contents` false leaves out the `Contents` element.
inline std::string record(const Attributes& attributes, const std::vector<std::string>& components = {},
                          bool contents = true) {
    std::string text = "<?xml version=\"1.0\"?>\n<Package" + attributeText(attributes) + ">\n";
    if (contents) {
        text += "\t<Contents>\n";
        for (const auto& c : components) text += c;
        text += "\t</Contents>\n";
    }
    return text + "</Package>\n";
}

inline const char* typeText(bw::bm::entities::Product::Type type) {
    switch (type) {
        case bw::bm::entities::Product::Type::Application: return "application";
        case bw::bm::entities::Product::Type::Plugin: return "plugin";
        default: return "unspecified";
    }
}

// Every field of every record, one line each:
//   "A plugin" / " a1 1.2.0.0 'Title'" / "  c1 ai h1"
// and whether each instance still points back at its product.
inline std::string describe(const bw::bm::entities::ProductSet& set) {
    std::ostringstream out;
    for (const auto& product : set.products()) {
        out << product->productId() << " " << typeText(product->type()) << "\n";
        for (const auto& instance : product->instances()) {
            out << " " << instance->instanceId() << " " << instance->version().toString() << " '" << instance->title()
                << "'" << (instance->product() == product ? "" : " (no product)") << "\n";
            for (const auto& c : instance->components())
                out << "  " << c->id() << " " << c->hostId() << " " << c->hostAppInstance() << "\n";
        }
    }
    return out.str();
}

// Product A installed into two host instances (one record), product B twice (two records).
inline const char* const kTreeDescription =
    "A plugin\n"
    " a-1 1.2.3.0 'Tool A'\n"
    "  a-1-h1 ai h1\n"
    "  a-1-h2 ai h2\n"
    "B application\n"
    " b-1 2.0.0.0 'Tool B'\n"
    "  b-1-h1 ai h1\n"
    " b-2 2.1.0.7 'Tool B next'\n"
    "  b-2-h2 ai h2\n";
inline const char* const kTreeDump =
    "P:A\n"
    "    I:a-1\n"
    "        C:a-1-h1\n"
    "        C:a-1-h2\n"
    "P:B\n"
    "    I:b-1\n"
    "        C:b-1-h1\n"
    "    I:b-2\n"
    "        C:b-2-h2\n";

inline std::string dumpOf(const bw::bm::entities::ProductSet& set) {
    std::ostringstream out;
    set.dump(out, 0);
    return out.str();
}

}  // namespace bw::test::detector
