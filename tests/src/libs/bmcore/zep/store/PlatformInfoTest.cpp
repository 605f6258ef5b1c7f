/*
 * Pins down small rules about platforms, file names, paths and cached values. Most tests are
 * tables that drive one function, each row pairing an input with its required answer, so a new
 * rule usually means a new row. The cache tests instead run against a probe whose clock and
 * producer they control, which lets them step past a lifetime without sleeping and make a refresh
 * fail on demand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bmcore/zep/store/CachedObject.h"
#include "bmcore/zep/store/EnvironmentBuilder.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/PlatformInfo.h"

namespace {

using namespace bw::bm::zep;
namespace fs = std::filesystem;

// The whole message has to match, not just a part of it. An exception of another type is not
// caught here and fails the calling test.
void expectInvalid(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), text);
    }
}

TEST(PlatformNames, TablesAndRanges) {
    // Casting from plain integers pins the enumerators' numeric values together with their names,
    // so reordering the enum fails here.
    const std::vector<std::pair<int, std::string>> architectures{{0, "Unknown"}, {1, "x86"}, {2, "x64"}, {3, "arm64"}};
    for (const auto& [value, name] : architectures) EXPECT_EQ(architectureName(static_cast<Architecture>(value)), name);
    const std::vector<std::pair<int, std::string>> systems{{0, "Linux"}, {1, "OSX"}, {2, "Windows"}};
    for (const auto& [value, name] : systems) EXPECT_EQ(operatingSystemName(static_cast<OperatingSystem>(value)), name);

    // 4 is the first value past arm64 and -1 lies below the range, so both ends of the check are
    // exercised.
    for (int bad : {4, -1, 100}) {
        expectInvalid([bad] { architectureName(static_cast<Architecture>(bad)); },
                      "Value is not in Architecture enumeration range.");
    }
    for (int bad : {3, -1}) {
        expectInvalid([bad] { operatingSystemName(static_cast<OperatingSystem>(bad)); },
                      "Value is not in OperatingSystem enumeration range.");
    }
}

TEST(PlatformNames, PlatformVariablesDescribeThisMachine) {
    const auto info = getPlatformInfo();
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(info.at("name"), "Linux");
    EXPECT_EQ(info.at("arch"), architectureName(currentArchitecture()));
    const auto& version = info.at("version");
    // Exactly one dot is allowed: a version like 6.8 passes, while 6.8.0 would not.
    ASSERT_EQ(std::count(version.begin(), version.end(), '.'), 1) << version;

    // Set before platformVariables is called, since the expected locale comes from it: de_AT.UTF-8
    // is reported as de_AT.
    setenv("LC_ALL", "de_AT.UTF-8", 1);
    const auto variables = platformVariables();
    // The system name gets no variable of its own; it shows up only inside the keys, as in
    // platform.linux.arch.
    ASSERT_EQ(variables.size(), 3u);
    EXPECT_EQ(variables.at("platform.linux.version"), version);
    EXPECT_EQ(variables.at("platform.linux.arch"), info.at("arch"));
    EXPECT_EQ(variables.at("platform.locale"), "de_AT");
#if defined(__x86_64__)
    EXPECT_EQ(info.at("arch"), "x64");
#elif defined(__aarch64__)
    EXPECT_EQ(info.at("arch"), "arm64");
#endif
}

TEST(FileNameRules, CompatibilityTable) {
    // The values are bit flags: 2 stands for OSX and 3 adds the remaining bit, 1, which the
    // constraints test below expects for Windows.
    constexpr int none = 0, osx = 2, both = 3;
    // Reserved device names are compared with the whole last component, ignoring case: Lpt1 and
    // folder/CON lose Windows, while con.txt, com10 and com0 keep it. The names refused everywhere
    // are matched from their start, so ._photo.jpg is refused but _.DS_Store is accepted. Control
    // characters, "." and ".." suit no system.
    const std::vector<std::pair<fs::path, int>> cases{
        {"._photo.jpg", none},
        {".ds_store", none},
        {".DS_Store.bak", none},
        {"Icon\r", none},
        {"line\nfeed", none},
        {".", none},
        {"..", none},
        {"report?.txt", osx},
        {"a:b", osx},
        {"x<y", osx},
        {"q\"uote", osx},
        {"pi|pe", osx},
        {"star*", osx},
        {"nul", osx},
        {"com9", osx},
        {"Lpt1", osx},
        {"CON", osx},
        {"folder/CON", osx},
        {"com10", both},
        {"com0", both},
        {"con.txt", both},
        {"Readme.md", both},
        {"_.DS_Store", both},
        // Only ASCII letters fold: these are not reserved names.
        {"\xC3\xA7on", both},
        {"n\xC3\xBCl", both},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(PackageStore::fileNameCompatibility(path).value(), expected) << path;
    }
}

TEST(FileNameRules, CompatibilityFromConstraints) {
    // Naming one platform narrows the result to it, while naming both or neither leaves 3. The key
    // is matched from its beginning, so a bare platform.windows counts but xplatform.windows does
    // not.
    const std::vector<std::pair<Constraints, int>> cases{
        {{{"platform.windows.version", "10"}, {"platform.osx.arch", "x64"}}, 3},
        {{{"platform.windows.version", "10"}}, 1},
        {{{"platform.windows", "*"}, {"platform.windows.arch", "x64"}}, 1},
        {{{"platform.osx.arch", "arm64"}}, 2},
        {{{"host.id", "A"}}, 3},
        {{}, 3},
        {{{"xplatform.windows", "1"}}, 3},
    };
    for (const auto& [constraints, expected] : cases) {
        EXPECT_EQ(PackageStore::compatibilityFromConstraints(constraints).value(), expected);
    }
}

TEST(PathWithin, Table) {
    struct Case {
        fs::path folder;
        fs::path path;
        bool within;
    };
    // Containment goes by whole components, not by string prefix, which is why /a/bc is outside
    // /a/b. A folder contains itself, an empty path on either side never matches, and relative and
    // absolute paths don't mix. ".." is compared literally: /a/b/.. contains /a/b/../c but not
    // /a/c.
    const std::vector<Case> cases{
        {"/a/b", "/a/b", true},
        {"/a/b", "/a/b/c/d.txt", true},
        {"/a/b", "/a/bc", false},
        {"/a/b", "/a/bc/d", false},
        {"/a/b", "/a", false},
        {"/", "/x/y", true},
        {"/a/b", "", false},
        {"", "/a/b", false},
        {"/a/b/pkg (1)", "/a/b/pkg (10)/x", false},
        {"a/b", "/a/b/c", false},
        {"/a/b", "a/b/c", false},
        {"a/b", "a/b/c", true},
        {"/a/b/..", "/a/b/../c", true},
        {"/a/b/..", "/a/c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPathWithin(c.folder, c.path), c.within) << c.folder << " " << c.path;

    // Every spelling of a folder, against every spelling of what lies in it, what it is itself and
    // what is beside it, answers as the plain spelling does.
    const std::vector<std::string> folders{"/a/b", "/a//b", "/a/b/", "/a/b//", "//a/b", "/a/./b", "/a/b/."};
    struct Spellings {
        std::vector<std::string> texts;
        bool within;
    };
    const std::vector<Spellings> paths{
        {{"/a/b/c", "/a//b/c", "/a/b/c/", "/a/b//c", "/a/./b/c", "//a/b/c//"}, true},
        {{"/a/b", "/a/b/", "/a//b", "/a/b/."}, true},
        {{"/a/bc", "/a//bc/", "/a/c/b", "/a/", "//a"}, false},
    };
    for (const auto& folder : folders) {
        for (const auto& spellings : paths) {
            for (const auto& path : spellings.texts)
                EXPECT_EQ(isPathWithin(folder, path), spellings.within) << folder << " " << path;
        }
    }
}

// Supplies the cache with a fake clock, counted in nanoseconds, and a producer that can be told to
// fail.
struct CacheProbe {
    std::int64_t now = 1'000;
    int produced = 0;
    bool fail = false;

    // Both callbacks capture this, so the probe must outlive the cache and stay at the same
    // address. The lifetime is in seconds although the clock counts nanoseconds: 60.0 corresponds
    // to 60'000'000'000 ticks.
    CachedObject<int> make(double lifetime) {
        return CachedObject<int>(
            [this] {
                // Throwing before the increment keeps failed attempts out of the count, so
                // produced equals the number of values handed out.
                if (fail) throw std::runtime_error("no platform today");
                return ++produced;
            },
            lifetime, [this] { return now; });
    }
};

TEST(CachedObject, ProducedOnceWithinItsLifetime) {
    CacheProbe probe;
    auto cache = probe.make(60.0);
    // currentValue only looks: before the first get it is empty and does not trigger the producer.
    EXPECT_FALSE(cache.currentValue());
    EXPECT_EQ(*cache.get(), 1);
    probe.now += 30'000'000'000;
    EXPECT_EQ(*cache.get(), 1);
    probe.now = 1'000 + 60'000'000'000;  // exactly one lifetime: still fresh
    ASSERT_TRUE(cache.currentValue());
    // The first star unwraps the optional result, the second reaches the cached integer.
    EXPECT_EQ(**cache.currentValue(), 1);
    EXPECT_EQ(*cache.get(), 1);
    EXPECT_EQ(probe.produced, 1);

    // The age is now 60'000'000'001 ns, which shows the limit is inclusive and ends right after
    // it.
    probe.now += 1;  // one nanosecond later: stale
    EXPECT_FALSE(cache.currentValue());
    EXPECT_EQ(*cache.get(), 2);
    EXPECT_EQ(probe.produced, 2);
    // The refresh restarts the lifetime from the current time, so the new value counts as fresh.
    ASSERT_TRUE(cache.currentValue());
}

TEST(CachedObject, FailingRefresh) {
    for (const bool allowStale : {false, true}) {
        SCOPED_TRACE(allowStale);
        CacheProbe probe;
        auto cache = probe.make(60.0);
        probe.fail = true;
        // Nothing held yet: the failure arrives whatever allowStale says.
        EXPECT_THROW(cache.get(allowStale), std::runtime_error);
        // The earlier failure left nothing behind, so the next get asks the producer again and
        // receives the first number, 1.
        probe.fail = false;
        EXPECT_EQ(*cache.get(), 1);
        probe.fail = true;
        // Fresh values are served without asking the producer.
        EXPECT_EQ(*cache.get(false), 1);
        // 61 seconds exceed the 60-second lifetime, so the next get needs a refresh, and the
        // producer is still failing.
        probe.now += 61'000'000'000;
        if (allowStale) {
            // With allowStale the expired value is returned in place of the producer's error.
            EXPECT_EQ(*cache.get(true), 1);
        } else {
            // Without allowStale the producer's own exception reaches the caller with its text
            // unchanged.
            try {
                cache.get(false);
                ADD_FAILURE() << "stale value returned";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "no platform today");
            }
        }
        probe.fail = false;
        // The clock has not moved, so getting 2 shows that serving the stale value did not renew
        // its lifetime and that a failed refresh does not block a later one.
        EXPECT_EQ(*cache.get(), 2);
    }
}

}  // namespace
