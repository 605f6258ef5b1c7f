/*
 * Queues received blocks and cuts whole frames out of them, however the bytes were split. The
 * blocks form one stream, with an offset into the front block and a count of all unread bytes.
 * Looking at the state consumes nothing; a frame is taken only when it is complete.
 */
#include "uvcomms/frames/FrameReader.h"

#include <algorithm>
#include <cstring>

#include "uvcomms/frames/FrameCheck.h"

namespace bw::bm::uvcomms {

void FrameReader::append(std::unique_ptr<char[]> block, std::size_t size) {
    if (!block || size == 0) return;
    blocks_.push_back(Block{std::move(block), size});
    queued_ += size;
}

bool FrameReader::peek(std::size_t n, char* out) const {
    if (queued_ < n) return false;
    std::size_t offset = offset_;
    // The count check above keeps the iterator from passing the last block.
    for (auto it = blocks_.begin(); n > 0; ++it) {
        const std::size_t take = std::min(n, it->size - offset);
        std::memcpy(out, it->data.get() + offset, take);
        out += take;
        n -= take;
        offset = 0;
    }
    return true;
}

// Needs n to be at most queued_, since an empty queue has no front; the callers check this first.
void FrameReader::consume(std::size_t n, char* out) {
    while (n > 0) {
        Block& front = blocks_.front();
        const std::size_t take = std::min(n, front.size - offset_);
        if (out) {
            std::memcpy(out, front.data.get() + offset_, take);
            out += take;
        }
        offset_ += take;
        queued_ -= take;
        n -= take;
        if (offset_ == front.size) {
            blocks_.pop_front();
            offset_ = 0;
        }
    }
}

std::int64_t FrameReader::checkHeader(bool consume) {
    unsigned char h[kFrameHeaderSize];
    if (!peek(sizeof h, reinterpret_cast<char*>(h))) return -1;
    if (consume) this->consume(sizeof h, nullptr);
    std::uint32_t length = 0;
    std::uint32_t check = 0;
    for (unsigned i = 0; i < 4; ++i) {
        length |= std::uint32_t{h[i]} << (8 * i);
        check |= std::uint32_t{h[4 + i]} << (8 * i);
    }
    // A length of 0 with its matching check value is accepted.
    if (check != frameCheckValue(length) || length > kMaxFrameLength) return -2;
    return length;
}

// For a length of 5, 12 queued bytes leave 12 - 8 = 4 and need more; the 13th byte makes the frame
// whole.
int FrameReader::state() {
    const std::int64_t length = checkHeader(false);
    if (length == -2) return kCorrupt;
    if (length < 0) return kNeedMore;
    // queued_ >= 8 here, so the subtraction cannot wrap.
    return queued_ - kFrameHeaderSize >= static_cast<std::uint64_t>(length) ? kWhole : kNeedMore;
}

std::pair<std::string, int> FrameReader::takeMessage() {
    const int s = state();
    if (s != kWhole) return {std::string(), s};
    const auto length = static_cast<std::size_t>(checkHeader(true));
    std::string payload(length, '\0');
    consume(length, payload.data());
    return {std::move(payload), kWhole};
}

}  // namespace bw::bm::uvcomms
