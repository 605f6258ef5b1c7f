#pragma once
// Finds whole frames in the bytes received on one connection. Used on the loop thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace bw::bm::uvcomms {

class FrameReader {
public:
    // Results of state() and the second member of takeMessage().
    static constexpr int kNeedMore = 0;
    static constexpr int kWhole = 1;
    static constexpr int kCorrupt = 2;

    FrameReader() = default;
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Queues a received block of `size` bytes as it is; the reader owns it from now on.
    void append(std::unique_ptr<char[]> block, std::size_t size);

    // -1 while fewer than 8 bytes are queued, -2 when the check value does not match the length
    // (or the length is above kMaxFrameLength), else the payload length. With `consume`, the
    // header bytes leave the queue.
    std::int64_t checkHeader(bool consume = false);

    int state();

    // The next whole frame's payload with kWhole, removed from the queue; otherwise an empty text
    // with the state, and the queue is left as it was.
    std::pair<std::string, int> takeMessage();

    std::size_t queuedBytes() const noexcept { return queued_; }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size;
    };

    // Copies `n` queued bytes to `out` (when not null) and drops them from the queue.
    void consume(std::size_t n, char* out);
    // Copies the first `n` queued bytes to `out` without consuming them; false when fewer.
    bool peek(std::size_t n, char* out) const;

    std::deque<Block> blocks_;
    std::size_t offset_ = 0;  // first unread byte in blocks_.front()
    std::size_t queued_ = 0;  // unread bytes in all blocks
};

}  // namespace bw::bm::uvcomms
