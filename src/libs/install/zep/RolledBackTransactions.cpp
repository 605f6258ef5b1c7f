#include "install/zep/RolledBackTransactions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/UniqueFd.h"

namespace bw::bm::install {

namespace fs = std::filesystem;

namespace {

void writeAllOfRolledBackList(int fd, const std::string& text, const fs::path& file) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + file.string());
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

RolledBackTransactions::RolledBackTransactions(fs::path file) : file_(std::move(file)) {}

std::vector<RolledBackTransactions::Entry> RolledBackTransactions::read() const {
    std::vector<Entry> entries;
    std::ifstream in(file_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        // "<number> <cause>"; a line that is not one (a write cut short) is passed over.
        const std::size_t space = line.find(' ');
        std::uint64_t id = 0;
        const char* const end = line.data() + (space == std::string::npos ? line.size() : space);
        const auto [at, ec] = std::from_chars(line.data(), end, id);
        if (ec != std::errc() || at != end || end == line.data()) continue;
        entries.push_back({id, space == std::string::npos ? std::string() : line.substr(space + 1)});
    }
    return entries;
}

void RolledBackTransactions::write(const std::vector<Entry>& entries) const {
    std::ostringstream text;
    for (const Entry& entry : entries) text << entry.id << ' ' << entry.cause << '\n';
    // A new file renamed over the old one: a crash leaves either list whole.
    const fs::path next = file_.string() + ".new";
    {
        utils::UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) throw std::system_error(errno, std::generic_category(), "Cannot write " + next.string());
        writeAllOfRolledBackList(fd.get(), text.str(), next);
        if (::fsync(fd.get()) != 0)
            throw std::system_error(errno, std::generic_category(), "Cannot write " + next.string());
    }
    if (::rename(next.c_str(), file_.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot write " + file_.string());
    utils::UniqueFd folder(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
}

void RolledBackTransactions::add(std::uint64_t transactionId, const std::string& cause) {
    std::vector<Entry> entries = read();
    std::erase_if(entries, [&](const Entry& entry) { return entry.id == transactionId; });
    std::string oneLine = cause;
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    entries.push_back({transactionId, std::move(oneLine)});
    if (entries.size() > kKept) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kKept));
    write(entries);
}

std::optional<std::string> RolledBackTransactions::find(std::uint64_t transactionId) const {
    for (const Entry& entry : read())
        if (entry.id == transactionId) return entry.cause;
    return std::nullopt;
}

void RolledBackTransactions::remove(std::uint64_t transactionId) {
    std::vector<Entry> entries = read();
    if (std::erase_if(entries, [&](const Entry& entry) { return entry.id == transactionId; }) == 0) return;
    write(entries);
}

}  // namespace bw::bm::install
