/*
 * Keeps a list of transaction records as text lines in one file, with no copy in memory between
 * calls. Lookups read and parse the whole file afresh. Changes read it, edit the entries in memory
 * and write the whole list back through a temporary file. The order of the lines is the order of
 * recording, which is what lets the oldest be dropped first.
 */
#include "install/zep/RolledBackTransactions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/UniqueFd.h"

namespace bw::bm::install {

namespace fs = std::filesystem;

namespace {

// Continues after a short write from where it stopped, so a return means the whole text was handed
// over; an interrupted call is repeated.
void writeAllOfRolledBackList(int fd, const std::string& text, const fs::path& file) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + file.string());
        done += static_cast<std::size_t>(n);
    }
}

// The list's bytes, never more than a list holds: a link, a FIFO or any other thing than a plain
// file in its place holds none, and is replaced at the next record.
std::string readRolledBackListText(const fs::path& file) {
    constexpr std::size_t kMostBytes = 1 << 20;
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting for a writer
    // on a FIFO; what still opens must pass the regular file test below. A missing file reads as
    // an empty list.
    const utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::string text;
    char buffer[8192];
    while (text.size() < kMostBytes) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

RolledBackTransactions::RolledBackTransactions(fs::path file) : file_(std::move(file)) {}

std::vector<RolledBackTransactions::Entry> RolledBackTransactions::read() const {
    std::vector<Entry> entries;
    const std::string text = readRolledBackListText(file_);
    // "<number> <cause>\n", or "<number> ! <error>\n" for a rollback that failed; a line that is
    // not one is passed over, the last one too when its end is missing (its number may be cut short).
    for (std::size_t from = 0, to = 0; (to = text.find('\n', from)) != std::string::npos; from = to + 1) {
        // For example, "12 ! disk full" gives id 12, failed, with the cause "disk full"; "12 it
        // was stopping" gives id 12, not failed.
        const std::string_view line(text.data() + from, to - from);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos || space == 0) continue;
        std::uint64_t id = 0;
        const auto [at, ec] = std::from_chars(line.data(), line.data() + space, id);
        // The number must fill everything before the space: "12x gone" stops at the x and is
        // passed over, as is a number too large for 64 bits.
        if (ec != std::errc() || at != line.data() + space) continue;
        const std::string_view rest = line.substr(space + 1);
        const bool failed = rest.starts_with(kFailedMark);
        entries.push_back({id, std::string(failed ? rest.substr(kFailedMark.size()) : rest), failed});
    }
    return entries;
}

void RolledBackTransactions::write(const std::vector<Entry>& entries) const {
    std::ostringstream text;
    for (const Entry& entry : entries)
        text << entry.id << ' ' << (entry.failed ? kFailedMark : std::string_view()) << entry.cause << '\n';
    // A new file renamed over the old one: a crash leaves either list whole.
    const fs::path next = file_.string() + ".new";
    {
        // O_TRUNC clears what an interrupted earlier write may have left under this name.
        utils::UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) throw std::system_error(errno, std::generic_category(), "Cannot write " + next.string());
        writeAllOfRolledBackList(fd.get(), text.str(), next);
        // The data must be on disk before the rename, or a crash could leave the real name
        // pointing at an empty or partial list.
        if (::fsync(fd.get()) != 0)
            throw std::system_error(errno, std::generic_category(), "Cannot write " + next.string());
    }
    if (::rename(next.c_str(), file_.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot write " + file_.string());
    // Syncing the folder makes the rename itself durable. The new list is already in place, so a
    // failure here is not reported.
    utils::UniqueFd folder(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
}

void RolledBackTransactions::put(std::uint64_t transactionId, const std::string& text, bool failed) {
    std::vector<Entry> entries = read();
    // Keeps one record per number, and moves a number recorded again to the end, as the newest.
    std::erase_if(entries, [&](const Entry& entry) { return entry.id == transactionId; });
    std::string oneLine = text;
    // A line break would split the record: the cause "a\n7 b" would read back as a second record,
    // for transaction 7.
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    entries.push_back({transactionId, std::move(oneLine), failed});
    // Drops from the front, the oldest end: with 65 entries the first one goes and 64 stay.
    if (entries.size() > kKept) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kKept));
    write(entries);
}

void RolledBackTransactions::add(std::uint64_t transactionId, const std::string& cause) {
    put(transactionId, cause, false);
}

void RolledBackTransactions::addFailure(std::uint64_t transactionId, const std::string& error) {
    put(transactionId, error, true);
}

std::optional<std::string> RolledBackTransactions::find(std::uint64_t transactionId) const {
    // A record marked as failed gives no cause here; only failure() answers for it.
    for (const Entry& entry : read())
        if (entry.id == transactionId && !entry.failed) return entry.cause;
    return std::nullopt;
}

std::optional<std::string> RolledBackTransactions::failure(std::uint64_t transactionId) const {
    for (const Entry& entry : read())
        if (entry.id == transactionId && entry.failed) return entry.cause;
    return std::nullopt;
}

void RolledBackTransactions::remove(std::uint64_t transactionId) {
    std::vector<Entry> entries = read();
    // With no match nothing is written, so forgetting an unknown number works even when the file
    // and its folder do not exist yet.
    if (std::erase_if(entries, [&](const Entry& entry) { return entry.id == transactionId; }) == 0) return;
    write(entries);
}

}  // namespace bw::bm::install
