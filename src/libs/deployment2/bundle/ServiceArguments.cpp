/*
 * Turns the service's configuration and call arguments into text, and reads create arguments back
 * out of parsed JSON. The create writer and reader are a pair: the member names "aCreateArchive",
 * "aEnv", "aPaths", "flags" and "value", and the signed form of the flags, must change in both
 * together. Nothing is kept between calls.
 */
#include "deployment2/bundle/ServiceArguments.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

#include "deployment2/bundle/BundleJson.h"

namespace bw::bm::deployment2 {

std::string writeConfigurationIni(const boost::property_tree::ptree& configuration) {
    std::ostringstream out;
    boost::property_tree::ini_parser::write_ini(out, configuration);
    return out.str();
}

std::string writeFileSystemParameters(std::string_view targetUserSid) {
    nlohmann::json params = nlohmann::json::object();
    params["targetUserSID"] = std::string(targetUserSid);
    return bundlejson::dumpCompact(params);
}

std::string writeCreateArguments(const CreateArguments& arguments) {
    nlohmann::json paths = nlohmann::json::object();
    for (const auto& [pattern, entry] : arguments.paths) {
        nlohmann::json item = nlohmann::json::object();
        // Written as a signed 32-bit number because the reader takes an int32 and casts it back to
        // unsigned. A mask of 0x80000000 travels as -2147483648 and comes back with the same bits.
        item["flags"] = static_cast<std::int32_t>(entry.flags.value());
        item["value"] = entry.value.string();
        paths[pattern.text()] = std::move(item);
    }
    nlohmann::json document = nlohmann::json::object();
    document["aCreateArchive"] = arguments.createArchive;
    document["aEnv"] = arguments.environment;
    document["aPaths"] = std::move(paths);
    return bundlejson::dumpCompact(document);
}

CreateArguments readCreateArguments(const nlohmann::json& document) {
    CreateArguments arguments;
    arguments.environment =
        bundlejson::object(bundlejson::member(document, "aEnv")).get<zep::InstallationEnvironment>();
    arguments.createArchive = bundlejson::boolean(bundlejson::member(document, "aCreateArchive"));
    const nlohmann::json& paths = bundlejson::object(bundlejson::member(document, "aPaths"));
    for (const auto& [name, item] : paths.items()) {
        zep::PatternDstSrcEntry entry;
        entry.value = std::filesystem::path(bundlejson::string(bundlejson::member(item, "value")));
        entry.flags = zep::EnumFlags<zep::DiscoveryFlags>::fromBits(
            static_cast<std::uint32_t>(bundlejson::int32(bundlejson::member(item, "flags"))));
        // Builds the key from the member name, which throws for a name that is not singular. Of
        // two names that PatternLess treats as equal, the later one replaces the earlier entry.
        arguments.paths.insert_or_assign(zep::PatternSingular(name), std::move(entry));
    }
    return arguments;
}

}  // namespace bw::bm::deployment2
