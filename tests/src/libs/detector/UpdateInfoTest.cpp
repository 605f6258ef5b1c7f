/*
 * Checks how the version of an update package is read from the block appended to it. Each case
 * writes a package into a fresh folder, calls UpdatePackageVersion and compares both the version
 * and the logged errors. A failure gives no version and exactly one error line, never an
 * exception. The line tells three failures apart: the block cannot be opened, the property is
 * missing or too long, or its text is not a version.
 */
#include "detector/UpdateInfo.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <filesystem>
#include <functional>
#include <optional>

#include "bmcore/sysinfo/VersionBlock.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm::detector {
namespace {

namespace fs = std::filesystem;
namespace si = bw::bm::sysinfo;

// Package bytes with a block holding `properties`.
fs::path package(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& properties,
                 si::VersionBlockPlacement placement = si::VersionBlockPlacement::appended) {
    // The name is fixed, so two packages need two folders.
    const fs::path file = folder / "Setup.pkg";
    bw::test::writeFile(file, std::string(4096, '\x5A') + "payload of the package");
    si::VersionBlock block;
    // Every block carries this file version, even one without a ProductVersion. The case "no
    // ProductVersion" thus also shows that the file version is not used in its place.
    block.setFileVersion({4, 3, 0, 12});
    for (const auto& [name, value] : properties) block.set(name, value);
    si::writeVersionBlock(boost::filesystem::path(file.string()), block, placement);
    return file;
}

TEST(UpdatePackageVersion, ReadsOnlyTheAppendedProductVersion) {
    const std::string open = "error [detector] Failed to open update package ";
    const std::string retrieve = "error [detector] Failed to retrieve version property of ";
    const std::string malformed = "error [detector] Malformed version property of the update package ";
    const std::string notAVersion = "; error: not a version of one to four numbers";
    struct Case {
        std::string name;
        // The package is built inside the loop, because its folder does not exist before then. For
        // the same reason the error text holds a mark instead of the path.
        std::function<fs::path(const fs::path& folder)> make;
        std::optional<std::string> version;  // toString() of the result
        std::string error;                   // "<path>" stands for the package's path
    };
    const Case cases[] = {
        {"four numbers",
         [](auto& d) {
             return package(d, {{"ProductVersion", "4.3.0.12"}});
         },
         "4.3.0.12", ""},
        {"one number with blanks",
         [](auto& d) {
             // Blanks around the number are ignored and the missing numbers become zero, so " 7 "
             // reads as 7.0.0.0.
             return package(d, {{"ProductVersion", " 7 "}});
         },
         "7.0.0.0", ""},
        {"longest accepted text",
         [](auto& d) {
             // Seven characters and 2040 blanks make 2047, the longest text accepted. The case
             // with 2041 blanks reaches 2048 and is refused as if the property were missing.
             return package(d, {{"ProductVersion", "1.2.3.4" + std::string(2040, ' ')}});
         },
         "1.2.3.4", ""},
        {"no block",
         [](auto& d) {
             bw::test::writeFile(d / "Setup.pkg", "just bytes");
             return d / "Setup.pkg";
         },
         std::nullopt, open + "<path>"},
        {"a block only beside the file",
         [](auto& d) {
             // The block is complete but stands beside the package, so the package counts as
             // having none.
             return package(d, {{"ProductVersion", "4.3.0.12"}}, si::VersionBlockPlacement::beside);
         },
         std::nullopt, open + "<path>"},
        {"a damaged block",
         [](auto& d) {
             const fs::path file = package(d, {{"ProductVersion", "4.3.0.12"}});
             std::string bytes = bw::test::readFile(file);
             // One bit changes and the length stays the same. The damage is reported just like a
             // missing block.
             bytes[bytes.size() - 20] ^= 0x01;  // inside the payload: the checksum no longer matches
             bw::test::writeFile(file, bytes);
             return file;
         },
         std::nullopt, open + "<path>"},
        {"missing file", [](auto& d) { return d / "missing.pkg"; }, std::nullopt, open + "<path>"},
        {"a folder",
         [](auto& d) {
             fs::create_directory(d / "folder.pkg");
             return d / "folder.pkg";
         },
         std::nullopt, open + "<path>"},
        {"no ProductVersion",
         [](auto& d) {
             return package(d, {{"ProductName", "Tool"}});
         },
         std::nullopt, retrieve + "<path>"},
        {"empty ProductVersion",
         [](auto& d) {
             return package(d, {{"ProductVersion", ""}});
         },
         std::nullopt, retrieve + "<path>"},
        {"ProductVersion of 2048 characters",
         [](auto& d) {
             return package(d, {{"ProductVersion", "1.2.3.4" + std::string(2041, ' ')}});
         },
         std::nullopt, retrieve + "<path>"},
        {"1,100 characters of two bytes each: not too long",
         [](auto& d) {
             std::string text;
             // This makes 2200 bytes but only 1100 characters. The length is counted in
             // characters, so the text passes that limit and fails later, as something that is not
             // a version.
             for (int i = 0; i < 1100; ++i) text += "\xC3\xA9";
             return package(d, {{"ProductVersion", text}});
         },
         std::nullopt, malformed + "<path>" + notAVersion},
        {"not a version",
         [](auto& d) {
             return package(d, {{"ProductVersion", "latest"}});
         },
         std::nullopt, malformed + "<path>" + notAVersion},
        {"five numbers",
         [](auto& d) {
             return package(d, {{"ProductVersion", "1.2.3.4.5"}});
         },
         std::nullopt, malformed + "<path>" + notAVersion},
        {"a separator written with a backslash",
         [](auto& d) {
             return package(d, {{"ProductVersion", "4\\3"}});
         },
         std::nullopt, malformed + "<path>" + notAVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = bw::test::makeTempDir("update");
        const fs::path path = c.make(folder);
        // The capture starts after the package is written, so nothing logged while making it is
        // counted.
        bw::test::LogCapture log;
        // Declared outside the macro, because ASSERT_NO_THROW runs its statement in a block of its
        // own and the result is needed below.
        std::optional<BW::Deft::Data::Version> version;
        ASSERT_NO_THROW(version = UpdatePackageVersion(path));
        EXPECT_EQ(version ? std::optional<std::string>(version->toString()) : std::nullopt, c.version);
        std::vector<std::string> errors;
        // Only error lines are compared, so other levels may be logged freely.
        for (const auto& line : log.lines())
            if (line.rfind("error ", 0) == 0) errors.push_back(line);
        std::string expected = c.error;
        // The 6 is the length of "<path>", and each error text holds the mark at most once.
        if (const auto at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, path.string());
        // A case with an empty error text demands that no error at all is logged.
        EXPECT_EQ(errors, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
    }
}

// An appended block is the package's own; one left beside it by someone else does not change it.
TEST(UpdatePackageVersion, ABlockBesideDoesNotOverrideTheAppendedOne) {
    const fs::path file = package(bw::test::makeTempDir("update"), {{"ProductVersion", "4.3.0.12"}});
    si::VersionBlock beside;
    // The version beside the package is the higher one, so taking the wrong block or the greater
    // of the two would both show as 99.0.0.0.
    beside.set("ProductVersion", "99.0");
    si::writeVersionBlock(boost::filesystem::path(file.string()), beside, si::VersionBlockPlacement::beside);
    const auto version = UpdatePackageVersion(file);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->toString(), "4.3.0.12");
}

}  // namespace
}  // namespace bw::bm::detector
