/*
 * Supplies variable values from fixed texts or from options chosen by requirements, and converts
 * these sources to and from JSON. Reading picks the concrete source by the "type" member, with a
 * plain string as short form of a fixed text, and wraps it in a holder that owns it. Writing goes
 * through the virtual toJson, which produces the typed object form.
 */
#include "bmcore/zep/model/VariableSource.h"

#include "bmcore/zep/model/JsonShape.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace bw::bm::zep {

std::string StringVariableSource::value(const Requirements&) const { return text_; }

void StringVariableSource::toJson(nlohmann::json& out) const {
    out = nlohmann::json{{"type", "string"}, {"value", text_}};
}

std::unique_ptr<VariableSource> StringVariableSource::clone() const {
    return std::make_unique<StringVariableSource>(*this);
}

std::string GeneratorVariableSource::value(const Requirements& requirements) const {
    for (const auto& option : options_) {
        // No reported key means that the constraints are met. The first such option wins, so the
        // order of the options matters.
        if (collectRequirementKeys(option.constraints, requirements, RequireConstrainedKeys).empty()) {
            return option.value;
        }
    }
    if (fallback_) return *fallback_;
    throw std::runtime_error("Unable to generate variable value.");
}

void GeneratorVariableSource::toJson(nlohmann::json& out) const {
    // Starts as an array so that a source without options writes [] and not null.
    nlohmann::json options = nlohmann::json::array();
    for (const auto& option : options_) {
        options.push_back({{"match", {{"constraints", option.constraints}}}, {"value", option.value}});
    }
    nlohmann::json result{{"type", "generator"}, {"options", std::move(options)}};
    // Written only when present, so that reading back tells no fallback from an empty one.
    if (fallback_) result["fallback"] = *fallback_;
    out = std::move(result);
}

std::unique_ptr<VariableSource> GeneratorVariableSource::clone() const {
    return std::make_unique<GeneratorVariableSource>(*this);
}

namespace {

GeneratorVariableSource readGenerator(const nlohmann::json& j) {
    std::vector<GeneratorVariableSource::Option> options;
    for (const auto& element : requireJsonArray(j.at("options"))) {
        const auto& match = element.at("match");
        Constraints constraints;
        if (match.is_object()) {
            if (auto it = match.find("constraints"); it != match.end()) it->get_to(constraints);
        }
        // Read before the option may be dropped, so a missing or non-string value throws even for
        // an option without constraints.
        auto value = element.at("value").get<std::string>();
        // An option without constraints would match everything; it is dropped, as stored data expects.
        if (!constraints.empty()) options.push_back({std::move(constraints), std::move(value)});
    }
    std::optional<std::string> fallback;
    // A fallback that is present must be a string: null throws here and does not count as absent.
    if (auto it = j.find("fallback"); it != j.end()) fallback = it->get<std::string>();
    return GeneratorVariableSource(std::move(options), std::move(fallback));
}

}  // namespace

VariableSourceHolder from_json(const nlohmann::json& j) {
    if (j.is_object() && j.contains("type")) {
        const auto type = j.at("type").get<std::string>();
        if (type == "string") return StringVariableSource(j.at("value").get<std::string>());
        if (type == "generator") return readGenerator(j);
    } else if (j.is_string()) {
        return StringVariableSource(j.get<std::string>());
    }
    // Reached by an object without "type", by one with another type name, and by values such as
    // numbers or null.
    throw std::runtime_error("Unknown variable type.");
}

void from_json(const nlohmann::json& j, VariableSourceHolder& holder) { holder = from_json(j); }

void to_json(nlohmann::json& j, const VariableSourceHolder& holder) {
    if (holder) {
        holder->toJson(j);
    } else {
        j = nullptr;
    }
}

void readVariableSources(const nlohmann::json& j, VariableSources& sources) {
    if (j.is_null()) return;
    for (const auto& [name, value] : requireJsonObject(j).items()) {
        // Read before the name is looked up, so a bad value throws even if its name is already
        // taken. Members read before the failure stay in `sources`.
        auto source = from_json(value);
        sources.try_emplace(name, std::move(source));
    }
}

}  // namespace bw::bm::zep
