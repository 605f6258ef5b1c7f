/*
 * Goes through the owner counts once and ends by throwing, so control never returns to the caller.
 */
#include "bmcore/zep/operations/OwnershipConflict.h"

#include "bmcore/zep/model/PackageExceptions.h"

namespace bw::bm::zep {

void raiseOwnershipConflict(const std::map<std::int64_t, std::uint64_t>& owners) {
    std::int64_t largest = 0;
    std::uint64_t count = 0;
    for (const auto& [id, owned] : owners) {
        // Ids ascend, so {3: 5, 7: 5} keeps id 3.
        if (owned > count) {
            largest = id;
            count = owned;
        }
    }
    throw OwnershipConflictException("Package cannot be created due to files being owned by another package.", largest);
}

}  // namespace bw::bm::zep
