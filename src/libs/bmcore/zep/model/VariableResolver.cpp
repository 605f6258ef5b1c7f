/*
 * Expands an ordered list of variable definitions into a map from name to text. One lookup bound
 * to the growing map serves the whole run, so a definition sees the values stored before it, while
 * a reference to a later one fails as unknown. A running byte count limits the whole resolution.
 * The strict and the tolerant entry point share the same step and differ in what a failure does:
 * one passes it on, the other drops the name and continues.
 */
#include "bmcore/zep/model/VariableResolver.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/Utf8.h"

namespace bw::bm::zep {

VariableDefinition VariableDefinition::always(std::string name, PatternSingular pattern) {
    return {std::move(name), [pattern = std::move(pattern)](const Requirements&, const VariableValues&) {
                return std::optional<PatternSingular>(pattern);
            }};
}

VariableDefinition VariableDefinition::fromSource(std::string name, VariableSourceHolder source) {
    return {std::move(name), [source = std::move(source)](const Requirements& requirements, const VariableValues&) {
                // The source's text is parsed here, at resolution, so a malformed text or one with
                // an expression throws then and not when the definition is made.
                return std::optional<PatternSingular>(PatternSingular(source->value(requirements)));
            }};
}

namespace {

std::string resolverSizeText(std::size_t bytes) {
    return std::to_string(bytes >> 20) + " MiB (" + std::to_string(bytes) + " bytes)";
}

// Resolves one definition into `values`; the lookup refers to `values`, so earlier results are
// seen. `total` counts the bytes of every value resolved so far.
void resolveOne(const VariableDefinition& definition, const Requirements& requirements, VariableValues& values,
                const Varparse::Lookup& lookup, std::size_t& total) {
    auto pattern = definition.resolver(requirements, values);
    if (!pattern) return;
    // Cannot wrap: each expansion is limited to the room left, so `total` stays within the
    // maximum. With 7.5 MiB used, the next value may take 0.5 MiB instead of 1 MiB.
    const std::size_t room = kMaxVariablesSize - total;
    std::string value;
    try {
        value = Varparse::expand(pattern->tokens(), lookup, Varparse::None, std::min(kMaxVariableValueSize, room));
    } catch (const VarparseLimitException& e) {
        const std::string name = "\"" + utils::escapedControlCharacters(definition.name) + "\"";
        // With at least a full value's room left, the limit for one value stopped the expansion;
        // with less, the total did.
        if (room >= kMaxVariableValueSize)
            throw VarparseException("The value of the variable " + name + " is longer than " +
                                        resolverSizeText(kMaxVariableValueSize) + ".",
                                    e.token());
        throw VarparseException("The values of the variables are longer than " + resolverSizeText(kMaxVariablesSize) +
                                    " together with the variable " + name + ".",
                                e.token());
    }
    total += value.size();
    // Stored only after the expansion, so a redefinition can build on its own earlier value:
    // "${p}/x" with p = "a" gives "a/x".
    values[definition.name] = std::move(value);
}

void requireCallable(const VariableDefinition& definition) {
    if (!definition.resolver) throw std::bad_function_call();
}

}  // namespace

VariableValues resolveVariables(const VariableResolver& resolver, const Requirements& requirements) {
    VariableValues values;
    std::size_t total = 0;
    const auto lookup = Varparse::makeDictionarySourceAdaptor(values);
    for (const auto& definition : resolver) {
        requireCallable(definition);
        resolveOne(definition, requirements, values, lookup, total);
    }
    return values;
}

ResolvedVariables tryResolveVariables(const VariableResolver& resolver, const Requirements& requirements) {
    ResolvedVariables result;
    std::size_t total = 0;
    const auto lookup = Varparse::makeDictionarySourceAdaptor(result.values);
    for (const auto& definition : resolver) {
        // Kept outside the try block, because the handler below would swallow
        // std::bad_function_call too.
        requireCallable(definition);
        try {
            resolveOne(definition, requirements, result.values, lookup, total);
        } catch (const std::exception&) {
            // Later definitions that refer to this name now fail as well, unless another one
            // stores it again first. Bytes counted for an erased value stay in `total`.
            result.values.erase(definition.name);
            result.all_resolved = false;
        }
    }
    return result;
}

}  // namespace bw::bm::zep
