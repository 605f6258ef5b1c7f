/*
 * Keeps a small checked block of named text values at the end of a file or in a file beside it.
 * Reading from either place goes through openRegular and ends in decodeTrailing, which checks the
 * trailer, then the checksum, and only then parses the lines; damage at any stage is reported as
 * an absent block. Writing encodes the block before the disk is touched, so a block that is too
 * large fails while the old one is still in place. An appended block is replaced by cutting the
 * file back to where the old block starts and adding the new bytes at the end.
 */
#include "bmcore/sysinfo/VersionBlock.h"

#include "common/FileIo.h"
#include "common/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <stdexcept>

namespace bw::bm::sysinfo {
namespace fs = boost::filesystem;
using bw::bm::utils::UniqueFd;

namespace {

// The ranges are compared by hand so that the locale has no say. '=' is not among them, which is
// what lets parsePayload take the first '=' of a line as the end of the name.
bool validName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

bool validValue(std::string_view value) {
    // The length 3 is given because the literal holds a NUL, where a view built from the pointer
    // alone would stop. '=' is allowed in a value.
    return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// The cast to uInt loses nothing: encode and decodeTrailing both hold the payload to maxPayload
// before they call this.
std::uint32_t crc(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void putLe32(std::string& out, std::uint32_t v) {
    // Shifting instead of copying memory gives the same bytes on every host: 300 (0x12C) is
    // written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t getLe32(std::string_view in) {
    std::uint32_t v = 0;
    // Starts at the highest byte. Without the cast to unsigned char, a byte of 0x80 or more could
    // be sign-extended and overwrite the bits above it.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
}

// All or nothing: one bad line rejects the whole payload. An empty payload is a valid block
// without properties, and the order of the lines is not checked.
std::optional<VersionBlock> parsePayload(std::string_view payload) {
    VersionBlock block;
    while (!payload.empty()) {
        const auto end = payload.find('\n');
        // The last line needs its line break too, so a payload cut short is not taken for a whole
        // one.
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = payload.substr(0, end);
        payload.remove_prefix(end + 1);
        // Only the first '=' splits: "A=b=c" is the name "A" with the value "b=c".
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string name(line.substr(0, eq));
        // Checked before set is called, since set throws on bad input and a reader must return
        // none instead. A repeated name is refused rather than letting the last one win.
        if (!validName(name) || !validValue(line.substr(eq + 1)) || block.get(name)) return std::nullopt;
        block.set(name, std::string(line.substr(eq + 1)));
    }
    return block;
}

// The suffix follows the whole file name, so "app.exe" and "app.dll" get separate files beside
// them.
fs::path sidecarOf(const fs::path& file) { return fs::path(file.string() + std::string(VersionBlock::sidecarSuffix)); }

// A descriptor on `file` when it is a regular file. Non-blocking, so that a planted pipe or
// device is turned down at once instead of waiting for a writer.
UniqueFd openRegular(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    // The type is asked of the open descriptor, not of the path, so the file that was checked is
    // the one that gets read.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

// `size` bytes at `offset`; false when the file holds fewer.
bool readAt(int fd, std::string& out, std::size_t size, off_t offset) {
    out.assign(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // 0 means the file ended before `size` bytes were read, which counts as failure just like
        // an error.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The block appended to `file` and the offset where it starts.
std::optional<std::pair<VersionBlock, std::uintmax_t>> readAppended(const fs::path& file) {
    const UniqueFd fd = openRegular(file);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    const off_t size = st.st_size;
    if (size < static_cast<off_t>(VersionBlock::trailerSize)) return std::nullopt;
    std::string trailer;
    if (!readAt(fd.get(), trailer, VersionBlock::trailerSize, size - static_cast<off_t>(VersionBlock::trailerSize)))
        return std::nullopt;
    if (std::string_view(trailer).substr(0, 8) != VersionBlock::magic) return std::nullopt;
    const std::uint32_t length = getLe32(std::string_view(trailer).substr(8, 4));
    // The length comes from the file, so it is limited before a buffer of that size is made.
    if (length > VersionBlock::maxPayload || static_cast<off_t>(length + VersionBlock::trailerSize) > size)
        return std::nullopt;
    // For a file of 1000 bytes and a payload of 40, the block starts at 1000 - 56 = 944.
    const off_t start = size - static_cast<off_t>(length + VersionBlock::trailerSize);
    std::string bytes;
    if (!readAt(fd.get(), bytes, length + VersionBlock::trailerSize, start)) return std::nullopt;
    std::size_t offset = 0;
    auto block = VersionBlock::decodeTrailing(bytes, &offset);
    // The bytes were read a second time and their trailer is decoded afresh. An offset other than
    // 0 means that its length no longer matches the one used to find the start.
    if (!block || offset != 0) return std::nullopt;
    return std::make_pair(std::move(*block), static_cast<std::uintmax_t>(start));
}

std::optional<VersionBlock> readSidecar(const fs::path& file) {
    const UniqueFd fd = openRegular(sidecarOf(file));
    if (!fd) return std::nullopt;
    // One byte more than the largest block, so that a longer file is seen as damaged.
    std::string bytes(VersionBlock::maxPayload + VersionBlock::trailerSize + 1, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    std::size_t offset = 0;
    auto block = VersionBlock::decodeTrailing(bytes, &offset);
    // A block that does not start at byte 0 has other bytes before it. An overlong file fills all
    // 65553 bytes of the buffer, one more than the largest block, so its offset is at least 1.
    if (!block || offset != 0) return std::nullopt;
    return block;
}

[[noreturn]] void failWrite(const std::string& what, const fs::path& file) {
    throw std::runtime_error(what + " '" + file.string() + "'.");
}

}  // namespace

// The checks here ensure that the lines encode writes can be split again by parsePayload. An
// earlier value of the same name is replaced.
void VersionBlock::set(const std::string& name, const std::string& value) {
    if (!validName(name)) throw std::invalid_argument("Invalid version block name '" + name + "'.");
    if (!validValue(value)) throw std::invalid_argument("The value of '" + name + "' holds a line break or NUL.");
    properties_[name] = value;
}

std::optional<std::string> VersionBlock::get(const std::string& name) const {
    const auto it = properties_.find(name);
    if (it == properties_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::array<std::uint16_t, 4>> VersionBlock::fileVersion() const {
    const auto text = get("FileVersion");
    // parseFileVersion fills missing parts with 0, but here all four must be written out: "1.2.3"
    // gives none.
    if (!text || std::count(text->begin(), text->end(), '.') != 3) return std::nullopt;
    return parseFileVersion(*text);
}

void VersionBlock::setFileVersion(const std::array<std::uint16_t, 4>& p) {
    set("FileVersion",
        std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]));
}

std::string VersionBlock::encode() const {
    std::string payload;
    // The map is ordered by name, so equal blocks encode to equal bytes.
    for (const auto& [name, value] : properties_) payload += name + "=" + value + "\n";
    // The same limit that the readers apply, on the payload without its trailer; a larger block
    // could be written but never read back.
    if (payload.size() > maxPayload) throw std::length_error("The version block is larger than 64 KiB.");
    std::string out = payload;
    out += magic;
    putLe32(out, static_cast<std::uint32_t>(payload.size()));
    putLe32(out, crc(payload));
    return out;
}

std::optional<VersionBlock> VersionBlock::decodeTrailing(std::string_view bytes, std::size_t* start) {
    if (bytes.size() < trailerSize) return std::nullopt;
    const std::string_view trailer = bytes.substr(bytes.size() - trailerSize);
    if (trailer.substr(0, 8) != magic) return std::nullopt;
    const std::uint32_t length = getLe32(trailer.substr(8, 4));
    // The size is known to be at least trailerSize here, so the subtraction cannot wrap. With 100
    // bytes and a length of 30, the payload starts at 100 - 16 - 30 = 54.
    if (length > maxPayload || length > bytes.size() - trailerSize) return std::nullopt;
    const std::string_view payload = bytes.substr(bytes.size() - trailerSize - length, length);
    if (crc(payload) != getLe32(trailer.substr(12, 4))) return std::nullopt;
    auto block = parsePayload(payload);
    // Set only on success; otherwise the caller's variable keeps its value.
    if (block && start) *start = bytes.size() - trailerSize - length;
    return block;
}

std::optional<VersionBlock> readVersionBlock(const fs::path& file) {
    // A damaged appended block counts as none, so the block beside the file is tried next.
    if (auto appended = readAppended(file)) return std::move(appended->first);
    // A block left beside a file that is gone (or is no file) describes nothing.
    if (!openRegular(file)) return std::nullopt;
    return readSidecar(file);
}

std::optional<VersionBlock> readAppendedVersionBlock(const fs::path& file) {
    if (auto appended = readAppended(file)) return std::move(appended->first);
    return std::nullopt;
}

void writeVersionBlock(const fs::path& file, const VersionBlock& block, VersionBlockPlacement placement) {
    const std::string bytes = block.encode();
    if (placement == VersionBlockPlacement::beside) {
        const fs::path target = sidecarOf(file);
        // A reader of the sidecar sees the old block or the new one, never a part.
        const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
        // A bare file name has no parent path and opening an empty path fails, hence the "."
        // above.
        const utils::UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder || utils::replaceFileAt(folder.get(), target.filename().string(), bytes, 0644) != 0)
            failWrite("Cannot write the version block beside", file);
        return;
    }
    // Without this check the append stream below would create a missing file that holds nothing
    // but the block.
    if (!fs::is_regular_file(file)) failWrite("Cannot append a version block to the missing file", file);
    // Only a sound block is found and cut off. Damaged trailing bytes count as the file's own
    // content and stay in front of the new block.
    if (auto existing = readAppended(file)) {
        boost::system::error_code ec;
        fs::resize_file(file, existing->second, ec);
        if (ec) failWrite("Cannot replace the version block of", file);
    }
    // Append mode puts the bytes at the end left by the cut. The flush is part of the test because
    // write may only have filled the buffer.
    std::ofstream out(file.string(), std::ios::binary | std::ios::app);
    if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush())
        failWrite("Cannot append the version block to", file);
}

bool removeVersionBlock(const fs::path& file) {
    bool removed = false;
    boost::system::error_code ec;
    if (auto existing = readAppended(file)) {
        fs::resize_file(file, existing->second, ec);
        if (ec) failWrite("Cannot remove the version block of", file);
        removed = true;
    }
    // A missing file beside it is no error: remove returns false and the result rests on the
    // appended block alone. Other errors of this remove are not reported either.
    if (fs::remove(sidecarOf(file), ec)) removed = true;
    return removed;
}

// Reads a number, then either ends or expects a dot and another number. "1.2" gives {1, 2, 0, 0},
// since the array starts out as zeros.
std::optional<std::array<std::uint16_t, 4>> parseFileVersion(std::string_view text) {
    std::array<std::uint16_t, 4> parts{};
    std::size_t index = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (true) {
        // Refuses a fifth number, an empty part and a dot at the end. The test for the end comes
        // before *p is read, which also covers empty text.
        if (index == parts.size() || p == end || *p < '0' || *p > '9') return std::nullopt;
        unsigned value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        // The value is read into a wider type first, so 65536 is refused here instead of wrapping
        // to 0.
        if (ec != std::errc() || value > 0xFFFF) return std::nullopt;
        parts[index++] = static_cast<std::uint16_t>(value);
        p = next;
        if (p == end) return parts;
        if (*p++ != '.') return std::nullopt;
    }
}

}  // namespace bw::bm::sysinfo
