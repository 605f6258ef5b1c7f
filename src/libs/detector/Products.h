#pragma once
// The installed products as the install detector finds them: a set of products, each with its
// installed instances, each with the components installed into host-application instances. Plain
// values owned from the set downwards; an instance refers back to its product only weakly.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/Version.h"

namespace bw::bm::entities {

class Product;

// One part of a product instance, installed into one host-application instance.
class Component {
public:
    explicit Component(std::string id) : id_(std::move(id)) {}

    const std::string& id() const noexcept { return id_; }
    const std::string& hostId() const noexcept { return hostId_; }
    const std::string& hostAppInstance() const noexcept { return hostAppInstance_; }
    void setHostId(std::string value) { hostId_ = std::move(value); }
    void setHostAppInstance(std::string value) { hostAppInstance_ = std::move(value); }

    // "C:<id>" after `indent` spaces.
    void dump(std::ostream& out, int indent) const;

private:
    std::string id_;
    std::string hostId_;
    std::string hostAppInstance_;
};

class ProductInstance {
public:
    using Version = BW::Deft::Data::Version;
    using ComponentList = std::vector<std::shared_ptr<Component>>;

    explicit ProductInstance(std::string instanceId) : instanceId_(std::move(instanceId)) {}

    const std::string& instanceId() const noexcept { return instanceId_; }
    Version version() const { return version_; }
    std::string title() const { return title_; }
    // The owning product, or none once it is gone.
    std::shared_ptr<Product> product() const { return product_.lock(); }
    const ComponentList& components() const noexcept { return components_; }

    void setProduct(const std::shared_ptr<Product>& product) { product_ = product; }
    void setVersion(const Version& version) { version_ = version; }
    void setTitle(std::string title) { title_ = std::move(title); }
    // Appends; throws std::logic_error "An item with the specified Id already exists" when a
    // component with the same id is there.
    void addComponent(std::shared_ptr<Component> component);

    // "I:<instanceId>", then the components indented by four more.
    void dump(std::ostream& out, int indent) const;

private:
    ComponentList components_;
    std::weak_ptr<Product> product_;
    std::string instanceId_;
    Version version_;
    std::string title_;
};

class Product {
public:
    enum class Type : std::int32_t { Unspecified = 0, Application = 1, Plugin = 2 };
    using InstanceList = std::vector<std::shared_ptr<ProductInstance>>;

    explicit Product(std::string productId) : productId_(std::move(productId)) {}

    const std::string& productId() const noexcept { return productId_; }
    Type type() const noexcept { return type_; }
    const InstanceList& instances() const noexcept { return instances_; }

    void setType(Type type) noexcept { type_ = type; }
    // Appends; throws std::logic_error "An item with the specified Id already exists" when an
    // instance with the same id is there.
    void addInstance(std::shared_ptr<ProductInstance> instance);
    std::shared_ptr<ProductInstance> findInstance(const std::string& instanceId) const;

    // "P:<productId>", then the instances indented by four more.
    void dump(std::ostream& out, int indent) const;

private:
    InstanceList instances_;
    std::string productId_;
    Type type_ = Type::Unspecified;
};

class ProductSet {
public:
    using ProductList = std::vector<std::shared_ptr<Product>>;

    const ProductList& products() const noexcept { return products_; }

    // Appends; throws std::logic_error "An item with the specified Id already exists" when a
    // product with the same id is there.
    void add(std::shared_ptr<Product> product);
    std::shared_ptr<Product> find(const std::string& productId) const;
    // Takes this very product out of the set; false when it is not there.
    bool remove(const std::shared_ptr<Product>& product);

    // Every product with the same indent.
    void dump(std::ostream& out, int indent) const;

private:
    ProductList products_;
};

}  // namespace bw::bm::entities
