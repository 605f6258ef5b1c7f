/*
 * Writes the current time as decimal seconds into a small file and reads it back. Both directions
 * get their path from timestampFile(), which refuses names and folders that could lead elsewhere.
 * The reader feeds the file block by block to TimestampScanner, which parseNavigationTimestamp()
 * uses as well. Standard exceptions are logged and not passed on: writing then simply returns, and
 * reading gives nullopt. navigationTimePoint() turns such a number into a clock time, clamped to
 * what the clock can hold.
 */
#include "bmcore/config/NavigationTimestampManager.h"

#include "bmcore/logging/Log.h"
#include "common/FileIo.h"
#include "common/UniqueFd.h"
#include "common/Utf8.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, not letters: a UTF-8 letter outside ASCII uses two or more. The host instance
// suffix counts too.
constexpr std::size_t maxFileNameBytes = 255;

// Bytes that would break a log line or a terminal shown as \xNN; C1 controls too, which are two
// bytes (0xc2 0x80-0x9f) in UTF-8.
std::string printable(const std::string& text) {
    // Decided once for the whole text: a single invalid sequence makes every byte from 0x80 up
    // appear escaped, while in valid text such letters stay readable.
    const bool utf8 = utils::isValidUtf8(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto byte = static_cast<unsigned char>(ch);
        // A C1 control is caught from both sides, the lead byte by looking ahead and the second by
        // looking back, so 0xc2 0x85 becomes "\xc2\x85". Other letters that start with 0xc2 have a
        // second byte above 0x9f and pass unchanged.
        const bool c1 = byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        const bool c1Tail = i > 0 && static_cast<unsigned char>(text[i - 1]) == 0xc2 && byte >= 0x80 && byte <= 0x9f;
        if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8) || c1 || c1Tail) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", byte);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

// Accepts only a name that stays directly inside its folder. "." and ".." contain no separator and
// therefore need their own tests.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= maxFileNameBytes &&
           name.find_first_of("/\\") == std::string::npos && utils::isValidUtf8(name) &&
           !utils::containsControlCharacter(name);
}

// The white space of the C locale, spelled out so that the result does not depend on the locale in
// force.
bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

// Reads the number a piece at a time, so that a large file is never held whole.
class TimestampScanner {
public:
    // False once the number has ended; later text does not matter.
    bool feed(std::string_view chunk) noexcept {
        // State is kept between calls, so a number cut by a block border is still read whole: "17"
        // followed by "00" gives 1700.
        for (const char ch : chunk) {
            if (done_) return false;
            step(ch);
        }
        return !done_;
    }

    // Gives 0 when no digit was seen. Numbers too large for 64 bits end at the nearest limit
    // instead of wrapping.
    std::int64_t value() const noexcept {
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!negative_) return magnitude_ > max ? std::numeric_limits<std::int64_t>::max() : std::int64_t(magnitude_);
        // The smallest value has a magnitude one above the maximum, so it cannot be made by
        // negating a positive number. It is returned directly, and larger magnitudes end there
        // too.
        if (magnitude_ > max) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude_);
    }

private:
    // Reads optional white space, at most one sign, then digits; the first other character ends
    // the number. " -12x" skips the space, notes the sign, collects 12 and stops at "x", which
    // gives -12. "+-5" stops at the second sign and gives 0.
    void step(char ch) noexcept {
        switch (state_) {
            case State::space:
                if (isSpace(ch)) return;
                // Set before the sign is examined, so white space after this point ends the
                // number: "- 5" gives 0. A first character that is no sign falls through and is
                // treated as a digit.
                state_ = State::sign;
                if (ch == '-' || ch == '+') {
                    negative_ = ch == '-';
                    return;
                }
                [[fallthrough]];
            case State::sign:
            case State::digits:
                if (ch < '0' || ch > '9') {
                    done_ = true;
                    return;
                }
                state_ = State::digits;
                // Saturates one past the largest negative magnitude; value() clamps from there.
                if (magnitude_ <= limit_ / 10) {
                    magnitude_ = magnitude_ * 10 + static_cast<std::uint64_t>(ch - '0');
                    if (magnitude_ > limit_) magnitude_ = limit_;
                } else {
                    magnitude_ = limit_;
                }
                return;
        }
    }

    enum class State { space, sign, digits };
    static constexpr std::uint64_t limit_ = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 2;
    State state_ = State::space;
    bool negative_ = false;
    bool done_ = false;
    std::uint64_t magnitude_ = 0;
};

struct TimestampFile {
    fs::path path;
    bool usable = false;  // false: refused, already logged
};

}  // namespace

NavigationTimestampManager::NavigationTimestampManager(const Configuration& configuration, std::string hostInstanceId)
        : configuration_(configuration), hostInstanceId_(std::move(hostInstanceId)) {}

NavigationTimestampManager::NavigationTimestampManager(std::string fileName, std::string directory,
                                                       std::string hostInstanceId)
        : fileName_(std::move(fileName)),
          directory_(std::move(directory)),
          hostInstanceId_(std::move(hostInstanceId)) {}

