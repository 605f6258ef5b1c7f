#include "common/tarxzer/LibarchiveSupport.h"

#include <archive.h>

#include <stdexcept>

namespace bw::bm::tarxzer::detail {

namespace {

locale_t utf8Locale() {
    // Created once and never freed: threads may hold it for the life of the process.
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

}  // namespace

Utf8ConversionScope::Utf8ConversionScope() {
    if (locale_t loc = utf8Locale()) previous_ = uselocale(loc);
}

Utf8ConversionScope::~Utf8ConversionScope() {
    if (previous_) uselocale(previous_);
}

std::string errorText(archive* a, const char* fallback) {
    const char* text = a ? archive_error_string(a) : nullptr;
    return (text && *text) ? std::string(text) : std::string(fallback);
}

void throwArchiveError(archive* a, const char* fallback) {
    throw std::runtime_error(errorText(a, fallback));
}

void openTarXzWriter(archive* a, const char* target, const WriterSetupTexts& texts) {
    if (archive_write_add_filter_xz(a) != ARCHIVE_OK) throwArchiveError(a, texts.filter);
    if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) throwArchiveError(a, texts.format);
    if (archive_write_set_options(a, "hdrcharset=BINARY") != ARCHIVE_OK) throwArchiveError(a, texts.options);
    if (archive_write_open_filename(a, target) != ARCHIVE_OK) throwArchiveError(a, texts.open);
}

archive* newDiskReader() {
    archive* disk = archive_read_disk_new();
    if (!disk) throw std::bad_alloc();
    // Lookup of user and group names is optional; the archive stays valid without it.
    (void)archive_read_disk_set_standard_lookup(disk);
    archive_read_disk_set_symlink_physical(disk);
    archive_read_disk_set_behavior(disk, ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL |
                                             ARCHIVE_READDISK_NO_FFLAGS |
                                             ARCHIVE_READDISK_NO_SPARSE);
    return disk;
}

}  // namespace bw::bm::tarxzer::detail
