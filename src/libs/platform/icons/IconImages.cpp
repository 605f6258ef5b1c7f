/*
 * Builds the ordered list of icon theme folders, finds an icon in such a list at each requested
 * size, and decodes the PNG into 32-bit pixels. The caller passes the folder list to
 * loadIconImages, which hands each file it finds to readPngImage. Failures are passed over without
 * a message, so a result can be shorter than what was asked for, or empty.
 */
#include "platform/icons/IconImages.h"

#include <png.h>

#include <cstdlib>
#include <system_error>

#include "platform/Process.h"

namespace bw::platform {

namespace {

void iconAddFolder(std::vector<std::filesystem::path>& folders, const std::filesystem::path& folder) {
    // The error_code overload keeps an unreadable folder from throwing. Relative entries are
    // dropped, so the search does not depend on the working directory.
    std::error_code ec;
    if (folder.is_absolute() && std::filesystem::is_directory(folder, ec)) folders.push_back(folder);
}

}  // namespace

std::vector<std::filesystem::path> iconThemeFolders() {
    std::vector<std::filesystem::path> folders;
    try {
        iconAddFolder(folders, currentExecutablePath().parent_path() / "icons");
    } catch (const std::exception&) {}
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && *dataHome)
        iconAddFolder(folders, std::filesystem::path(dataHome) / "icons");
    else if (home && *home)
        iconAddFolder(folders, std::filesystem::path(home) / ".local/share/icons");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    // Splits at the colons: "/a:/b" gives "/a" from offset 0, then "/b" from offset 3. After a
    // trailing colon, from equals dirs.size(), where substr still yields an empty string, which is
    // skipped.
    for (std::size_t from = 0; from <= dirs.size();) {
        const std::size_t colon = dirs.find(':', from);
        const std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (!dir.empty()) iconAddFolder(folders, std::filesystem::path(dir) / "icons");
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return folders;
}

std::vector<IconImage> loadIconImages(const std::string& name, const std::vector<int>& sizes,
                                      const std::vector<std::filesystem::path>& folders) {
    std::vector<IconImage> images;
    for (const int size : sizes) {
        const std::string square = std::to_string(size) + "x" + std::to_string(size);
        for (const auto& folder : folders) {
            const auto file = folder / "hicolor" / square / "apps" / (name + ".png");
            std::error_code ec;
            if (!std::filesystem::is_regular_file(file, ec)) continue;
            // A file that exists but cannot be decoded does not end the search: the next folder is
            // tried for the same size.
            if (auto image = readPngImage(file)) {
                images.push_back(std::move(*image));
                break;
            }
        }
    }
    return images;
}

std::optional<IconImage> readPngImage(const std::filesystem::path& file) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, file.c_str())) return std::nullopt;
    // An icon is small; anything larger is no icon of ours.
    if (png.width == 0 || png.height == 0 || png.width > 1024 || png.height > 1024) {
        png_image_free(&png);
        return std::nullopt;
    }
    // Four bytes per pixel, lying in memory as alpha, red, green, blue whatever the machine's byte
    // order; the shifts below rely on that.
    png.format = PNG_FORMAT_ARGB;
    std::vector<std::uint8_t> bytes(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, bytes.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    IconImage image;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.argb.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    // The bytes 80 FF 00 40 become 0x80FF0040.
    for (std::size_t i = 0; i < image.argb.size(); ++i)
        image.argb[i] = (std::uint32_t{bytes[4 * i]} << 24) | (std::uint32_t{bytes[4 * i + 1]} << 16) |
                        (std::uint32_t{bytes[4 * i + 2]} << 8) | std::uint32_t{bytes[4 * i + 3]};
    return image;
}

}  // namespace bw::platform
