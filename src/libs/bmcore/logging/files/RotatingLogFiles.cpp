#include "bmcore/logging/files/RotatingLogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/FileIo.h"

namespace bw::bm::loggingutils {

namespace fs = std::filesystem;

namespace {

// The number of "<digits><extension>" (at least three digits), or none.
std::optional<unsigned long long> numberOfLogFile(const std::string& name, const std::string& extension) {
    if (name.size() <= extension.size() ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return std::nullopt;
    const std::string digits = name.substr(0, name.size() - extension.size());
    if (digits.size() < 3 || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(digits);
}

std::map<unsigned long long, fs::path> numberedLogFiles(const fs::path& folder, const std::string& extension) {
    std::map<unsigned long long, fs::path> numbered;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        if (const auto n = numberOfLogFile(entry.path().filename().string(), extension))
            numbered.emplace(*n, entry.path());
    }
    return numbered;
}

[[noreturn]] void failLogFile(const std::string& what, const fs::path& path, int err) {
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

}  // namespace

void trimNumberedLogFiles(const fs::path& folder, const std::string& extension, std::size_t keep, bool keepFirst) {
    auto numbered = numberedLogFiles(folder, extension);
    auto it = numbered.begin();
    if (keepFirst && keep > 0 && it != numbered.end()) ++it;
    while (numbered.size() > keep) {
        fs::remove(it->second);
        it = numbered.erase(it);
    }
}

RotatingLogFiles::RotatingLogFiles(Options options) : options_(std::move(options)) {
    if (options_.fileCount == 0) options_.fileCount = 1;
    const auto numbered = numberedLogFiles(options_.folder, options_.extension);
    // Appending goes on in the newest file; otherwise each start begins a file of its own.
    if (!numbered.empty()) next_ = numbered.rbegin()->first + (options_.append ? 0 : 1);
}

void RotatingLogFiles::openNext() {
    file_.reset();
    try {
        trimNumberedLogFiles(options_.folder, options_.extension, options_.fileCount - 1, options_.keepFirstFile);
    } catch (const fs::filesystem_error&) {
        // An old file that cannot be deleted now goes at the next opening; logging goes on.
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%03llu", next_++);
    const fs::path path = options_.folder / (digits + options_.extension);
    bm::utils::UniqueFd fd(
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (options_.append ? 0 : O_TRUNC),
               options_.mode));
    if (!fd) failLogFile("Cannot open the log file", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) failLogFile("Cannot examine the log file", path, errno);
    if (!S_ISREG(st.st_mode)) failLogFile("The log file is not a file:", path, EINVAL);
    // The umask trimmed the new file's mode, or an earlier version left a wider one.
    if ((st.st_mode & 07777) != options_.mode && ::fchmod(fd.get(), options_.mode) != 0)
        failLogFile("Cannot set the mode of the log file", path, errno);
    file_ = std::move(fd);
    current_ = path;
    written_ = static_cast<std::uintmax_t>(st.st_size);
    holdsRecords_ = written_ > 0;
    if (options_.openHandler) {
        std::ostringstream first;
        options_.openHandler(first);
        const std::string text = first.str();
        writeAll(text.data(), text.size());
    }
}

void RotatingLogFiles::writeAll(const char* data, std::size_t size) {
    if (const int err = bm::utils::writeAll(file_.get(), data, size))
        failLogFile("Cannot write the log file", current_, err);
    written_ += static_cast<std::uintmax_t>(size);
}

void RotatingLogFiles::consume(const boost::log::record_view&, const string_type& formatted) {
    const bool newline = formatted.empty() || formatted.back() != '\n';
    const std::uintmax_t size = formatted.size() + (newline ? 1 : 0);
    // A record larger than a whole file still gets a file of its own, not an endless row of them.
    if (!file_ || (options_.rotationSize > 0 && holdsRecords_ && written_ + size > options_.rotationSize)) openNext();
    holdsRecords_ = true;
    if (!newline) {
        writeAll(formatted.data(), formatted.size());
        return;
    }
    // One write per record: a line is never split by another process appending to the file.
    std::string line;
    line.reserve(formatted.size() + 1);
    line.append(formatted).push_back('\n');
    writeAll(line.data(), line.size());
}

}  // namespace bw::bm::loggingutils
