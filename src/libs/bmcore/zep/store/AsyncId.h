#pragma once
// Operation ids: "A:" + 14 base-36 digits of microseconds since 1970 + "-" + 7 digits of a
// process-wide sequence number + "-" + 7 digits of a CRC-32 of the operation's subject.
// Ids made later in one process sort after earlier ones as plain text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bw::bm::zep {

// `value` in base 36 (0-9, A-Z), left-padded with "0" to `width`.
std::string toBase36(std::uint64_t value, unsigned width);

// Thread-safe; never fails.
std::string makeAsyncId(std::uint32_t checksum);

// The CRC-32 (zlib's) of `bytes`, continuing from `crc` (0 to start).
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

// Subjects: the package id followed by the revision id, or the instance id's 8 little-endian
// bytes followed by the revision id. An empty revision id counts as absent.
std::uint32_t packageChecksum(std::string_view packageId, const std::optional<std::string>& revisionId);
std::uint32_t instanceChecksum(std::int64_t instanceId, const std::optional<std::string>& revisionId = std::nullopt);

// Fetch, Preview and Install.
std::string makeAsyncIdForPackage(std::string_view packageId, const std::optional<std::string>& revisionId);
// Push, Remove and Check (no revision), Pull (with one).
std::string makeAsyncIdForInstance(std::int64_t instanceId,
                                   const std::optional<std::string>& revisionId = std::nullopt);

}  // namespace bw::bm::zep
