#pragma once
// The program's icons as pixels, for the places that take images rather than theme names: a
// window's _NET_WM_ICON and a notification-area item's IconPixmap. They are read from the PNG files
// of icon theme folders, <folder>/hicolor/<size>x<size>/apps/<name>.png, as the build, the sandbox
// and an install lay them out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bw::platform {

struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;  // 0xAARRGGBB, not premultiplied, rows top down
};

// Where icon themes are looked for, in this order: "icons" beside the running program (a build or
// the sandbox), $XDG_DATA_HOME/icons (default ~/.local/share/icons), then "icons" in each folder
// of $XDG_DATA_DIRS (default /usr/local/share:/usr/share). Folders that do not exist are left out.
std::vector<std::filesystem::path> iconThemeFolders();

// The image of each size in `sizes`, each from the first folder that has its file; sizes without
// a readable file are left out.
std::vector<IconImage> loadIconImages(const std::string& name, const std::vector<int>& sizes,
                                      const std::vector<std::filesystem::path>& folders);

// One PNG file as pixels; none when it cannot be read.
std::optional<IconImage> readPngImage(const std::filesystem::path& file);

}  // namespace bw::platform
