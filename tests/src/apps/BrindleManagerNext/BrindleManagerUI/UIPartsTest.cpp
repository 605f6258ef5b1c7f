// The parts of the user-interface program that stand alone: the Base64 form of the configuration,
// the blocked shortcuts, ui.config and the cache guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BrindleManagerNext/BrindleManagerUI/CacheGuard.h"
#include "BrindleManagerNext/BrindleManagerUI/CoreLaunch.h"
#include "BrindleManagerNext/BrindleManagerUI/Shortcuts.h"
#include "BrindleManagerNext/BrindleManagerUI/TrayMessageText.h"
#include "BrindleManagerNext/BrindleManagerUI/UIConfigFile.h"
#include "BrindleManagerNext/BrindleManagerUI/UIOptions.h"
#include "bmcore/config/StandardFolders.h"
#include "ipc/messages/Messages.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

namespace fs = std::filesystem;

// Covers where decoding ends: at the end of the text, at the first "=" or before one final line
// break. A last group of n symbols carries 6n bits, of which only whole bytes count: 2 symbols
// hold 12 bits and give one byte, 3 hold 18 and give two, 1 holds 6 and gives none.
TEST(UIConfigBase64, DecodesWholeAndPartialGroupsAndStopsAtPadding) {
    struct Case {
        std::string text;
        std::string decoded;
    };
    // In "+/+/" the symbols stand for 62, 63, 62, 63, whose 24 bits regroup to fb ff bf, so both
    // symbols beyond letters and digits are covered. The last row needs the explicit length 3,
    // because a plain literal would end at its leading zero byte.
    const std::vector<Case> cases = {
        {"", ""},
        {"YWJj", "abc"},
        {"YWJjZGVm", "abcdef"},
        {"YWJjZA==", "abcd"},  // a final group of 2 symbols gives one byte
        {"YWJjZA", "abcd"},
        {"YWJjZGU=", "abcde"},  // 3 symbols give two bytes
        {"YWJjZGU", "abcde"},
        {"YWJjZ", "abc"},      // a single leftover symbol gives nothing
        {"YWJj=ZGVm", "abc"},  // the rest after "=" is ignored, bad bytes included
        {"YWJj= !!", "abc"},
        {"YWJj\n", "abc"},  // one final line break
        {"YWJj\r\n", "abc"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAEC", std::string("\x00\x01\x02", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeConfigBase64(c.text), c.decoded) << "text: " << c.text;
    }
}

// Offsets count bytes from 0 and name the first bad one. In "YWJj\n\n" that is the first break,
// since only a single one at the very end is let through, and a "\r" without "\n" is no line break
// at all. The tab row has padding too, but the tab comes before it and so is not ignored.
TEST(UIConfigBase64, RefusesABadByteBeforePaddingWithItsOffset) {
    struct Case {
        std::string text;
        std::string offset;
    };
    const std::vector<Case> cases = {
        {"YW Jj", "offset 2"}, {"YWJj\nZGVm", "offset 4"},   {"YWJj\n\n", "offset 4"},   {"YWJj\r", "offset 4"},
        {"-WJj", "offset 0"},  {"YWJj\xc3\xa9", "offset 4"}, {"YWJj\tZA==", "offset 4"},
    };
    for (const Case& c : cases) {
        try {
            decodeConfigBase64(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // Only two fragments of the message are matched, so the rest of its wording may change
            // without touching this test.
            EXPECT_NE(what.find("not valid Base64"), std::string::npos) << what;
            EXPECT_NE(what.find(c.offset), std::string::npos) << what;
        }
    }
}

// Shows the rule by its edges. Keys 112 to 123 are the blocked range, with 111 and 124 just
// outside it. A letter is blocked only when control is down, and C, V and X are let through;
// adding shift blocks C again but not V or X. Alt alone leaves R free, while control with alt
// blocks it.
TEST(UIShortcuts, BlocksFunctionKeysAndControlShortcutsButCopyPasteCut) {
    constexpr std::uint32_t none = 0;
    constexpr std::uint32_t ctrl = kKeyFlagControlDown;
    constexpr std::uint32_t shift = kKeyFlagShiftDown;
    constexpr std::uint32_t alt = 8;
    struct Case {
        int key;
        std::uint32_t modifiers;
        bool blocked;
    };
    const std::vector<Case> cases = {
        {112, none, true},         {116, none, true},          {115, alt, true},  // F1, F5, Alt+F4
        {123, ctrl | shift, true}, {111, none, false},         {124, none, false},  {'C', ctrl, false},
        {'C', ctrl | shift, true}, {'C', none, false},         {'V', ctrl, false},  {'V', ctrl | shift, false},
        {'X', ctrl, false},        {'X', ctrl | shift, false}, {'A', ctrl, true},   {'R', ctrl, true},
        {'P', ctrl, true},         {'A', none, false},         {'A', shift, false}, {'R', alt, false},
        {'R', ctrl | alt, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isBlockedShortcutKey(c.key, c.modifiers), c.blocked)
            << "key " << c.key << " modifiers " << c.modifiers;
    }
}

// The expected texts fix the punctuation of each kind, uneven as it is: activate ends in a
// semicolon, the kinds with three numbers have no space before the closing brace, and
// open_in_browser prints the same text for true and false. A change in the printing code that
// makes these uniform fails here.
TEST(UITrayMessageText, PrintsEachKindInItsOwnForm) {
    namespace m = ipc::messages_uiapp;
    m::activate located;
    located.context.hasLocation = true;
    located.context.x = -10;
    located.context.y = 20;
    // The keys go in as page, args and are expected back as args, page, because a nlohmann::json
    // object keeps its keys sorted.
    located.context.pageRequest = nlohmann::json::parse(R"({"page":"settings","args":{"a":1}})");
    m::activate plain;
    // An explicit empty object dumps as {}, whereas a null json value would dump as null.
    plain.context.pageRequest = nlohmann::json::object();
    // 4000000000 is above 2147483647, the largest 32-bit signed value, so it shows that the last
    // field of resize_window is printed unsigned. The -600 beside it shows that the middle field
    // is printed signed.
    const std::vector<std::pair<m::Message, std::string>> cases = {
        {m::idle{}, "idle {}"},
        {located,
         R"(activate { use loc: 1; loc_x: -10; loc_y: 20; page_request: {"args":{"a":1},"page":"settings"} };)"},
        {plain, "activate { use loc: 0; loc_x: 0; loc_y: 0; page_request: {} };"},
        {m::resize_window{800, -600, 4000000000u}, "resize_window { 800, -600, 4000000000}"},
        {m::request_exit{5}, "request_exit { 5 }"},
        {m::request_exit{-1}, "request_exit { -1 }"},
        {m::window_size_limit{1280, 768, 1}, "window_size_limit { 1280, 768, 1}"},
        {m::active_hostapps{R"({"instances":[]})"}, R"(active_hostapps { {"instances":[]} })"},
        {m::open_in_browser{true}, "open_in_browser {}"},
        {m::open_in_browser{false}, "open_in_browser {}"},
        {m::navigate_to_page{R"({"page":"login"})"}, R"(navigate_to_page { json: "{"page":"login"}" })"},
    };
    for (const auto& [message, printed] : cases) {
        EXPECT_EQ(uiMessagePrintedForm(message), printed);
    }
    EXPECT_EQ(uiMessageReceivedLine(m::request_exit{5}), "[ UI ] MESSAGE received: request_exit { 5 }");
}

// Each row loads a file and checks the result, then changes one value, saves, loads into an empty
// tree and compares the two trees whole. Defaults fill only what is absent: a file with just a
// width of 1500 keeps it and gains the height 768. A missing or malformed file is no error and
// gives 1024 by 768.
TEST(UIConfigFileTest, LoadsWithDefaultsAndSavesBack) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::string sizeX;
        std::string sizeY;
        std::optional<std::string> openInBrowser;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "1024", "768", std::nullopt},
        {"malformed", "[window\nsize-x=1500\n", "1024", "768", std::nullopt},
        {"only a width", "[window]\nsize-x=1500\n", "1500", "768", std::nullopt},
        {"full", "open-in-browser=1\n[window]\nsize-x=900\nsize-y=700\nposition-x=5\n", "900", "700", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = test::makeTempDir("uiconfig") / "ui.config";
        if (c.file) test::writeFile(path, *c.file);
        boost::property_tree::ptree tree;
        loadUIConfigFile(path, tree);
        EXPECT_EQ(tree.get<std::string>("window.size-x"), c.sizeX);
        EXPECT_EQ(tree.get<std::string>("window.size-y"), c.sizeY);
        const auto openInBrowser = tree.get_optional<std::string>("open-in-browser");
        // Turned from a boost optional into a std::optional so that it can be compared with the
        // table's value, absence included.
        EXPECT_EQ(openInBrowser ? std::optional<std::string>(*openInBrowser) : std::nullopt, c.openInBrowser);
        // A malformed file leaves only the defaults.
        if (c.file && c.sizeX == "1024") EXPECT_EQ(tree.size(), 1u);

        // This makes the saved tree differ from the one loaded, so the second load cannot pass by
        // reading the old file. The tree stores the number as the text "17", which is also what
        // reading the file gives, so the trees can be equal.
        tree.put("window.position-y", 17);
        saveUIConfigFile(path, tree);
        boost::property_tree::ptree again;
        loadUIConfigFile(path, again);
        EXPECT_EQ(again, tree);
    }
}

