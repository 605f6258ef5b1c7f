/*
 * Implements the tree of products, instances and components, and keeps ids unique among the
 * children of each parent. Every add searches its list first and throws before changing it. Lists
 * keep the order of insertion, which is also the order the dumps print, and lookups walk them from
 * the front.
 */
#include "detector/Products.h"

#include <algorithm>
#include <stdexcept>

namespace bw::bm::entities {

namespace {

[[noreturn]] void duplicateId() { throw std::logic_error("An item with the specified Id already exists"); }

void line(std::ostream& out, int indent, const char* tag, const std::string& id) {
    // A negative indent counts as 0; cast as it is, it would turn into an enormous length.
    out << std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ') << tag << id << '\n';
}

// `idOf` lets one search serve types whose id getters have different names. The items must not be
// null; a null pointer is returned when nothing matches.
template <typename List, typename Id>
auto findById(const List& list, const std::string& id, Id idOf) -> typename List::value_type {
    for (const auto& item : list)
        if (idOf(*item) == id) return item;
    return nullptr;
}

}  // namespace

void Component::dump(std::ostream& out, int indent) const { line(out, indent, "C:", id_); }

void ProductInstance::addComponent(std::shared_ptr<Component> component) {
    // Ids are compared within this instance only, so two instances may each hold a component "A".
    if (findById(components_, component->id(), [](const Component& c) -> const std::string& { return c.id(); }))
        duplicateId();
    components_.push_back(std::move(component));
}

void ProductInstance::dump(std::ostream& out, int indent) const {
    line(out, indent, "I:", instanceId_);
    for (const auto& component : components_) component->dump(out, indent + 4);
}

void Product::addInstance(std::shared_ptr<ProductInstance> instance) {
    if (findInstance(instance->instanceId())) duplicateId();
    instances_.push_back(std::move(instance));
}

std::shared_ptr<ProductInstance> Product::findInstance(const std::string& instanceId) const {
    return findById(instances_, instanceId,
                    [](const ProductInstance& i) -> const std::string& { return i.instanceId(); });
}

void Product::dump(std::ostream& out, int indent) const {
    // Called with indent 0, the product is written at column 0, its instances after 4 spaces and
    // their components after 8.
    line(out, indent, "P:", productId_);
    for (const auto& instance : instances_) instance->dump(out, indent + 4);
}

void ProductSet::add(std::shared_ptr<Product> product) {
    if (find(product->productId())) duplicateId();
    products_.push_back(std::move(product));
}

std::shared_ptr<Product> ProductSet::find(const std::string& productId) const {
    return findById(products_, productId, [](const Product& p) -> const std::string& { return p.productId(); });
}

bool ProductSet::remove(const std::shared_ptr<Product>& product) {
    // Compares pointers, not ids: another object with the same product id does not match.
    const auto it = std::find(products_.begin(), products_.end(), product);
    if (it == products_.end()) return false;
    products_.erase(it);
    return true;
}

void ProductSet::dump(std::ostream& out, int indent) const {
    for (const auto& product : products_) product->dump(out, indent);
}

}  // namespace bw::bm::entities
