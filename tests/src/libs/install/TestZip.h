#pragma once
// A small ZIP writer for tests of the install engine: each entry's stored name bytes, data,
// compression, version-made-by, external attributes and UTF-8 flag are chosen by the test.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bw::test {

struct ZipEntry {
    std::string name;  // stored as given, byte for byte
    std::string data;
    bool deflate = true;
    std::uint16_t versionMadeBy = 0;  // high byte: the system that made the entry (3 Unix, 19 Mac OS X)
    std::uint32_t externalAttributes = 0;
    bool utf8Name = false;  // general-purpose flag bit 11

    // A file made on Unix with the given mode bits (type bits included).
    static ZipEntry unixFile(std::string name, std::string data, std::uint32_t mode = 0100644);
    // A folder entry with a trailing '/' and the MS-DOS directory attribute.
    static ZipEntry folder(std::string name);
};

// Writes the entries in order into a new ZIP file at `path`; throws std::runtime_error on failure.
void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace bw::test
