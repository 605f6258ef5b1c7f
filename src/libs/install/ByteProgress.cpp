#include "install/ByteProgress.h"

#include <algorithm>

namespace bw::bm::install {

void ByteProgress::init(std::uint64_t total, std::uint64_t from, std::uint64_t to) {
    total_ = total;
    done_ = 0;
    from_ = from;
    to_ = to;
}

void ByteProgress::add(std::uint64_t units) {
    // Saturate: counts beyond the total stay at the top of the range anyway.
    done_ = units > UINT64_MAX - done_ ? UINT64_MAX : done_ + units;
}

std::uint64_t ByteProgress::percent() const {
    if (total_ == 0 || to_ <= from_) return from_;
    // Exact integer arithmetic; 128 bits so that no 64-bit count overflows.
    __extension__ typedef unsigned __int128 Wide;
    const Wide done = std::min(done_, total_);
    const Wide span = to_ - from_;
    const Wide share = (done * span * 2 + total_) / (Wide(total_) * 2);
    return from_ + static_cast<std::uint64_t>(share);
}

}  // namespace bw::bm::install
