#pragma once
// One file found for a new package: where it lies and how it was found.
#include <cstdint>
#include <filesystem>

#include "bmcore/zep/model/EnumFlags.h"

namespace bw::bm::zep {

enum class DiscoveryFlags : std::uint32_t {
    // The file already lies at its destination, so it keeps its own permissions.
    takeSourcePermissions = 1,
    // Another file had the destination first; this one got a numbered name.
    Numbered = 2,
    // Found by walking an expression ('**', '*.ext').
    FromExpression = 4,
};

struct PatternDstSrcEntry {
    std::filesystem::path value;  // the source file
    EnumFlags<DiscoveryFlags> flags;

    friend bool operator==(const PatternDstSrcEntry&, const PatternDstSrcEntry&) = default;
};

}  // namespace bw::bm::zep
