/*
 * Checks the version text of a manifest format, the rule for accepting a format and the step that
 * upgrades it. A version is three unsigned 32-bit numbers. Parsing only turns text into numbers;
 * whether the numbers are supported is decided later by isManifestFormatAccepted, so a parsed
 * version may still be refused.
 */
#include "bmcore/zep/model/ManifestFormat.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>
#include <nlohmann/json.hpp>

namespace zep = bw::bm::zep;
using nlohmann::json;

TEST(ManifestFormat, VersionTexts) {
    using V = zep::ManifestFormat::Version;
    struct Case {
        const char* text;
        std::optional<V> version;  // nothing: must fail
        const char* error;         // "format" or "cast"
    };
    // Text with fewer than two dots fails the format check. With two dots or more, a part that is
    // not a number fails in the cast: "1..0" has an empty part, and 4294967296 is one more than 32
    // bits can hold.
    const Case cases[] = {
        {"1.1.0", V{1, 1, 0}, nullptr},
        {"0.9.12", V{0, 9, 12}, nullptr},
        {"+1.0.0", V{1, 0, 0}, nullptr},
        {"4294967295.0.0", V{4294967295u, 0, 0}, nullptr},
        {"-1.0.0", V{4294967295u, 0, 0}, nullptr},  // two's complement, then refused by acceptance
        {"1.0", std::nullopt, "format"},
        {"1", std::nullopt, "format"},
        {"", std::nullopt, "format"},
        {"1.0.0.0", std::nullopt, "cast"},
        {"1..0", std::nullopt, "cast"},
        {".1.0", std::nullopt, "cast"},
        {"1.0.", std::nullopt, "cast"},
        {"1.0.x", std::nullopt, "cast"},
        {"1.0. 1", std::nullopt, "cast"},
        {"4294967296.0.0", std::nullopt, "cast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.version) {
            const auto v = zep::parseManifestVersion(c.text);
            // The whole version is compared, so "-1.0.0" must wrap to 4294967295 exactly.
            EXPECT_EQ(v, *c.version);
        } else if (std::string(c.error) == "format") {
            try {
                zep::parseManifestVersion(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid version format.");
            }
        } else {
            try {
                zep::parseManifestVersion(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const boost::bad_lexical_cast& e) {
                // Boost's wording may change; the conversion that failed is ours.
                EXPECT_EQ(e.target_type(), typeid(std::uint32_t));
            }
        }
    }
}

TEST(ManifestFormat, AcceptanceAgainstTheSupportedFormat) {
    EXPECT_EQ(zep::supportedManifestFormat.name, "json.standard");
    EXPECT_EQ(zep::versionText(zep::supportedManifestFormat.version), "1.1.0");
    struct Case {
        const char* name;
        const char* version;
        bool accepted;
    };
    // The name must match exactly, including case and spaces. The version may be at most 1.1.0,
    // compared from the first number on: 1.0.7 is accepted because its second number is lower, and
    // 1.1.1 is refused for its last one.
    const Case cases[] = {
        {"json.standard", "1.1.0", true},
        {"json.standard", "1.0.0", true},
        {"json.standard", "1.0.7", true},
        {"json.standard", "0.9.0", true},
        {"json.standard", "1.1.1", false},
        {"json.standard", "1.2.0", false},
        {"json.standard", "2.0.0", false},
        {"json.standard", "-1.0.0", false},
        {"json.Standard", "1.0.0", false},
        {"json.standard ", "1.0.0", false},
        {"", "1.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.version);
        const zep::ManifestFormat format{c.name, zep::parseManifestVersion(c.version)};
        EXPECT_EQ(zep::isManifestFormatAccepted(format), c.accepted);
    }
}

TEST(ManifestFormat, UpgradeAndJsonForm) {
    zep::ManifestFormat old{"json.standard", {1, 0, 0}};
    EXPECT_TRUE(zep::upgradeManifestFormat(old));
    EXPECT_EQ(old, zep::supportedManifestFormat);

    // A format of another name is left as it was, and the result says that nothing was upgraded.
    zep::ManifestFormat other{"xml.legacy", {0, 1, 0}};
    EXPECT_FALSE(zep::upgradeManifestFormat(other));
    EXPECT_EQ(other, (zep::ManifestFormat{"xml.legacy", {0, 1, 0}}));

    // The version is written as one text, not as three numbers, and reads back to an equal value.
    const json written = zep::ManifestFormat{"json.standard", {1, 0, 7}};
    EXPECT_EQ(written.dump(), R"({"name":"json.standard","version":"1.0.7"})");
    EXPECT_EQ(written.get<zep::ManifestFormat>(), (zep::ManifestFormat{"json.standard", {1, 0, 7}}));

    // A missing version and a version that is a number fail differently: the key lookup throws
    // out_of_range, the conversion to a string type_error.
    EXPECT_THROW(json({{"name", "json.standard"}}).get<zep::ManifestFormat>(), json::out_of_range);
    EXPECT_THROW(json({{"name", "json.standard"}, {"version", 1}}).get<zep::ManifestFormat>(), json::type_error);
}
