/*
 * Checks the reading, writing and comparing of package manifests. Reading goes from JSON to a
 * Manifest, with the format checked before the contents, and bad input must end in a specific
 * exception. Writing gives a fixed member order, so documents can be compared as text. Most tests
 * start from a fixture file or from a minimal valid document with one member changed. Further
 * tests cover sizes at the edge of their range, very deep values, NUL characters in paths, and the
 * flags that describe the difference between two manifests.
 */
#include "bmcore/zep/model/Manifest.h"

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>
#include <nlohmann/json.hpp>

#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/PackageExceptions.h"
#include "common/JsonParse.h"
#include "support/TestSupport.h"

namespace zep = bw::bm::zep;
using nlohmann::json;

namespace {

// BM_TEST_DATA_DIR is a macro and must be defined by the build.
const std::filesystem::path fixtures = std::filesystem::path(BM_TEST_DATA_DIR) / "manifests";

json fixture(const std::string& name) { return json::parse(bw::test::readFile(fixtures / name)); }

// A valid document to break one member at a time.
json minimalDocument() {
    // Holds just the members the reader requires. "hooks" is left out because a manifest without
    // it is accepted.
    return json{{"format", {{"name", "json.standard"}, {"version", "1.1.0"}}},
                {"contents", json::object()},
                {"template", {{"variables", json::object()}, {"paths", json::array()}}}};
}

json withFile(json document, json size) {
    // The entry is valid except, perhaps, for its size, so a failure can be put down to the size.
    // It is taken as JSON so that a test can pass a string, a negative number or a floating one.
    document["contents"]["${a}/f"] = {
        {"type", "file"}, {"permissions", {{"owner", "user"}}}, {"hash", "h"}, {"size", std::move(size)}};
    return document;
}

// Returns the manifest only when reading succeeds. Tests that look at the manifest after a failure
// call from_json themselves.
zep::Manifest read(const json& document) {
    zep::Manifest manifest;
    zep::from_json(document, manifest);
    return manifest;
}

// Without an access value the entry has no mode at all, which is not the same as mode 0.
zep::FilePermissions perms(zep::FileOwner owner, std::optional<std::uint32_t> access = std::nullopt) {
    return {owner, access};
}

}  // namespace

TEST(Manifest, ReadsTheStandardFixture) {
    const auto manifest = read(fixture("standard-1.1.0.json"));
    EXPECT_EQ(manifest.format, zep::supportedManifestFormat);

    ASSERT_EQ(manifest.directories.size(), 2u);
    EXPECT_EQ(manifest.directories.at(zep::PatternSingular("${plugins}")), perms(zep::FileOwner::inherit));
    EXPECT_EQ(manifest.directories.at(zep::PatternSingular("${appdata}/Brindle/Presets")),
              perms(zep::FileOwner::root, 0755));

    ASSERT_EQ(manifest.files.size(), 3u);
    const auto& plugin = manifest.files.at(zep::PatternSingular("${plugins}/Brindle.aip"));
    // The entry is compared as a whole, so owner, mode, hash and size must all match. The mode is
    // octal, as in chmod.
    EXPECT_EQ(plugin, (zep::Manifest::FileEntry{perms(zep::FileOwner::user, 0644), "9f2c1a0e", 1048576}));
    // A floating size is truncated.
    EXPECT_EQ(manifest.files.at(zep::PatternSingular("${appdata}/Brindle/readme.txt")).size, 1u);

    EXPECT_EQ(manifest.templ.variables.size(), 3u);
    EXPECT_EQ(manifest.templ.variables.count("plugins"), 1u);
    // The same template path twice leaves one entry; the set is in text order.
    ASSERT_EQ(manifest.templ.paths.size(), 2u);
    EXPECT_EQ(manifest.templ.paths.begin()->text(), "${appdata}/Brindle/Presets");

    // Each point maps to a list of hook names with their arguments, and argument values are kept
    // as text even when they look like numbers.
    const zep::Manifest::Hooks hooks{
        {"install:before", {{"disallow-running-host-app", {}}}},
        {"remove:before", {{"disallow-running-host-app", {{"after", "1"}, {"grace", "5"}}}}},
    };
    EXPECT_EQ(manifest.hooks, hooks);
}