// Of the texts tried, just "1" and "true" count as set. A missing key, an empty value and "yes"
// read as false and raise no error.
TEST(UIConfigFileTest, OpenInBrowserReadsOnlyTrueAndOneAsSet) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"1", true}, {"true", true}, {"0", false}, {"false", false}, {"yes", false}, {"", false},
    };
    for (const auto& [text, expected] : cases) {
        boost::property_tree::ptree tree;
        if (text) tree.put("open-in-browser", *text);
        EXPECT_EQ(openInBrowserSettingOf(tree), expected) << text.value_or("<none>");
    }
}

TEST(UIConfigFileTest, UnwritablePathIsSwallowed) {
    const fs::path folder = test::makeTempDir("uiconfig");
    boost::property_tree::ptree tree;
    tree.put("window.size-x", 1);
    // A folder where the file should be: nothing written, nothing thrown.
    fs::create_directory(folder / "ui.config");
    EXPECT_NO_THROW(saveUIConfigFile(folder / "ui.config", tree));
    // The folder is still in place, so the failed save has neither replaced nor removed it.
    EXPECT_TRUE(fs::is_directory(folder / "ui.config"));
}

// A start is observed from outside, through a script that stands at the program's path and leaves
// a record of how it was called. Failed starts are compared by the complete message, with the code
// as its only varying part.
TEST(UICoreLaunch, StartsTheCoreProgramWithoutArgumentsOrReportsTheCode) {
    EXPECT_EQ(coreExecutablePath(), test::selfExe().parent_path() / "BrindleManager");

    const fs::path folder = test::makeTempDir("core");
    const fs::path record = folder / "record";
    // A recording stand-in: its argument count and arguments, and whether its stdin is /dev/null.
    const fs::path core = folder / "BrindleManager";
    // The script writes under a .tmp name and then renames it, so the record appears under its
    // final name only when complete. The wait below tests for existence alone and depends on this.
    test::writeFile(core,
                    "#!/bin/sh\nin=$(readlink /proc/self/fd/0)\n"
                    "echo \"$# $* $in\" > \"" +
                        record.string() + ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
    fs::permissions(core, fs::perms::owner_all);
    launchCoreProgram(core);
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(record); }));
    // The script prints "$# $* $in": the count 0, an empty argument list and the target of stdin,
    // hence the two spaces in a row.
    EXPECT_EQ(test::readFile(record), "0  /dev/null\n");

    const fs::path notExecutable = folder / "plain";
    test::writeFile(notExecutable, "#!/bin/sh\n");
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    // A missing folder and a missing file both give code 2, while a file that exists without the
    // execute permission gives 5.
    const std::vector<std::pair<fs::path, std::string>> failures = {
        {folder / "missing" / "BrindleManager", "error code 2"},
        {folder / "BrindleManagerMissing", "error code 2"},
        {notExecutable, "error code 5"},
    };
    for (const auto& [path, code] : failures) {
        try {
            launchCoreProgram(path);
            ADD_FAILURE() << "started " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to launch the BM process (Hint: executables missing?); " + code);
        }
    }
}

