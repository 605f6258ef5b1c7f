/*
 * Delivers a text in memory piece by piece, each read continuing where the last stopped.
 */
#include "install/ContainerStream.h"

#include <algorithm>
#include <cstring>

namespace bw::bm::install {

std::uint64_t ContainerStream::read(char* buffer, std::uint64_t n) {
    // With 10 bytes left, a request for 16 delivers 10, the next one 0.
    const std::uint64_t count = std::min<std::uint64_t>(n, text_.size() - position_);
    if (count > 0) std::memcpy(buffer, text_.data() + position_, count);
    position_ += count;
    return count;
}

}  // namespace bw::bm::install
