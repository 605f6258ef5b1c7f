/*
 * Turns the XML host definitions into a list of sensors once, in the constructor, and later asks
 * each sensor for an instance on every detection. The constructor filters by platform, family,
 * applicability and instance id, so detection itself has nothing left to skip. A failure while
 * reading the definitions is logged and passed on, and no detector comes into being.
 */
#include "detector/HostAppDetector.h"

#include <pugixml.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "bmcore/logging/Log.h"
#include "detector/SensorAI.h"

namespace bw::bm::detector {

std::unique_ptr<Sensor> makeSensor(std::string_view familyId, std::string_view familyName,
                                   const pugi::xml_node& hostInstance) {
    if (familyId == "Adobe.Illustrator") return std::make_unique<SensorAIWin>(familyId, familyName, hostInstance);
    return nullptr;
}

HostAppDetector::HostAppDetector(const char* text, std::size_t size) {
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(text, size, pugi::parse_default, pugi::encoding_auto);
    if (!parsed)
        throw std::runtime_error(std::string("Malformed host applications definition file: ") + parsed.description());

    try {
        std::set<std::string> ids;
        // Hosts without an Id or for another platform are passed over without a warning; a missing
        // Name is read as empty text.
        for (const auto& host : doc.select_nodes("/HostAppDefinitions/Host[@Id and @Platform='Windows']")) {
            const std::string familyId = host.node().attribute("Id").value();
            const std::string familyName = host.node().attribute("Name").value();
            for (const auto& instance : host.node().select_nodes("HostInstance[@Id]")) {
                auto sensor = makeSensor(familyId, familyName, instance.node());
                // This test comes before the id is recorded, so a skipped definition does not take
                // the id away from a later applicable one.
                if (!sensor || !sensor->isApplicable()) {
                    LOG(warning) << "[detector] Cannot create a Sensor object: host family unknown: " << familyId;
                    continue;
                }
                // A repeated id would make every detection fail; the first definition stands.
                const std::string id = instance.node().attribute("Id").value();
                if (!ids.insert(id).second) {
                    LOG(warning) << "[detector] The host application instance " << id
                                 << " is defined more than once; the later definition is ignored.";
                    continue;
                }
                // The XML document ends with this constructor, so a sensor must not hold on to its
                // node.
                sensors_.push_back(std::move(sensor));
            }
        }
    } catch (...) {
        LOG(error) << "[detector] Malformed host applications definition file";
        throw;
    }
}

std::shared_ptr<entities::HostAppInstanceSet> HostAppDetector::detect() const {
    auto set = std::make_shared<entities::HostAppInstanceSet>();
    // `add` throws on a repeated instance id, which would end the whole detection.
    for (const auto& sensor : sensors_) set->add(sensor->detect());
    return set;
}

}  // namespace bw::bm::detector