// The child lists its own open descriptors, and a file held open by this process must not be among
// them. As the file is opened without O_CLOEXEC, an ordinary fork and exec would pass it on, so
// the launch itself has to keep it back.
TEST(UICoreLaunch, HandsNoDescriptorOfThisProcessToTheCoreProgram) {
    const fs::path folder = test::makeTempDir("core");
    // A descriptor as the log files hold theirs: open, without close-on-exec.
    const fs::path held = folder / "held.log";
    test::writeFile(held, "log");
    const int fd = ::open(held.c_str(), O_RDONLY);
    // Rules out a failed open, which gives -1, and the numbers 0 to 2, which are the standard
    // streams and would be replaced or kept by other rules.
    ASSERT_GE(fd, 3);
    const fs::path record = folder / "fds";
    const fs::path core = folder / "BrindleManager";
    // $$ is the shell's own process, so the loop lists what the launched program holds and not
    // what each readlink child holds. The rename again makes the record appear complete.
    test::writeFile(core, "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > \"" + record.string() +
                              ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
    fs::permissions(core, fs::perms::owner_all);
    launchCoreProgram(core);
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(record); }));
    const std::string fds = test::readFile(record);
    // Finding stdin's /dev/null proves that the list was really written, without which the absence
    // checked next would mean nothing.
    EXPECT_NE(fds.find("/dev/null"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(held.string()), std::string::npos) << fds;
    ::close(fd);
}