namespace {

// Builds the path for both the writer and the reader, so they agree on the file. A name or folder
// given to the constructor wins over the configuration; a missing configuration key throws, which
// the callers catch.
TimestampFile timestampFile(const Configuration& configuration, const std::string& fileName,
                            const std::string& directory, const std::string& hostInstanceId) {
    std::string name = fileName.empty() ? configuration.getString("navigation.timestamp-file") : fileName;
    if (!hostInstanceId.empty()) name += "_" + hostInstanceId;
    const fs::path folder =
        utils::utf8ToWide(directory.empty() ? configuration.getString("navigation.timestamp-directory") : directory);
    // Checked after the suffix is added, so the host instance id is covered too: the id "../x"
    // makes the name end in "_../x", and the slash gets it refused.
    if (!isPlainName(name)) {
        LOG(warning) << "[config] Navigation request timestamp file name is not a plain name, not used: \""
                     << printable(name) << "\"";
        return {};
    }
    // A relative folder would depend on the current directory, so the writer and a later reader
    // could mean different files.
    if (!folder.is_absolute()) {
        LOG(warning) << "[config] Navigation request timestamp folder is not an absolute path, not used: \""
                     << printable(folder.string()) << "\"";
        return {};
    }
    fs::path path = folder / name;
    // A plain name adds exactly one element below the folder.
    if (fs::path(path).remove_filename() != folder / "") return {};
    return {std::move(path), true};
}

}  // namespace

void NavigationTimestampManager::createNavigationRequestTimestamp(const std::string& hostInstanceId) const {
    try {
        const TimestampFile file = timestampFile(configuration_, fileName_, directory_, hostInstanceId);
        if (!file.usable) return;
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const std::string text = std::to_string(now);

        // The folder is the user's own private one, so the file is private as well.
        bm::utils::UniqueFd fd(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The write is tried only when the file was opened. O_TRUNC has already emptied the old
        // file by then, so a failure here does not bring back the earlier timestamp.
        bool written = fd && bm::utils::writeAll(fd.get(), text) == 0;
        // A full disk may only show when the file is closed; "Created" would then be a lie.
        if (fd && ::close(fd.release()) != 0) written = false;
        if (!written) {
            LOG(warning) << "[config] Failed to create navigation request timestamp file: " << file.path.string();
            return;
        }
        LOG(debug) << "[config] Created navigation request timestamp file: " << file.path.string()
                   << " with timestamp: " << text;
    } catch (const std::exception& e) {
        LOG(error) << "[config] Exception creating navigation request timestamp: " << e.what();
    }
}

// A result of nullopt covers a missing file, a refused path and a failed access alike; only the
// log tells them apart.
std::optional<std::int64_t> NavigationTimestampManager::readNavigationRequestTimestamp(
    const std::string& hostInstanceId) const {
    try {
        const TimestampFile file = timestampFile(configuration_, fileName_, directory_, hostInstanceId);
        if (!file.usable) return std::nullopt;

        struct stat info {};
        if (::stat(file.path.c_str(), &info) != 0) {
            // Saved at once, because later calls may change errno.
            const int err = errno;
            // A missing file or folder is the normal state before the first timestamp, so nothing
            // is logged. Other errors are thrown to the handler below, which logs them and gives
            // nullopt.
            if (err == ENOENT || err == ENOTDIR) return std::nullopt;
            throw fs::filesystem_error("Cannot read the status of the file", file.path,
                                       std::error_code(err, std::generic_category()));
        }
        // Only a regular file is read: a folder has no number, and a pipe would never end.
        bm::utils::UniqueFd fd(S_ISREG(info.st_mode) ? ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)
                                                     : -1);
        // Checked again on the open descriptor, since the path may have been replaced after the
        // first look. O_NONBLOCK keeps the open itself from waiting if a pipe has taken its place.
        struct stat opened {};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            LOG(warning) << "[config] Failed to read navigation request timestamp file: " << file.path.string();
            return std::nullopt;
        }

        TimestampScanner scanner;
        char buffer[512];
        // Stops at the end of the file or as soon as the scanner has its number, so the rest of a
        // long file is not read. A call interrupted by a signal is repeated.
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // A read error ends the number where it stands, as a stream read would.
            if (n <= 0 || !scanner.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
        }
        // A file without a number, an empty one included, gives 0 and not nullopt.
        const std::int64_t value = scanner.value();
        LOG(debug) << "[config] Read navigation request timestamp: " << value << " from " << file.path.string();
        return value;
    } catch (const std::exception& e) {
        LOG(error) << "[config] Exception reading navigation request timestamp: " << e.what();
        return std::nullopt;
    }
}

// Follows the same rules as the file reader: "1700000000\n" gives 1700000000, and text without a
// leading number gives 0.
std::int64_t parseNavigationTimestamp(std::string_view text) noexcept {
    TimestampScanner scanner;
    scanner.feed(text);
    return scanner.value();
}

// The clock counts in finer steps than seconds, so a large number of seconds would overflow in the
// conversion. Such values, among them the limits that TimestampScanner returns for oversized
// numbers, become the clock's own earliest or latest time.
std::chrono::system_clock::time_point navigationTimePoint(std::int64_t seconds) noexcept {
    using Clock = std::chrono::system_clock;
    constexpr auto maxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    constexpr auto minSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
    if (seconds >= maxSeconds) return Clock::time_point::max();
    if (seconds <= minSeconds) return Clock::time_point::min();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)));
}

}  // namespace bw::bm
