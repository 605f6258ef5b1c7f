#pragma once
// One host-application definition that can look for its instance on this machine.
#include <memory>
#include <string_view>

#include "detector/HostAppInstance.h"

namespace bw::bm::detector {

class Sensor {
public:
    virtual ~Sensor() = default;
    virtual std::string_view familyId() const = 0;
    virtual std::string_view familyName() const = 0;
    // Whether the instance can exist on this machine at all.
    virtual bool isApplicable() const = 0;
    // Probes the machine anew; never null. An instance that is not installed comes back disabled.
    virtual std::shared_ptr<entities::HostAppInstance> detect() const = 0;
};

}  // namespace bw::bm::detector
