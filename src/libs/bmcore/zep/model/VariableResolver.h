#pragma once
// Ordered resolution of variable definitions: each value may refer to the values before it.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/model/PatternValue.h"
#include "bmcore/zep/model/VariableSource.h"
#include "bmcore/zep/model/Varparse.h"

namespace bw::bm::zep {

// Variable name to expanded value.
using VariableValues = std::map<std::string, std::string>;

struct VariableDefinition {
    // The pattern whose expansion is the variable's value, or nothing when the definition gives no
    // value for these requirements. `resolved` holds the values of the definitions before it.
    using Resolver =
        std::function<std::optional<PatternSingular>(const Requirements& requirements, const VariableValues& resolved)>;

    std::string name;
    Resolver resolver;

    // Always the given pattern.
    static VariableDefinition always(std::string name, PatternSingular pattern);
    // The source's value for the requirements, taken as pattern text unchanged (it may refer to
    // earlier variables).
    static VariableDefinition fromSource(std::string name, VariableSourceHolder source);
};

// Evaluated front to back; a later definition of a name overwrites the earlier value.
using VariableResolver = std::vector<VariableDefinition>;

// Most that one variable's value may hold, and all values that one resolution makes together
// (a redefinition counts again). Real values are folder paths and short names, a few KiB for all
// of them; definitions that each repeat the one before are refused here at once, before they take
// time or memory.
inline constexpr std::size_t kMaxVariableValueSize = Varparse::kMaxExpandedSize;
inline constexpr std::size_t kMaxVariablesSize = std::size_t(8) << 20;

// Stops at the first failure and passes it on (VarparseException for a reference to a variable not
// resolved before, or an expression, or a value or a total past the limits above, naming the
// variable; whatever a resolver throws).
VariableValues resolveVariables(const VariableResolver& resolver, const Requirements& requirements);

struct ResolvedVariables {
    bool all_resolved = true;
    VariableValues values;
};

// Like resolveVariables, but a definition that fails leaves its name without any value (also one an
// earlier definition stored) and clears `all_resolved`; the others are still resolved. An empty
// resolver callable is a programming error and still throws std::bad_function_call.
ResolvedVariables tryResolveVariables(const VariableResolver& resolver, const Requirements& requirements);

}  // namespace bw::bm::zep