// Every row goes through a whole life of the cache: a start with the given markers, a shutdown
// that removes the guard, and a second start. A guard left over means that the last session did
// not end properly, and a missing tag means that the cache is of unknown age; either one leads to
// clearing.
TEST(UICacheGuard, WarnsClearsAndMarksByTheMarkersFound) {
    const std::string dirty = "Previous session did not shut down cleanly";
    const std::string untagged = "Cache tag file missing, indicating old and potentially corrupted cache";
    struct Case {
        const char* name;
        bool folder;
        bool guard;
        bool tag;
        std::string warning;  // empty: none
        bool cleared;
    };
    // The warning and the clearing are separate columns because a first start has the one without
    // the other: the tag is missing, so the warning is logged, but there is no folder to clear.
    // With both markers wrong, the two reasons are joined by "and" in a single warning.
    const std::vector<Case> cases = {
        {"clean run before", true, false, true, "", false},
        {"leftover guard", true, true, true, dirty + ". Clearing CEF cache.", true},
        {"first start", false, false, false, untagged + ". Clearing CEF cache.", false},
        {"untagged cache", true, false, false, untagged + ". Clearing CEF cache.", true},
        {"both", true, true, false, dirty + " and " + untagged + ". Clearing CEF cache.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On the row without a folder the parent Temp is not made here either, so handling the
        // cache has to create both levels.
        const fs::path cache = test::makeTempDir("guard") / "Temp" / "cache";
        if (c.folder) {
            fs::create_directories(cache / "Default");
            test::writeFile(cache / "Default" / "Cookies", "data");
            if (c.guard) test::writeFile(cache / ".guard", "");
            if (c.tag) test::writeFile(cache / ".bmcache", "");
        }
        test::LogCapture log;
        handleCefCache(cache);
        const std::vector<std::string> lines = log.lines();
        std::vector<std::string> warnings;
        for (const std::string& line : lines) {
            // A captured line begins with its level. "warning " is 8 characters long, so substr(8)
            // leaves the message alone.
            if (line.rfind("warning ", 0) == 0) warnings.push_back(line.substr(8));
        }
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        }
        EXPECT_EQ(log.contains("Successfully cleared CEF cache"), c.cleared);
        // The old content survives only in a folder that existed and was not cleared, which is the
        // "clean run before" row.
        EXPECT_EQ(fs::exists(cache / "Default" / "Cookies"), c.folder && !c.cleared);
        EXPECT_TRUE(fs::is_regular_file(cache / ".guard"));
        EXPECT_TRUE(fs::is_regular_file(cache / ".bmcache"));
        EXPECT_EQ(fs::file_size(cache / ".guard"), 0u);
        // A folder made here is private; one kept keeps its bits, never writable by others.
        const fs::perms perms = fs::status(cache).permissions() & fs::perms::all;
        if (!c.folder || c.cleared) EXPECT_EQ(perms, fs::perms::owner_all);
        EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
        EXPECT_FALSE(log.contains("Failed"));

        // A proper shutdown takes away the guard and leaves the tag, which is the state of the
        // "clean run before" row.
        removeCefCacheGuard(cache);
        EXPECT_FALSE(fs::exists(cache / ".guard"));
        EXPECT_TRUE(fs::exists(cache / ".bmcache"));
        // The next start finds a clean cache.
        test::LogCapture next;
        handleCefCache(cache);
        EXPECT_FALSE(next.contains("Clearing CEF cache"));
    }
}

