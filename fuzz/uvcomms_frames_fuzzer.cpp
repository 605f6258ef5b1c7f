// Feeds arbitrary bytes to the frame reader in arbitrary splits: the first byte seeds the block
// sizes. Whole frames must come out with the length their header gave, never above the cap; a
// corrupt header stops the stream as the pipe server would; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "uvcomms/frames/FrameCheck.h"
#include "uvcomms/frames/FrameReader.h"

namespace uc = bw::bm::uvcomms;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint32_t seed = data[0] | 1u;
    ++data;
    --size;
    uc::FrameReader reader;
    std::size_t fed = 0;
    std::size_t taken = 0;
    while (fed < size) {
        seed = seed * 1103515245u + 12345u;
        std::size_t n = 1 + (seed >> 16) % 64;
        if (n > size - fed) n = size - fed;
        auto block = std::make_unique<char[]>(n);
        std::memcpy(block.get(), data + fed, n);
        reader.append(std::move(block), n);
        fed += n;
        check(reader.queuedBytes() == fed - taken);
        while (reader.state() == uc::FrameReader::kWhole) {
            const std::int64_t length = reader.checkHeader();
            check(length >= 0 && static_cast<std::size_t>(length) <= uc::kMaxFrameLength);
            auto [payload, state] = reader.takeMessage();
            check(state == uc::FrameReader::kWhole && payload.size() == static_cast<std::size_t>(length));
            taken += uc::kFrameHeaderSize + payload.size();
        }
        if (reader.state() == uc::FrameReader::kCorrupt) {
            check(reader.checkHeader() == -2);
            check(reader.takeMessage().second == uc::FrameReader::kCorrupt);
            break;
        }
    }
    return 0;
}
