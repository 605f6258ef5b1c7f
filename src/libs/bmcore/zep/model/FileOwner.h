#pragma once
// Who owns a deployed file. Its own header so that the file-system layer can use it without the
// rest of the package model.
#include <cstdint>

namespace bw::bm::zep {

enum class FileOwner : std::int32_t { inherit = 0, root = 1, user = 2 };

}  // namespace bw::bm::zep
