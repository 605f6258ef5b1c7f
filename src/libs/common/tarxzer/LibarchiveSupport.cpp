/*
 * Holds what the tar.xz reader and writers share: a scope that switches the thread to a UTF-8
 * locale, the making of error texts, the set-up of a writer and of a disk reader, and the copying
 * of file data. The throwing helpers build their message from the handle's last error, so they
 * must be called before that handle is freed or used again.
 */
#include "common/tarxzer/LibarchiveSupport.h"

#include <archive.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/UniqueFd.h"

namespace bw::bm::tarxzer::detail {

namespace {

locale_t utf8Locale() {
    // Created once and never freed: threads may hold it for the life of the process.
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        // The same locale goes by either spelling depending on the system. When neither exists the
        // result is null and the scope below changes nothing.
        return l ? l : newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

}  // namespace

Utf8ConversionScope::Utf8ConversionScope() {
    // uselocale acts on the calling thread only and returns the locale it replaced. Keeping that
    // one lets scopes nest, and the object must be destroyed on the thread that made it.
    if (locale_t loc = utf8Locale()) previous_ = uselocale(loc);
}

Utf8ConversionScope::~Utf8ConversionScope() {
    if (previous_) uselocale(previous_);
}

std::string errorText(archive* a, const char* fallback) {
    const char* text = a ? archive_error_string(a) : nullptr;
    return (text && *text) ? std::string(text) : std::string(fallback);
}

void throwArchiveError(archive* a, const char* fallback) { throw std::runtime_error(errorText(a, fallback)); }

std::string readErrorText(archive* a, const char* fallback) {
    std::string text = errorText(a, fallback);
    // liblzma's LZMA_BUF_ERROR: the input ran out before the compressed stream's end.
    if (text.find("No progress is possible") != std::string::npos)
        text = "The archive is cut short: its compressed data ends before the archive does (" + text + ").";
    return text;
}

void throwReadError(archive* a, const char* fallback) { throw std::runtime_error(readErrorText(a, fallback)); }

void openTarXzWriter(archive* a, const char* target, const WriterSetupTexts& texts) {
    if (archive_write_add_filter_xz(a) != ARCHIVE_OK) throwArchiveError(a, texts.filter);
    if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) throwArchiveError(a, texts.format);
    // The option belongs to the pax format, so it can be set only after the format is chosen, and
    // it must be in place before any header is written.
    if (archive_write_set_options(a, "hdrcharset=BINARY") != ARCHIVE_OK) throwArchiveError(a, texts.options);
    if (archive_write_open_filename(a, target) != ARCHIVE_OK) throwArchiveError(a, texts.open);
}

void writeFileData(archive* a, const std::filesystem::path& source, std::int64_t size,
                   const std::function<void(std::span<unsigned char>)>& observer, const char* writeFailed,
                   const std::string& incomplete) {
    const bw::bm::utils::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // O_NOFOLLOW makes open fail when the last element of the path is a link, which ends up here
    // as a system_error.
    if (!fd) throw std::system_error(errno, std::generic_category(), "Unable to read file " + source.string());
    // No bigger than the file: a block zeroed for each of many small files costs more than their bytes.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, 131072)));
    std::int64_t total = 0;
    // Stops at the announced size even if the file has more. A size of 0 skips the loop and passes
    // the check after it.
    while (total < size) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Unable to read file " + source.string());
        }
        if (n == 0) break;
        // Cuts the last block when the file has grown. With size 200000 and a file now at 300000,
        // the first block is 131072 bytes and the second is cut to 68928.
        const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(n, size - total));
        if (observer) observer(std::span<unsigned char>(buffer.data(), chunk));
        // A count below the block's size is a failure too, since the entry would otherwise lack
        // bytes its header promised.
        if (archive_write_data(a, buffer.data(), chunk) != static_cast<la_ssize_t>(chunk))
            throwArchiveError(a, writeFailed);
        total += static_cast<std::int64_t>(chunk);
    }
    if (total != size) throw std::runtime_error(incomplete);
}

// The caller owns the returned handle and has to free it with archive_read_free.
archive* newDiskReader() {
    archive* disk = archive_read_disk_new();
    if (!disk) throw std::bad_alloc();
    // Lookup of user and group names is optional; the archive stays valid without it.
    (void)archive_read_disk_set_standard_lookup(disk);
    archive_read_disk_set_symlink_physical(disk);
    archive_read_disk_set_behavior(disk, ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL |
                                             ARCHIVE_READDISK_NO_FFLAGS | ARCHIVE_READDISK_NO_SPARSE);
    return disk;
}

}  // namespace bw::bm::tarxzer::detail
