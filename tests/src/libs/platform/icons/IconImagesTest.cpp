#include "platform/icons/IconImages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace bp = bw::platform;
namespace fs = std::filesystem;

// The pixels come out as 0xAARRGGBB, not premultiplied, rows top down, whatever their byte order
// in the file: what _NET_WM_ICON and IconPixmap are made from.
TEST(IconImages, APixelOfKnownColourReadsAsArgb) {
    const fs::path file = bw::test::makeTempDir("icon") / "known.png";
    // Top row: half-clear blue-grey, opaque red; bottom row: opaque green, clear black.
    bw::test::writeRgbaPng(file, 2, 2,
                           {0x11, 0x22, 0x33, 0x80, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0, 0, 0, 0});
    const auto image = bp::readPngImage(file);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(image->height, 2);
    EXPECT_EQ(image->argb, (std::vector<std::uint32_t>{0x80112233u, 0xFFFF0000u, 0xFF00FF00u, 0x00000000u}));
}

// Files that are no icon give none, through libpng's error path, and nothing else happens.
TEST(IconImages, FilesThatAreNoIconGiveNone) {
    const fs::path dir = bw::test::makeTempDir("icon");
    bw::test::writeRgbaPng(dir / "whole.png", 16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x7F));
    const std::string whole = bw::test::readFile(dir / "whole.png");
    bw::test::writeFile(dir / "truncated.png", whole.substr(0, whole.size() / 2));
    std::string corrupt = whole;
    corrupt[whole.size() / 2] = static_cast<char>(corrupt[whole.size() / 2] ^ 0x5A);
    bw::test::writeFile(dir / "corrupt.png", corrupt);
    bw::test::writeFile(dir / "text.png", "no picture");
    bw::test::writeRgbaPng(dir / "large.png", 1025, 1, std::vector<std::uint8_t>(1025 * 4, 0xFF));
    for (const char* name : {"truncated.png", "corrupt.png", "text.png", "large.png", "missing.png"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(bp::readPngImage(dir / name).has_value());
    }
    EXPECT_TRUE(bp::readPngImage(dir / "whole.png").has_value());
}

// Each size from the first folder that has it; sizes that no folder has are left out.
TEST(IconImages, EachSizeComesFromTheFirstFolderThatHasIt) {
    const fs::path dir = bw::test::makeTempDir("icon");
    const auto icon = [](const fs::path& folder, int size) {
        const std::string square = std::to_string(size) + "x" + std::to_string(size);
        return folder / "hicolor" / square / "apps" / "app.png";
    };
    const std::vector<std::uint8_t> red{0xFF, 0, 0, 0xFF}, blue{0, 0, 0xFF, 0xFF};
    bw::test::writeRgbaPng(icon(dir / "first", 1), 1, 1, red);
    bw::test::writeRgbaPng(icon(dir / "second", 1), 1, 1, blue);
    bw::test::writeRgbaPng(icon(dir / "second", 2), 2, 2,
                           {0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF});
    bw::test::writeFile(icon(dir / "first", 3), "no picture");
    bw::test::writeRgbaPng(icon(dir / "second", 3), 1, 1, blue);
    const auto images = bp::loadIconImages("app", {1, 2, 3, 4}, {dir / "first", dir / "second"});
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].argb, std::vector<std::uint32_t>{0xFFFF0000u});
    EXPECT_EQ(images[1].width, 2);
    EXPECT_EQ(images[2].argb, std::vector<std::uint32_t>{0xFF0000FFu});
}
