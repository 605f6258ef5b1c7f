#include "bmcore/zep/model/VariableResolver.h"

#include <exception>

namespace bw::bm::zep {

VariableDefinition VariableDefinition::always(std::string name, PatternSingular pattern) {
    return {std::move(name), [pattern = std::move(pattern)](const Requirements&, const VariableValues&) {
                return std::optional<PatternSingular>(pattern);
            }};
}

VariableDefinition VariableDefinition::fromSource(std::string name, VariableSourceHolder source) {
    return {std::move(name), [source = std::move(source)](const Requirements& requirements, const VariableValues&) {
                return std::optional<PatternSingular>(PatternSingular(source->value(requirements)));
            }};
}

namespace {

// Resolves one definition into `values`; the lookup refers to `values`, so earlier results are seen.
void resolveOne(const VariableDefinition& definition, const Requirements& requirements, VariableValues& values,
                const Varparse::Lookup& lookup) {
    if (auto pattern = definition.resolver(requirements, values)) {
        values[definition.name] = Varparse::expand(pattern->tokens(), lookup);
    }
}

void requireCallable(const VariableDefinition& definition) {
    if (!definition.resolver) throw std::bad_function_call();
}

}  // namespace

VariableValues resolveVariables(const VariableResolver& resolver, const Requirements& requirements) {
    VariableValues values;
    const auto lookup = Varparse::makeDictionarySourceAdaptor(values);
    for (const auto& definition : resolver) {
        requireCallable(definition);
        resolveOne(definition, requirements, values, lookup);
    }
    return values;
}

ResolvedVariables tryResolveVariables(const VariableResolver& resolver, const Requirements& requirements) {
    ResolvedVariables result;
    const auto lookup = Varparse::makeDictionarySourceAdaptor(result.values);
    for (const auto& definition : resolver) {
        requireCallable(definition);
        try {
            resolveOne(definition, requirements, result.values, lookup);
        } catch (const std::exception&) {
            result.values.erase(definition.name);
            result.all_resolved = false;
        }
    }
    return result;
}

}  // namespace bw::bm::zep
