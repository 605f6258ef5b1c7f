#pragma once
// The refusal of a new package whose files other installed instances own.
#include <cstdint>
#include <map>

namespace bw::bm::zep {

// Throws OwnershipConflictException "Package cannot be created due to files being owned by another
// package." naming the instance that owns the most of the files (the lowest id on a tie; 0 for none).
[[noreturn]] void raiseOwnershipConflict(const std::map<std::int64_t, std::uint64_t>& owners);

}  // namespace bw::bm::zep
