#pragma once
// Host definitions (an XML document from the maker's service) turned into one sensor per host
// instance that can exist here. Immutable after construction; `detect` may run on several
// threads at once.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "detector/HostAppInstance.h"
#include "detector/Sensor.h"

namespace pugi {
class xml_node;
}

namespace bw::bm::detector {

class HostAppDetector {
public:
    // Throws std::runtime_error "Malformed host applications definition file: ..." for text that
    // is not XML, and the sensor's error for a definition it cannot read. Definitions of unknown
    // families or that cannot exist here are skipped with a warning; of several applicable ones
    // with the same instance id the first is kept and each later one skipped with a warning.
    HostAppDetector(const char* text, std::size_t size);

    // A new set with one new instance per sensor, in document order.
    std::shared_ptr<entities::HostAppInstanceSet> detect() const;

private:
    std::vector<std::unique_ptr<Sensor>> sensors_;
};

// The sensor for `familyId` ("Adobe.Illustrator" is the only one known), or null. May throw.
std::unique_ptr<Sensor> makeSensor(std::string_view familyId, std::string_view familyName,
                                   const pugi::xml_node& hostInstance);

}  // namespace bw::bm::detector
