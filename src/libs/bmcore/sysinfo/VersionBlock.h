#pragma once
// The version block: the stand-in for a Windows file version resource.
//
// A block is a UTF-8 payload of "Name=Value" lines (each ending in "\n", names unique and sorted)
// followed by a 16-byte trailer:
//   bytes 0-7   the magic "BMVERBLK"
//   bytes 8-11  the payload's length in bytes, unsigned little-endian
//   bytes 12-15 the CRC-32 (zlib) of the payload, unsigned little-endian
// It is either appended to the file it describes (the file's last bytes are the trailer) or kept
// beside it in "<file name>.bmversion", which then holds exactly one block and nothing else.
// An appended block wins over one beside the file. A damaged block (bad length, CRC or line) is
// no block. "FileVersion" holds four dotted numbers of 0 to 65535 (the fixed file version);
// other names ("ProductVersion", "ProductName", ...) are free text.
#include <boost/filesystem/path.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bw::bm::sysinfo {

class VersionBlock {
public:
    static constexpr std::string_view magic = "BMVERBLK";
    static constexpr std::size_t trailerSize = 16;
    static constexpr std::size_t maxPayload = 64 * 1024;
    static constexpr std::string_view sidecarSuffix = ".bmversion";

    // Throws std::invalid_argument for a name outside [A-Za-z0-9._-] or a value with a line
    // break or NUL.
    void set(const std::string& name, const std::string& value);
    std::optional<std::string> get(const std::string& name) const;
    const std::map<std::string, std::string>& properties() const noexcept { return properties_; }

    // "FileVersion" as its four parts; none when absent or not four numbers of 0 to 65535.
    std::optional<std::array<std::uint16_t, 4>> fileVersion() const;
    void setFileVersion(const std::array<std::uint16_t, 4>& parts);

    // Payload and trailer.
    std::string encode() const;
    // A block that ends exactly at the end of `bytes`; also reports where it starts.
    static std::optional<VersionBlock> decodeTrailing(std::string_view bytes, std::size_t* start = nullptr);

private:
    std::map<std::string, std::string> properties_;
};

enum class VersionBlockPlacement { appended, beside };

// The block of a file: appended to it, else beside it while the file exists; none when neither
// holds a sound block.
// Never throws for a missing or unreadable file.
std::optional<VersionBlock> readVersionBlock(const boost::filesystem::path& file);

// Only the block appended to a regular file (a block beside it is not looked at); reads the
// trailer and the payload, not the rest of the file. Never throws for a missing or unreadable file.
std::optional<VersionBlock> readAppendedVersionBlock(const boost::filesystem::path& file);

// Writes `block` for `file`, replacing an earlier block in the same place. Appending keeps the
// file's other bytes as they are. Throws std::runtime_error with the path on failure.
void writeVersionBlock(const boost::filesystem::path& file, const VersionBlock& block, VersionBlockPlacement placement);

// Removes the block from the file and the file beside it; true when one was there.
bool removeVersionBlock(const boost::filesystem::path& file);

// "1.2.3.4" (one to four parts, missing ones 0) as the four parts; none when malformed.
std::optional<std::array<std::uint16_t, 4>> parseFileVersion(std::string_view text);

}  // namespace bw::bm::sysinfo