TEST(UICacheGuard, ClearingRemovesALinkNotItsTarget) {
    // The folder a link names holds a leftover guard, or looks like a clean cache: either way the
    // link goes, what it names stays, and the cache is a private folder of its own.
    for (const char* marker : {".guard", ".bmcache"}) {
        SCOPED_TRACE(marker);
        const fs::path root = test::makeTempDir("guard");
        const fs::path elsewhere = root / "elsewhere";
        fs::create_directories(elsewhere);
        test::writeFile(elsewhere / "keep", "precious");
        test::writeFile(elsewhere / marker, "");
        fs::create_directories(root / "Temp");
        const fs::path cache = root / "Temp" / "cache";
        fs::create_directory_symlink(elsewhere, cache);

        test::LogCapture log;
        handleCefCache(cache);
        EXPECT_EQ(test::readFile(elsewhere / "keep"), "precious");
        EXPECT_FALSE(fs::is_symlink(cache));
        EXPECT_TRUE(fs::is_directory(cache));
        EXPECT_TRUE(fs::is_regular_file(cache / ".bmcache"));
        EXPECT_TRUE(fs::is_regular_file(cache / ".guard"));
        EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
        // The folder behind the link may hold a tag only in the round that put one there. In the
        // ".guard" round a tag would show that the marker had been written through the link.
        EXPECT_EQ(fs::exists(elsewhere / ".bmcache"), std::string(marker) == ".bmcache");
        EXPECT_FALSE(log.contains("Failed"));
    }
}

// Opening a marker for writing through a link would empty or alter the file that the link names.
// The text "keep me" must therefore survive, and both markers must end up as plain files in the
// cache folder itself.
TEST(UICacheGuard, MarkersAreMadeInTheFolderNeverThroughALink) {
    const fs::path root = test::makeTempDir("guard");
    test::writeFile(root / "precious", "keep me");
    fs::create_directories(root / "Temp");
    const fs::path cache = root / "Temp" / "cache";
    struct Case {
        const char* name;
        const char* linked;  // the marker that is a link to a file of the user's
        const char* other;   // the other marker, present as a file, or none
    };
    // In the first row the tag is a plain file and the guard is the link. In the second the tag is
    // the link and there is no guard, so each marker takes its turn as the link.
    for (const Case c :
         {Case{"guard link, clean cache", ".guard", ".bmcache"}, Case{"tag link, clean cache", ".bmcache", nullptr}}) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link and does not follow it, so the file named by the previous
        // row's link is still there for the next one.
        fs::remove_all(cache);
        preparePrivateFolder(cache);
        fs::create_symlink(root / "precious", cache / c.linked);
        if (c.other) test::writeFile(cache / c.other, "");
        test::LogCapture log;
        handleCefCache(cache);
        EXPECT_EQ(test::readFile(root / "precious"), "keep me");
        EXPECT_FALSE(fs::is_symlink(cache / ".guard"));
        EXPECT_FALSE(fs::is_symlink(cache / ".bmcache"));
        EXPECT_TRUE(fs::is_regular_file(cache / ".guard"));
        EXPECT_TRUE(fs::is_regular_file(cache / ".bmcache"));
        EXPECT_EQ(fs::status(cache / ".guard").permissions() & (fs::perms::group_write | fs::perms::others_write),
                  fs::perms::none);
    }
}

// Goes through three obstacles: a file at the cache's path, which is overcome without an error
// line, a parent that cannot hold a folder, and a guard that cannot be removed. The last two are
// logged, and none of them throws.
TEST(UICacheGuard, FailuresAreLoggedAndTheStartGoesOn) {
    const fs::path root = test::makeTempDir("guard");
    // A file where the folder should be: it is cleared and made again.
    test::writeFile(root / "cache", "not a folder");
    {
        test::LogCapture log;
        EXPECT_NO_THROW(handleCefCache(root / "cache"));
        EXPECT_TRUE(fs::is_directory(root / "cache"));
        EXPECT_FALSE(log.contains("Failed"));
    }
    // A parent that is a file: the folder cannot be made.
    test::writeFile(root / "blocker", "x");
    test::LogCapture log;
    EXPECT_NO_THROW(handleCefCache(root / "blocker" / "cache"));
    // Matched only up to the colon, so the reason that follows may vary.
    EXPECT_TRUE(log.contains("error Failed to create cache tag files: "));
    // Removing a guard that cannot be removed: a folder with content in its place.
    fs::create_directories(root / "g" / ".guard" / "inner");
    EXPECT_NO_THROW(removeCefCacheGuard(root / "g"));
    EXPECT_TRUE(log.contains("error Failed to remove guard file on shutdown: "));
}

}  // namespace
}  // namespace bw::bm
