/*
 * Builds operation ids from a timestamp, a process-wide counter and a CRC-32 of the operation's
 * subject. The entry points for packages and instances reduce their subject to a checksum and hand
 * it to makeAsyncId, which writes the three numbers through toBase36 at fixed widths. The counter
 * is the one piece of shared state and is atomic, so callers need no lock.
 */
#include "bmcore/zep/store/AsyncId.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include <zlib.h>

namespace bw::bm::zep {

namespace {

std::atomic<std::uint32_t> sequence{1};

bool hasRevision(const std::optional<std::string>& revisionId) {
    return revisionId.has_value() && !revisionId->empty();
}

}  // namespace

std::string toBase36(std::uint64_t value, unsigned width) {
    static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string reversed;
    // Runs at least once, so 0 still gives a digit. 71 at width 4 collects "Z", then "1", and
    // comes out as "001Z".
    do {
        reversed.push_back(digits[value % 36]);
        value /= 36;
    } while (value != 0);
    std::string text(reversed.size() < width ? width - reversed.size() : 0, '0');
    text.append(reversed.rbegin(), reversed.rend());
    return text;
}

std::string makeAsyncId(std::uint32_t checksum) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto ticks = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto micros = ticks / 10;
    // Relaxed order is enough, as nothing but the number itself is shared. Seven digits hold every
    // 32-bit value, since 36^7 is above 2^32.
    const std::uint32_t number = sequence.fetch_add(1, std::memory_order_relaxed);
    std::string id;
    id.reserve(32);
    id += "A:";
    id += toBase36(static_cast<std::uint64_t>(micros), 14);
    id += '-';
    id += toBase36(number, 7);
    id += '-';
    id += toBase36(checksum, 7);
    return id;
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
    // zlib takes at most a uInt per call.
    uLong value = crc;
    while (!bytes.empty()) {
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
        value = ::crc32(value, reinterpret_cast<const Bytef*>(bytes.data()), chunk);
        bytes.remove_prefix(chunk);
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t packageChecksum(std::string_view packageId, const std::optional<std::string>& revisionId) {
    std::uint32_t crc = crc32(packageId);
    // Continuing from the first CRC equals the CRC of both texts joined, without building that
    // string.
    if (hasRevision(revisionId)) crc = crc32(*revisionId, crc);
    return crc;
}

std::uint32_t instanceChecksum(std::int64_t instanceId, const std::optional<std::string>& revisionId) {
    std::array<char, 8> bytes{};
    auto value = static_cast<std::uint64_t>(instanceId);
    // Shifting puts the low byte first on any machine: 258 becomes 02 01 and six zero bytes.
    for (auto& byte : bytes) {
        byte = static_cast<char>(value & 0xFFu);
        value >>= 8;
    }
    std::uint32_t crc = crc32(std::string_view(bytes.data(), bytes.size()));
    if (hasRevision(revisionId)) crc = crc32(*revisionId, crc);
    return crc;
}

std::string makeAsyncIdForPackage(std::string_view packageId, const std::optional<std::string>& revisionId) {
    return makeAsyncId(packageChecksum(packageId, revisionId));
}

std::string makeAsyncIdForInstance(std::int64_t instanceId, const std::optional<std::string>& revisionId) {
    return makeAsyncId(instanceChecksum(instanceId, revisionId));
}

}  // namespace bw::bm::zep