TEST(Manifest, WritesMembersInByteOrder) {
    // The fixture lists members out of order; the written text must match the stored expectation
    // byte for byte.
    const json written = read(fixture("standard-1.1.0.json"));
    const std::string expected = bw::test::readFile(fixtures / "standard-1.1.0.written.json");
    // dump does not end its text with a newline, while the stored file does.
    EXPECT_EQ(written.dump(2) + "\n", expected);

    std::vector<std::string> top;
    for (const auto& [key, value] : written.items()) top.push_back(key);
    EXPECT_EQ(top, (std::vector<std::string>{"contents", "format", "hooks", "template"}));

    // Writing what was read back gives the same document.
    EXPECT_EQ(json(read(written)), written);
}

TEST(Manifest, RefusesUnsupportedFormatsBeforeReadingContents) {
    struct Case {
        const char* file;
        const char* name;
        const char* version;
    };
    const Case cases[] = {
        {"format-1.1.1.json", "json.standard", "1.1.1"},
        {"format-2.0.0.json", "json.standard", "2.0.0"},
        {"format-other-name.json", "json.compact", "1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        zep::Manifest manifest;
        try {
            // Read into a manifest declared outside the try block, so that it can be checked below
            // after the exception.
            zep::from_json(fixture(c.file), manifest);
            ADD_FAILURE() << "accepted";
        } catch (const zep::PackageFormatException& e) {
            // Each fixture's contents would fail on their own; the format check came first.
            EXPECT_STREQ(e.what(), "Unsupported ZEP manifest format.");
            // The refused format travels with the exception as JSON, with the version back in its
            // text form.
            EXPECT_EQ(e.additionalJSON(), (json{{"manifest_format", {{"name", c.name}, {"version", c.version}}}}));
        }
        // The refused read must leave no entries behind in the manifest.
        EXPECT_TRUE(manifest.files.empty());
        EXPECT_TRUE(manifest.directories.empty());
    }
}

TEST(Manifest, OlderFormatIsReadAndUpgraded) {
    auto manifest = read(fixture("standard-1.0.0.json"));
    // The manifest keeps the version it was written with until it is upgraded.
    EXPECT_EQ(manifest.format, (zep::ManifestFormat{"json.standard", {1, 0, 0}}));
    // Octal again: read and write for the owner only.
    EXPECT_EQ(manifest.files.at(zep::PatternSingular("${appdata}/Old/tool.aip")).permissions.access, 0600u);

    // The array form keeps duplicates; an empty list and a non-list name no hooks.
    const zep::Manifest::Hooks hooks{
        {"install:before", {{"notify", {}}, {"disallow-running-host-app", {}}, {"notify", {}}}}};
    EXPECT_EQ(manifest.hooks, hooks);

    // Only the format is raised to the supported one; the entries read from the older document
    // stay as they are.
    EXPECT_TRUE(zep::upgradeManifestFormat(manifest.format));
    const json written = manifest;
    EXPECT_EQ(written["format"], (json{{"name", "json.standard"}, {"version", "1.1.0"}}));
    // Written back in the object form, without the empty point.
    EXPECT_EQ(written["hooks"],
              (json{{"install:before", {{"disallow-running-host-app", json::object()}, {"notify", json::object()}}}}));
}

TEST(Manifest, ReaderErrors) {
    // Names the handler below that is expected to catch the error of a case.
    enum class Kind { outOfRange, typeError, format, runtime, invalidArgument, badNumber };
    // The JSON library's error ids; its wording may change between versions, the ids do not.
    constexpr int kTypeMismatch = 302;   // a value of another type
    constexpr int kAtOnWrongType = 304;  // at() on something that is not an object
    constexpr int kKeyNotFound = 403;
    // One broken document and the error it must give. The text is null where the message belongs
    // to a library and may be reworded; such cases are checked by error id or by the type of the
    // failed cast.
    struct Case {
        const char* label;
        // A function and not a value, so that a row can take a fresh minimal document and break
        // one member of it in place.
        std::function<json()> document;
        Kind kind;
        const char* text;  // a substring of the message: ours, or the missing key's name
        int id = 0;        // the JSON library's error id
    };
    const Case cases[] = {
        {"not an object", [] { return json::array(); }, Kind::typeError, nullptr, kAtOnWrongType},
        {"no format",
         [] {
             auto d = minimalDocument();
             d.erase("format");
             return d;
         },
         Kind::outOfRange, "format", kKeyNotFound},
        {"version with one dot",
         [] {
             auto d = minimalDocument();
             // One dot is too few and fails the format check. The next case has three dots, passes
             // that check and fails later, when a part is converted to a number.
             d["format"]["version"] = "1.0";
             return d;
         },
         Kind::runtime, "Invalid version format."},
        {"version with three dots",
         [] {
             auto d = minimalDocument();
             d["format"]["version"] = "1.0.0.0";
             return d;
         },
         Kind::badNumber, nullptr},
        {"no contents",
         [] {
             auto d = minimalDocument();
             d.erase("contents");
             return d;
         },
         Kind::outOfRange, "contents", kKeyNotFound},
        {"contents as an array",
         [] {
             auto d = minimalDocument();
             d["contents"] = json::array({1});
             return d;
         },
         Kind::typeError, nullptr, kTypeMismatch},
        {"entry not an object",
         [] {
             auto d = minimalDocument();
             // The reader asks the entry for its members with at(), so a plain string fails there
             // and not as a type mismatch.
             d["contents"]["x"] = "file";
             return d;
         },
         Kind::typeError, nullptr, kAtOnWrongType},
        {"type not a string",
         [] {
             auto d = minimalDocument();
             d["contents"]["x"] = {{"type", 1}};
             return d;
         },
         Kind::typeError, nullptr, kTypeMismatch},
        {"unknown type",
         [] {
             auto d = minimalDocument();
             // Type names are compared with case: "directory" is known and "Directory" is not.
             d["contents"]["x"] = {{"type", "Directory"}};
             return d;
         },
         Kind::format, "Unknown manifest content type: Directory"},
        {"directory without permissions",
         [] {
             auto d = minimalDocument();
             d["contents"]["x"] = {{"type", "directory"}};
             return d;
         },
         Kind::outOfRange, "permissions", kKeyNotFound},
        {"file without hash",
         [] {
             auto d = withFile(minimalDocument(), 1);
             d["contents"]["${a}/f"].erase("hash");
             return d;
         },
         Kind::outOfRange, "hash", kKeyNotFound},
        {"size as a string", [] { return withFile(minimalDocument(), "12"); }, Kind::typeError, nullptr, kTypeMismatch},
        {"negative size", [] { return withFile(minimalDocument(), -1); }, Kind::typeError, nullptr, kTypeMismatch},
        {"negative floating size", [] { return withFile(minimalDocument(), -0.5); }, Kind::typeError, nullptr,
         kTypeMismatch},
        {"size beyond 64 bits", [] { return withFile(minimalDocument(), json::parse("18446744073709551616")); },
         Kind::typeError, nullptr, kTypeMismatch},
        {"infinite size", [] { return withFile(minimalDocument(), std::numeric_limits<double>::infinity()); },
         Kind::typeError, nullptr, kTypeMismatch},
        {"not-a-number size", [] { return withFile(minimalDocument(), std::numeric_limits<double>::quiet_NaN()); },
         Kind::typeError, nullptr, kTypeMismatch},
        {"path with an expression",
         [] {
             auto d = minimalDocument();
             // A content entry names a single path, so expressions are not allowed in its key. The
             // rest of the entry is valid, which leaves the key as the only reason to fail.
             d["contents"]["${a}/${expr:*.txt}"] = {{"type", "directory"}, {"permissions", {{"owner", "user"}}}};
             return d;
         },
         Kind::invalidArgument, "Pattern is not singular: ${a}/${expr:*.txt}"},
        {"no template",
         [] {
             auto d = minimalDocument();
             d.erase("template");
             return d;
         },
         Kind::outOfRange, "template", kKeyNotFound},
        {"paths not an array",
         [] {
             auto d = minimalDocument();
             d["template"]["paths"] = "${a}";
             return d;
         },
         Kind::typeError, nullptr, kTypeMismatch},
        {"path not a string",
         [] {
             auto d = minimalDocument();
             d["template"]["paths"] = {1};
             return d;
         },
         Kind::typeError, nullptr, kTypeMismatch},
        {"hook argument not a string",
         [] {
             auto d = minimalDocument();
             // The object form of hooks, name to arguments: the argument "k" has a number where a
             // text is required.
             d["hooks"] = {{"install:before", {{"h", {{"k", 1}}}}}};
             return d;
         },
         Kind::typeError, nullptr, kTypeMismatch},
        {"hook name not a string",
         [] {
             auto d = minimalDocument();
             // The array form of hooks, which lists bare names: the element is a number and not a
             // name.
             d["hooks"] = {{"install:before", {1}}};
             return d;
         },
         Kind::typeError, nullptr, kTypeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Built outside the try block, so that an exception from building the document is not
        // taken for one from the reader.
        const auto document = c.document();
        zep::Manifest manifest;
        try {
            zep::from_json(document, manifest);
            ADD_FAILURE() << "accepted";
        } catch (const zep::PackageFormatException& e) {
            EXPECT_EQ(c.kind, Kind::format);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            // The exception carries the format of the manifest. The minimal document uses the
            // supported one, so the format check has passed and the contents caused the failure.
            EXPECT_EQ(e.format(), zep::supportedManifestFormat);
        } catch (const json::out_of_range& e) {
            EXPECT_EQ(c.kind, Kind::outOfRange);
            EXPECT_EQ(e.id, c.id);
            // The library puts the missing key in quotes. Searching with the quotes keeps a longer
            // key or another word in the message from matching.
            EXPECT_NE(std::string(e.what()).find(std::string("'") + c.text + "'"), std::string::npos) << e.what();
        } catch (const json::type_error& e) {
            EXPECT_EQ(c.kind, Kind::typeError);
            EXPECT_EQ(e.id, c.id) << e.what();
        } catch (const boost::bad_lexical_cast& e) {
            EXPECT_EQ(c.kind, Kind::badNumber);
            EXPECT_EQ(e.target_type(), typeid(std::uint32_t));
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.kind, Kind::invalidArgument);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            // Must stay the last handler: the handlers are tried in order, and the library
            // exceptions above are std::exception too, so placed earlier it would take their
            // cases.
            EXPECT_EQ(c.kind, Kind::runtime);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

// A value `depth` arrays deep around 1, built without recursion.
json manifestDeepValue(std::size_t depth) {
    json value = 1;
    for (std::size_t i = 0; i < depth; ++i) {
        json outer = json::array();
        outer.push_back(std::move(value));
        // Moving keeps each step cheap. A copy would duplicate all the levels built so far, and
        // would descend through them recursively.
        value = std::move(outer);
    }
    return value;
}

// What comes from a package service or a page is refused with a clear text: nesting before
// anything walks it level by level, and a NUL shown where it is instead of cutting the message.
TEST(Manifest, DeepValuesAndNulsAreRefusedWithAClearText) {
    // Deep enough that code which recurses once per level risks running out of stack.
    constexpr std::size_t kDeep = 100000;
    // Takes the value by value and moves it into the document, so that a deep one is not copied on
    // the way.
    const auto withVariable = [](json variable) {
        json d = minimalDocument();
        d["template"]["variables"]["v"] = std::move(variable);
        return d;
    };
    const auto generator = [](json options) { return json{{"type", "generator"}, {"options", std::move(options)}}; };
    // The text is put together by hand because dumping a value this deep would itself recurse
    // through all levels.
    const auto deepText =
        "{\"format\":{\"name\":\"json.standard\",\"version\":\"1.1.0\"},\"contents\":{},"
        "\"template\":{\"paths\":[],\"variables\":{\"v\":" +
        std::string(kDeep, '[') + "1" + std::string(kDeep, ']') + "}}}";
    zep::InstallationEnvironment environment;
    environment.variables["appdata"] = {"/home/u/.local/share", false};
    // The length 16 includes the NUL at the end, which a plain literal would lose.
    environment.variables["v"] = {std::string("/home/u/.bashrc\0", 16), false};
    // The pattern is captured by copy because the action runs after this call has returned. The
    // environment is captured by reference and outlives the rows.
    const auto resolving = [&](std::string pattern) {
        return [&environment, pattern] { (void)environment.resolvePath(zep::PatternSingular(pattern)); };
    };
    const struct {
        const char* label;
        std::function<void()> action;
        std::string error;  // the whole text, or a part of it after "..."
    } rows[] = {
        {"a manifest text with a variable nested 100,000 deep", [&] { (void)read(bw::bm::utils::parseJson(deepText)); },
         "...nested deeper than 64 levels"},
        // Values that got deep some other way are read one level at a time, never copied whole.
        {"a variable 100,000 arrays deep", [&] { (void)read(withVariable(manifestDeepValue(kDeep))); },
         "Unknown variable type."},
        {"generator options 100,000 arrays deep",
         [&] { (void)read(withVariable(generator(manifestDeepValue(kDeep)))); },
         "[json.exception.type_error.304] cannot use at() with array"},
        {"constraints 100,000 arrays deep",
         [&] {
             (void)read(withVariable(generator(
                 json::array({{{"match", {{"constraints", {{"os", manifestDeepValue(kDeep)}}}}}, {"value", "x"}}}))));
         },
         "[json.exception.type_error.302] type must be string, but is array"},
        {"a pattern holding a NUL", resolving(std::string("${appdata}/a\0b", 14)),
         "Pattern '${appdata}/a\\x00b' resolves to '/home/u/.local/share/a\\x00b', a path holding a NUL "
         "character, which the system would cut short there."},
        {"a value holding a NUL", resolving("${v}/f"),
         "Pattern '${v}/f' resolves to '/home/u/.bashrc\\x00/f', a path holding a NUL character, which the "
         "system would cut short there."},
        {"a control character in a relative pattern", resolving("a\tb"),
         "Pattern 'a\\x09b' does not resolve to an absolute path without '..' elements."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string error = bw::test::failureOf(row.action);
        // rfind from position 0 can only match at the start, so this asks whether the text begins
        // with "...". Those three characters are then cut off before the search.
        if (row.error.rfind("...", 0) == 0)
            EXPECT_NE(error.find(row.error.substr(3)), std::string::npos) << error;
        else
            EXPECT_EQ(error, row.error);
    }
}

TEST(Manifest, SizesWithinRange) {
    struct Case {
        json size;
        std::uint64_t expected;
    };
    // The ends of the accepted range. 18446744073709551615 is the largest 64-bit value and is read
    // exactly as an integer. -0.0 is not below zero and gives 0, although -0.5 is refused. The
    // last row is the largest double below 2^64, which is 2048 less than it.
    const Case cases[] = {
        {0, 0},
        {json::parse("18446744073709551615"), std::numeric_limits<std::uint64_t>::max()},
        {1.9, 1},
        {-0.0, 0},
        {json::parse("1e3"), 1000},
        {json::parse("1.8446744073709550e19"), 18446744073709549568u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.dump());
        const auto manifest = read(withFile(minimalDocument(), c.size));
        // The document has one file, so the first entry is the one under test.
        EXPECT_EQ(manifest.files.begin()->second.size, c.expected);
        // Sizes are written as unsigned integers.
        EXPECT_EQ(json(manifest)["contents"]["${a}/f"]["size"], json(c.expected));
    }
}

TEST(Manifest, EmptyManifestWritesAllMembers) {
    // A new manifest already has the supported format, so it can be written and read back without
    // setting anything.
    const json written = zep::Manifest{};
    EXPECT_EQ(written.dump(), R"({"contents":{},"format":{"name":"json.standard","version":"1.1.0"},)"
                              R"("hooks":{},"template":{"paths":[],"variables":{}}})");
}

TEST(Manifest, HooksWrittenByName) {
    zep::Manifest manifest;
    // The list may hold a name twice, but the written form is an object with one member per name,
    // so "a" with "k" set to "1" is lost when writing.
    manifest.hooks["install:before"] = {{"a", {{"k", "1"}}}, {"b", {}}, {"a", {{"k", "2"}}}};
    manifest.hooks["remove:after"] = {};
    // Of two entries with one name the later is written; a point without entries is left out.
    EXPECT_EQ(json(manifest)["hooks"], (json{{"install:before", {{"a", {{"k", "2"}}}, {"b", json::object()}}}}));
}

TEST(Manifest, CopiesAreDeep) {
    const auto original = read(fixture("standard-1.1.0.json"));
    auto copy = original;
    EXPECT_EQ(json(copy), json(original));
    // The copy is changed in a nested map and in a direct one; the original must keep all its
    // entries in both.
    copy.templ.variables.erase("home");
    copy.files.clear();
    EXPECT_EQ(original.templ.variables.size(), 3u);
    EXPECT_EQ(original.files.size(), 3u);
}

// One manifest pair covers all the changes at once. Each key is named after its change and is used
// for that change only, so a wrong flag in the result points to its cause.
TEST(Manifest, DiffFlagsPerKindOfChange) {
    const auto user = perms(zep::FileOwner::user);
    const auto root = perms(zep::FileOwner::root, 0755);
    const auto file = [](zep::FilePermissions p, std::string hash, std::uint64_t size) {
        return zep::Manifest::FileEntry{p, std::move(hash), size};
    };
    zep::Manifest first;
    zep::Manifest second;
    const auto key = [](const char* text) { return zep::PatternSingular(text); };
    // Unchanged entries.
    first.directories[key("same-dir")] = user;
    second.directories[key("same-dir")] = user;
    first.files[key("same-file")] = file(user, "h", 1);
    second.files[key("same-file")] = file(user, "h", 1);
    // Files that changed.
    first.files[key("hash")] = file(user, "h1", 1);
    second.files[key("hash")] = file(user, "h2", 1);
    first.files[key("size-and-perms")] = file(user, "h", 1);
    // Size and permissions differ while the hash is the same: a new size alone is enough to count
    // as changed content.
    second.files[key("size-and-perms")] = file(root, "h", 2);
    first.files[key("perms-only")] = file(user, "h", 1);
    second.files[key("perms-only")] = file(root, "h", 1);
    first.directories[key("dir-perms")] = user;
    second.directories[key("dir-perms")] = root;
    // Kind changes.
    first.directories[key("dir-to-file")] = user;
    // A directory that becomes a file also counts as changed content, since the file brings
    // content that was not there before. The opposite change does not set that flag.
    second.files[key("dir-to-file")] = file(user, "h", 1);
    first.directories[key("dir-to-file-perms")] = user;
    second.files[key("dir-to-file-perms")] = file(root, "h", 1);
    first.files[key("file-to-dir")] = file(user, "h", 1);
    second.directories[key("file-to-dir")] = user;
    first.files[key("file-to-dir-perms")] = file(user, "h", 1);
    second.directories[key("file-to-dir-perms")] = root;
    // Present on one side only.
    first.files[key("gone-file")] = file(user, "h", 1);
    first.directories[key("gone-dir")] = user;
    second.files[key("new-file")] = file(user, "h", 1);
    second.directories[key("new-dir")] = user;

    // The values are sums of flags: 1 added, 2 removed, 4 content, 8 permissions, 16 file to
    // directory, 32 directory to file. "dir-to-file-perms" is 32 + 8 + 4 = 44, and
    // "file-to-dir-perms" is 16 + 8 = 24.
    const std::map<std::string, int> expected{
        {"hash", 4},         {"size-and-perms", 12},    {"perms-only", 8},   {"dir-perms", 8},
        {"dir-to-file", 36}, {"dir-to-file-perms", 44}, {"file-to-dir", 16}, {"file-to-dir-perms", 24},
        {"gone-file", 2},    {"gone-dir", 2},           {"new-file", 1},     {"new-dir", 1},
    };
    std::map<std::string, int> actual;
    for (const auto& [path, flags] : zep::diffManifests(first, second)) actual[path.text()] = flags;
    // The maps are compared whole, so the unchanged "same-dir" and "same-file" must not show up in
    // the result, not even with flags of 0.
    EXPECT_EQ(actual, expected);

    // A manifest compared with itself gives no entries, whatever mix of files and directories it
    // holds.
    EXPECT_TRUE(zep::diffManifests(first, first).empty());
    EXPECT_TRUE(zep::diffManifests(second, second).empty());

    // 44 is 4 + 8 + 32, and the names come in rising order of their flags.
    EXPECT_EQ(zep::contentChangeNames(44),
              (std::vector<std::string_view>{"modified_content", "modified_permission", "directory_to_file"}));
    // Added and removed together do not occur in the differences above. The names are taken from
    // the bits alone, without a check that the combination makes sense.
    EXPECT_EQ(zep::contentChangeNames(3), (std::vector<std::string_view>{"added", "removed"}));
}
