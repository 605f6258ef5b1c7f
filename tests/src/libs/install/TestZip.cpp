/*
 * Fills in entry descriptions and writes them with minizip's detailed open call, which exposes the
 * header fields the tests vary. Names and attributes are not checked, so malformed archives can be
 * made on purpose.
 */
#include "TestZip.h"

#include <zip.h>

#include <stdexcept>

namespace bw::test {

ZipEntry ZipEntry::unixFile(std::string name, std::string data, std::uint32_t mode) {
    ZipEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    entry.versionMadeBy = 3 << 8 | 20;
    // The Unix mode belongs in the upper 16 bits; the 3 in the high byte above tells readers to
    // look there.
    entry.externalAttributes = mode << 16;
    return entry;
}

ZipEntry ZipEntry::folder(std::string name) {
    ZipEntry entry;
    entry.name = std::move(name) + "/";
    entry.deflate = false;
    entry.externalAttributes = 0x10;
    return entry;
}

void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) throw std::runtime_error("cannot create " + path.string());
    for (const auto& entry : entries) {
        zip_fileinfo info{};
        info.external_fa = entry.externalAttributes;
        const int method = entry.deflate ? Z_DEFLATED : 0;
        const int level = entry.deflate ? Z_DEFAULT_COMPRESSION : 0;
        // Negative window bits give raw deflate data without a zlib header, as ZIP expects. 0x800
        // is the UTF-8 name flag.
        int rc = zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level,
                                         0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                         entry.versionMadeBy, entry.utf8Name ? 0x800 : 0, 0);
        if (rc == ZIP_OK && !entry.data.empty())
            rc = zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size()));
        if (rc == ZIP_OK) rc = zipCloseFileInZip(zip);
        if (rc != ZIP_OK) {
            // Closing frees the handle before the throw; the incomplete file stays on disk.
            zipClose(zip, nullptr);
            throw std::runtime_error("cannot write entry " + entry.name);
        }
    }
    if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("cannot finish " + path.string());
}

}  // namespace bw::test
