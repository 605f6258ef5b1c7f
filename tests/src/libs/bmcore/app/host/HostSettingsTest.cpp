// The configured host-application instances: first detection, the settings file, the page's
// updates and the cached detector, against a host install in the sandbox.
#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostInstallFixture.h"
#include "bmcore/app/HostSettingsFile.h"
#include "bmcore/zep/store/CachedObject.h"
#include "detector/HostAppConfigUpdateResult.h"

// As uid 65534 (on a sandbox it owns): the page names Host 26's plug-ins folder first as
// args[1], then as args[2]. Exit 0 when the first is refused as invalid and the second accepted as
// a move. Leaves by _exit, as the leak check cannot inspect a process that changed its user.
BM_TEST_CHILD(update_as_other_user) {
    // The groups and the group id go first: once the user id has changed, the process no longer
    // has the right to change them. The exit code tells the parent which step failed: 10 the
    // change of user, 11 the refusal, 12 the move, 13 an exception.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    try {
        // args[0] is the address of the parent's test server, so the child's detection downloads
        // its definitions from there.
        auto config = bw::test::coreAppConfiguration(args.at(0));
        bw::bm::FinalCoreApp<bw::test::RecordingCoreApp> app(*config);
        // Called directly, so that a failed load throws here and ends as exit code 13 instead of
        // leaving an empty set to clone.
        app.loadHostAppSettings();
        auto incoming = app.configuredHostAppInstances()->clone();
        incoming->find("host.26")->setPluginPath(args.at(1));
        const auto refused = app.updateConfiguredHostAppInstances(incoming);
        if (refused.success || refused.invalidInstances != std::vector<std::string>{"host.26"}) ::_exit(11);
        // The refused set is edited and handed in again, so the folder is the only difference
        // between the two calls.
        incoming->find("host.26")->setPluginPath(args.at(2));
        const auto accepted = app.updateConfiguredHostAppInstances(incoming);
        if (!accepted.success || accepted.relocatedInstances.size() != 1) ::_exit(12);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ::_exit(13);
    }
    ::_exit(0);
}

namespace bw::bm {
namespace {

namespace fs = std::filesystem;
using bw::test::hostapp::HostAppTest;
using IdNames = std::vector<std::pair<std::string, std::string>>;

// Compared in full. kDamaged is only the head of its message: the rows append the start of the
// error details, and the load's failure is matched as a prefix.
const std::string kCannotWrite = "Cannot write the host application settings file. Try restarting Brindle Manager.";
const std::string kDamaged =
    "The host application settings file is damaged. Please configure your Adobe Illustrator settings again.\n"
    "Error details: ";

// Restores the real system calls of the settings writer however a test ends.
struct SettingsCallsReset {
    // An empty set of calls stands for the real ones. As a destructor it also runs when an ASSERT
    // leaves the test early.
    ~SettingsCallsReset() { coreapp_detail::setHostSettingsFileCallsForTest({}); }
};

// Each instance as "<id> <enabled> <plug-ins folder or -> <selected locale or ->".
std::vector<std::string> summary(const entities::HostAppInstanceSet& set) {
    // The lines keep the order of instances(), so comparing two summaries compares the order too.
    // "host.27 off - en_US" is a disabled instance without a folder whose selected locale is
    // en_US.
    std::vector<std::string> lines;
    for (const auto& i : set.instances())
        lines.push_back(i->instanceId() + " " + (i->isEnabled() ? "on" : "off") + " " + i->pluginPath().value_or("-") +
                        " " + i->selectedLocale().value_or("-"));
    return lines;
}

// The permission bits alone, with the file type masked off: a regular file of mode 0100600 gives
// 0600. A path that cannot be examined gives 0, which fails a comparison with the expected mode.
mode_t fileMode(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// First start, the page's update and a second start on the same sandbox.
TEST_F(HostAppTest, FirstStartDetectsSavesAndTheUpdateIsKeptAcrossStarts) {
    start();
    // start() alone leaves the configured set empty, as the second start below shows. The set is
    // there only once the settings have been loaded, so the wait must succeed before anything is
    // compared.
    ASSERT_TRUE(initialiseAndWaitForSettings()) << log.text();
    const std::vector<std::string> detected = {"host.26 on " + install.h26.plugins.string() + " de_DE",
                                               "host.27 on " + install.h27.plugins.string() + " en_US"};
    EXPECT_EQ(summary(*app->configuredHostAppInstances()), detected);
    ASSERT_TRUE(fs::exists(settingsPath()));
    // The file and its folder are for the owner alone, and both modes are checked because the
    // first save creates them.
    EXPECT_EQ(fileMode(settingsPath()), 0600u);
    EXPECT_EQ(fileMode(settingsPath().parent_path()), 0700u);
    // Parsed as plain JSON and not through loadHostAppInstanceSet, so the form on disk is pinned
    // independently of its reader: a version number beside a data object keyed by instance id.
    const auto written = nlohmann::json::parse(bw::test::readFile(settingsPath()));
    EXPECT_EQ(written.at("data-version"), 2);
    EXPECT_EQ(written.at("data").at("host.26").at("enabled"), true);
    EXPECT_EQ(written.at("data").at("host.26").at("plugin-path"), install.h26.plugins.string());
    // The writer fills a file named "temp" and renames it over the settings file, so none may
    // remain after a good save.
    EXPECT_FALSE(fs::exists(settingsPath().parent_path() / "temp"));
    // The first detection costs one download. The later checks of this test compare with the same
    // 1 to show that neither the update nor the second start downloads again.
    EXPECT_EQ(definitionRequests(), 1u);

    // The page moves Host 26's plug-ins into another folder of its install and turns Host 27 off.
    const fs::path moved = install.h26.plugins / "Moved";
    // The folder must exist before the update, as an enabled instance with a missing folder is
    // refused.
    fs::create_directories(moved);
    // The page's changes go into a clone. The published set stays as it is until the update has
    // accepted them.
    auto incoming = app->configuredHostAppInstances()->clone();
    incoming->find("host.26")->setPluginPath(moved.string());
    incoming->find("host.27")->setEnabled(false);
    const auto result = app->updateConfiguredHostAppInstancesAsync(incoming).get();
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.invalidInstances.empty());
    // Turning an instance off reports it as removed although it is still installed, and a moved
    // one appears among the relocated only.
    EXPECT_EQ(result.removedInstances, (IdNames{{"host.27", "Host 27"}}));
    EXPECT_EQ(result.relocatedInstances, (IdNames{{"host.26", "Host 26"}}));
    // The update drops the folder of an instance that is turned off, hence the "-".
    // saveHostAppSettings keeps what it is given: the folder-sync row of
    // SettingsFileLoadAndSaveCases still has the folder after "off".
    const std::vector<std::string> updated = {"host.26 on " + moved.string() + " de_DE", "host.27 off - en_US"};
    EXPECT_EQ(summary(*app->configuredHostAppInstances()), updated);
    // The first member tells whether the text was in the older form. It must be false for a file
    // the application has just written.
    const auto [older, reread] = entities::loadHostAppInstanceSet(bw::test::readFile(settingsPath()));
    EXPECT_FALSE(older);
    EXPECT_EQ(summary(*reread), updated);
    EXPECT_EQ(fileMode(settingsPath()), 0600u);
    EXPECT_EQ(definitionRequests(), 1u) << "the update used the cached detector";

    // A new application on the same sandbox reads the same set, without detecting.
    start();
    // Making the application reads nothing yet, so the set compared below can only come from the
    // load.
    EXPECT_TRUE(app->configuredHostAppInstances()->instances().empty());
    ASSERT_TRUE(initialiseAndWaitForSettings()) << log.text();
    EXPECT_EQ(summary(*app->configuredHostAppInstances()), updated);
    EXPECT_EQ(definitionRequests(), 1u);
}

// The detector is downloaded at most once per 600 s; a failed download falls back to the old one.
TEST_F(HostAppTest, DetectorCacheServesForSixHundredSecondsThenFallsBack) {
    // The answers are given in order and the last one repeats: request 1 gets the definitions,
    // requests 2, 3 and 4 get the 500.
    server.route("/hosts/download",
                 std::vector<bw::test::HttpAnswer>{bw::test::hostapp::definitionsAnswer(200, install.definitions),
                                                   bw::test::hostapp::definitionsAnswer(500, "down")});
    start();
    // The clock counts nanoseconds, so 600 s are 600'000'000'000. A detector made at 5'000 is
    // fresh up to and including 600'000'005'000 and stale at 600'000'005'001. The value is atomic
    // because the asynchronous detection may read it on another thread.
    std::atomic<std::int64_t> now{5'000};
    app->setHostAppDetectorClock([&now] { return now.load(); });

    EXPECT_EQ(app->detectHostAppInstances()->instances().size(), 2u);
    EXPECT_EQ(definitionRequests(), 1u);
    now += 600'000'000'000;  // exactly the lifetime: still fresh
    EXPECT_EQ(app->detectHostAppInstances()->instances().size(), 2u);
    EXPECT_EQ(definitionRequests(), 1u);
    now += 1;  // stale: the server answers 500 and the old detector serves
    // The stale case goes through the asynchronous call, which must fall back in the same way and
    // not pass the 500 on through its future.
    EXPECT_EQ(app->detectHostAppInstancesAsync().get()->instances().size(), 2u);
    EXPECT_EQ(definitionRequests(), 2u);
    const auto request = server.requests().back();
    EXPECT_EQ(request.header("Accept"), "application/xml");
    // The failure left the stale value: the next call asks again.
    EXPECT_EQ(app->detectHostAppInstances()->instances().size(), 2u);
    EXPECT_EQ(definitionRequests(), 3u);

    // With no detector ever made the caller gets the failure.
    app->setHostAppDetectorClock([&now] { return now.load(); });
    // Setting the clock again also starts with an empty cache. There is no older detector to
    // serve, so the fourth request's 500 reaches the caller.
    const std::string failure = bw::test::failureOf([&] { app->detectHostAppInstances(); });
    EXPECT_EQ(failure.rfind("Error requesting app definition file: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("500"), std::string::npos) << failure;
}

// Two callers that miss at once both produce, and both get the value stored first.
TEST(HostDetectorCache, ConcurrentMissesGetTheFirstStoredValue) {
    // Both producers meet here before either returns, which proves that both callers had missed. A
    // cache that held its lock while producing would never let the second one in, and the test
    // would hang.
    std::barrier bothProducing(2);
    std::atomic<int> produced{0};
    // The producer needs the cache whose constructor it is passed to, so it reaches it through a
    // pointer that is filled in afterwards.
    zep::CachedObject<int>* self = nullptr;
    zep::CachedObject<int> cache(
        [&] {
            // The numbers 1 and 2 follow the order in which the producers are entered, whichever
            // thread that is, so the value stored first is 1 on every run.
            const int mine = ++produced;
            bothProducing.arrive_and_wait();
            // The second producer finishes only once the first one's value is stored.
            if (mine == 2) EXPECT_TRUE(bw::test::waitFor([&] { return self->currentValue().has_value(); }));
            return mine;
        },
        600.0, [] { return std::int64_t{1}; });
    // Set before the threads start, as the producer reads it without any lock. The clock stands
    // still at 1, so the stored value never becomes stale during the test.
    self = &cache;
    std::shared_ptr<const int> results[2];
    std::thread first([&] { results[0] = cache.get(true); });
    std::thread second([&] { results[1] = cache.get(true); });
    first.join();
    second.join();
    EXPECT_EQ(produced.load(), 2);
    ASSERT_TRUE(results[0] && results[1]);
    // The pointers are compared, not just the numbers: the second caller gets the object already
    // stored and its own 2 is discarded.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(*results[0], 1);
    EXPECT_EQ(cache.get(), results[0]);
}

// The settings file at start-up and at saving, one sandbox per row.
TEST_F(HostAppTest, SettingsFileLoadAndSaveCases) {
    SettingsCallsReset reset;
    // This folder lies in the host install and not beside the settings file, so it survives the
    // emptying of the settings folder before each row.
    const fs::path custom = install.h26.plugins / "Mine";
    fs::create_directories(custom);
    // The older form: keyed by id without a version; Host 26 lacks its name, host.99 is gone.
    const nlohmann::json olderForm = {
        {"host.26", {{"enabled", true}, {"plugin-path", custom.string()}, {"family-id", "Adobe.Illustrator"}}},
        {"host.99", {{"enabled", true}, {"instance-name", "Gone"}}}};

    // Two kinds of row share this type. Without an act, the load is called directly on a prepared
    // file and its failure is matched as a prefix. With an act, a normal first start saves a good
    // file, and the act's failure is matched in full.
    struct Row {
        const char* name;
        std::function<void()> prepare;   // sets the file up before the start
        std::function<void()> act;       // after the start; empty: the start-up load is the act
        std::string failure;             // the start-up load's or the act's failure; empty: none
        std::vector<std::string> after;  // the configured set afterwards
        bool fileUnchanged;
    };
    const auto path = settingsPath();
    // Filled just before the tested step. The row with the link to itself leaves it alone, as
    // there is no text to read, and is compared by its link target instead.
    std::string fileBefore;
    const std::string savedWell = "host.26 on " + install.h26.plugins.string() + " de_DE";
    const std::vector<std::string> firstStart = {savedWell, "host.27 on " + install.h27.plugins.string() + " en_US"};
    // Saves a clone equal to the published set, so a failed save shows in the failure text, the
    // published pointer and the leftover file rather than in the settings themselves.
    auto saveAgain = [&] { app->saveHostAppSettings(app->configuredHostAppInstances()->clone()); };
    const Row rows[] = {
        {"older form is upgraded",
         [&] { bw::test::writeFile(path, olderForm.dump()); },
         {},
         "",
         {"host.26 on " + custom.string() + " de_DE"},
         false},
        {"empty file is damaged",
         [&] { bw::test::writeFile(path, ""); },
         {},
         kDamaged + "[json.exception.parse_error.101]",
         {},
         true},
        {"unknown version is damaged",
         [&] { bw::test::writeFile(path, R"({"data-version": 3, "data": {}})"); },
         {},
         kDamaged + "Uknown Host App Instance data version: 3",
         {},
         true},
        {"status error other than not found",
         [&] { fs::create_symlink(path.filename(), path); },
         {},
         "The host app configuration file " + path.string() + " cannot be read.",
         {},
         true},
        {"write fails after some bytes",
         {},
         [&] {
             // The first write takes at most 10 bytes and the next one finds no space. The writer
             // must go on after a short write, report the later error and leave the old settings
             // file untouched.
             coreapp_detail::setHostSettingsFileCallsForTest(
                 {[](int fd, const void* data, std::size_t size) -> ssize_t {
                      // The flag outlives the call, which is how the replacement tells the first
                      // write from the ones after it.
                      static thread_local bool once = false;
                      if (once) {
                          errno = ENOSPC;
                          return -1;
                      }
                      once = true;
                      return ::write(fd, data, size < 10 ? size : 10);
                  },
                  {},
                  {}});
             saveAgain();
         },
         kCannotWrite,
         firstStart,
         true},
        {"rename fails",
         {},
         [&] {
             // The new text is complete at this point but cannot take its place, so the old file
             // must stay and the temporary one must be removed.
             coreapp_detail::setHostSettingsFileCallsForTest({{},
                                                              [](const char*, const char*) {
                                                                  errno = EXDEV;
                                                                  return -1;
                                                              },
                                                              {}});
             saveAgain();
         },
         kCannotWrite,
         firstStart,
         true},
        {"folder sync fails after the rename",
         {},
         [&] {
             // The writer's sync call serves files and folders alike. Only a folder's descriptor
             // fails here, so the new file itself is synced normally and the error comes after the
             // rename.
             coreapp_detail::setHostSettingsFileCallsForTest({{}, {}, [](int fd) {
                                                                  struct stat info {};
                                                                  if (::fstat(fd, &info) == 0 &&
                                                                      S_ISDIR(info.st_mode)) {
                                                                      errno = EIO;
                                                                      return -1;
                                                                  }
                                                                  return ::fsync(fd);
                                                              }});
             // A real change is needed here: with an equal set, the new file could not be told
             // from the old one.
             auto changed = app->configuredHostAppInstances()->clone();
             changed->find("host.27")->setEnabled(false);
             app->saveHostAppSettings(changed);
         },
         "",
         {savedWell, "host.27 off " + install.h27.plugins.string() + " en_US"},
         false},
        {"temporary name taken by a link",
         {},
         [&] {
             // The save must not write through the link. The target keeps its text, the save
             // fails, and the check at the end of the loop finds the link itself gone.
             const fs::path elsewhere = bw::test::makeTempDir("elsewhere") / "target";
             bw::test::writeFile(elsewhere, "not yours");
             fs::create_symlink(elsewhere, path.parent_path() / "temp");
             saveAgain();
             EXPECT_EQ(bw::test::readFile(elsewhere), "not yours");
         },
         kCannotWrite,
         firstStart,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous application ends before its settings folder is removed, so it cannot use
        // the folder while the next row is set up.
        app.reset();
        coreapp_detail::setHostSettingsFileCallsForTest({});
        std::error_code ignored;
        fs::remove_all(path.parent_path(), ignored);
        // The folder is made again because prepare may write into it before the application
        // starts. It gets the mode 0700 that the application itself would give it.
        fs::create_directories(path.parent_path());
        fs::permissions(path.parent_path(), fs::perms::owner_all);
        if (row.prepare) row.prepare();
        start();
        // The server lives through all the rows and its request count keeps growing, so a row is
        // measured from its own start.
        const auto requestsBefore = definitionRequests();
        if (row.act) {
            ASSERT_TRUE(initialiseAndWaitForSettings()) << log.text();
            // Read after the first start, which has saved a good file. This is the text that a
            // failed act must leave in place.
            fileBefore = bw::test::readFile(path);
            const auto setBefore = app->configuredHostAppInstances();
            if (row.failure.empty()) {
                // The new file is in place: it is the published set, whatever failed after it.
                EXPECT_EQ(bw::test::failureOf(row.act), "no failure");
                // A save publishes a new set object instead of editing the old one, so comparing
                // pointers tells whether anything was published.
                EXPECT_NE(app->configuredHostAppInstances(), setBefore);
            } else {
                EXPECT_EQ(bw::test::failureOf(row.act), row.failure);
                EXPECT_EQ(app->configuredHostAppInstances(), setBefore) << "the published set stays";
            }
            coreapp_detail::setHostSettingsFileCallsForTest({});
        } else {
            std::error_code statusError;
            // The link to itself can be followed to no file, so its status is an error. The
            // overload with an error code returns false where the other would throw.
            if (fs::is_regular_file(path, statusError)) fileBefore = bw::test::readFile(path);
            const std::string failure = bw::test::failureOf([&] { app->loadHostAppSettings(); });
            if (row.failure.empty())
                EXPECT_EQ(failure, "no failure");
            else
                EXPECT_EQ(failure.rfind(row.failure, 0), 0u) << failure;
            if (!row.failure.empty()) {
                EXPECT_EQ(definitionRequests(), requestsBefore) << "a failed load never detects";
            }
        }
        EXPECT_EQ(summary(*app->configuredHostAppInstances()), row.after);
        if (row.fileUnchanged) {
            if (fs::is_symlink(fs::symlink_status(path)))
                EXPECT_EQ(fs::read_symlink(path), path.filename());
            else
                EXPECT_EQ(bw::test::readFile(path), fileBefore);
        } else {
            // The upgraded file is in the current form. Compared with the older one, host.99 has
            // gone, Host 26 has gained its locale from detection, and Host 27 is not added
            // although it is installed.
            const auto [older, reread] = entities::loadHostAppInstanceSet(bw::test::readFile(path));
            EXPECT_FALSE(older);
            EXPECT_EQ(summary(*reread), row.after);
            EXPECT_EQ(reread->instances().at(0)->instanceName(), "Host 26") << "filled from detection";
            EXPECT_EQ(fileMode(path), 0600u);
        }
        // symlink_status looks at the name itself, so a link left at "temp" is noticed even if its
        // target does not exist.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path.parent_path() / "temp"))) << "no temporary left";
    }
}

// The page's settings against what is detected now.
TEST_F(HostAppTest, UpdateRules) {
    start();
    ASSERT_TRUE(initialiseAndWaitForSettings()) << log.text();
    // A copy of its own, as the published set is replaced from row to row.
    const auto baseline = app->configuredHostAppInstances()->clone();
    const fs::path regularFile = install.h26.plugins / "file.txt";
    bw::test::writeFile(regularFile, "x");
    const fs::path inside = install.h26.plugins / "Other";
    fs::create_directories(inside);
    const fs::path link = bw::test::makeTempDir("links") / "plug-ins link";
    fs::create_symlink(install.h26.plugins, link);
    // The path runs through "." and back over ".." into the same folder. The text differs from the
    // configured one while the folder does not, so a comparison of strings would wrongly report a
    // move.
    const std::string otherSpelling = (install.h26.plugins / "." / ".." / "Plug-ins").string();

    // change edits a clone of the baseline, and the other fields are the expected members of the
    // update's result.
    struct Row {
        const char* name;
        std::function<void(entities::HostAppInstanceSet&)> change;
        bool success;
        std::vector<std::string> invalid;
        IdNames removed;
        IdNames relocated;
    };
    const Row rows[] = {
        {"enabled with a regular file",
         [&](auto& s) { s.find("host.26")->setPluginPath(regularFile.string()); },
         false,
         {"host.26"},
         {},
         {}},
        {"enabled without a folder",
         [&](auto& s) { s.find("host.26")->setPluginPath(std::nullopt); },
         false,
         {"host.26"},
         {},
         {}},
        {"enabled with a missing folder",
         [&](auto& s) {
             // Two faults in one set: both must be reported, so the check may not stop at the
             // first. For an enabled instance, an empty string is as invalid as a missing folder.
             s.find("host.26")->setPluginPath((install.h26.plugins / "missing").string());
             s.find("host.27")->setPluginPath(std::string());
         },
         false,
         {"host.26", "host.27"},
         {},
         {}},
        {"moved inside the install",
         [&](auto& s) { s.find("host.26")->setPluginPath(inside.string()); },
         true,
         {},
         {},
         {{"host.26", "Host 26"}}},
        {"same folder, another spelling",
         [&](auto& s) { s.find("host.26")->setPluginPath(otherSpelling); },
         true,
         {},
         {},
         {}},
        {"same folder through a link",
         [&](auto& s) { s.find("host.26")->setPluginPath(link.string()); },
         true,
         {},
         {},
         {}},
        {"disabled", [&](auto& s) { s.find("host.27")->setEnabled(false); }, true, {}, {{"host.27", "Host 27"}}, {}},
        {"no longer installed",
         [&](auto&) {
             // The route stays changed once this has run, so this row has to be the last: any row
             // after it would find Host 27 no longer installed.
             server.route("/hosts/download",
                          bw::test::hostapp::definitionsAnswer(
                              200, bw::test::hostapp::definitionsWithout(install.definitions, "host.27")));
             // Setting the clock empties the detector cache. Without this the update would use the
             // cached detector and still find Host 27.
             app->setHostAppDetectorClock(&zep::CachedObject<int>::steadyNanoseconds);
         },
         true,
         {},
         {{"host.27", "Host 27"}},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Saving also publishes, so the file and the configured set both begin each row at the
        // baseline, whatever the row before did.
        app->saveHostAppSettings(baseline->clone());
        const std::string fileBefore = bw::test::readFile(settingsPath());
        const auto setBefore = app->configuredHostAppInstances();
        auto incoming = baseline->clone();
        row.change(*incoming);
        // The log runs through all the rows, so the count is taken first. The update must add one
        // warning for each invalid instance and none otherwise.
        const std::size_t warnings = count("is marked as present but it either does not provide the install path");
        const auto result = app->updateConfiguredHostAppInstances(incoming);
        EXPECT_EQ(result.success, row.success);
        EXPECT_EQ(result.invalidInstances, row.invalid);
        EXPECT_EQ(result.removedInstances, row.removed);
        EXPECT_EQ(result.relocatedInstances, row.relocated);
        EXPECT_EQ(count("is marked as present but it either does not provide the install path"),
                  warnings + row.invalid.size());
        if (!row.success) {
            // One invalid instance refuses the whole set: neither the file nor the published set
            // changes, even if the other instances were valid.
            EXPECT_EQ(bw::test::readFile(settingsPath()), fileBefore) << "nothing saved";
            EXPECT_EQ(app->configuredHostAppInstances(), setBefore);
        } else {
            // An accepted update publishes a new set even when no folder has moved, as in the rows
            // with another spelling or a link.
            EXPECT_NE(app->configuredHostAppInstances(), setBefore);
            const auto [older, reread] = entities::loadHostAppInstanceSet(bw::test::readFile(settingsPath()));
            EXPECT_EQ(summary(*reread), summary(*app->configuredHostAppInstances()));
        }
    }
}

// Decision: a folder outside the install that the user cannot write is refused like a missing one;
// one the user can write is taken.
TEST_F(HostAppTest, UpdateRefusesAFolderOutsideTheInstallThatTheUserCannotWrite) {
    start();
    ASSERT_TRUE(initialiseAndWaitForSettings()) << log.text();
    const fs::path writable = bw::test::makeTempDir("mine");
    const fs::path unwritable = "/usr/share";
    // An ordinary user cannot write to the system folder, so the test can run in this process.
    // Root could, and needs the child further down.
    if (::geteuid() != 0) {
        auto incoming = app->configuredHostAppInstances()->clone();
        incoming->find("host.26")->setPluginPath(unwritable.string());
        EXPECT_EQ(app->updateConfiguredHostAppInstances(incoming).invalidInstances,
                  std::vector<std::string>{"host.26"});
        incoming->find("host.26")->setPluginPath(writable.string());
        EXPECT_TRUE(app->updateConfiguredHostAppInstances(incoming).success);
        return;
    }
    // Root writes everywhere: the page's user is a child that became uid 65534 and owns the sandbox.
    app.reset();
    // The settings file has mode 0600 and its folder 0700, so the child could neither read nor
    // replace them without owning the sandbox.
    ASSERT_EQ(bw::test::runTool({"chown", "-R", "65534:65534", bw::test::sandbox().string()}), 0);
    EXPECT_EQ(bw::test::waitChild(
                  bw::test::spawnChild("update_as_other_user", {server.url(), unwritable.string(), writable.string()})),
              0);
    // The child's result is read back from the file it saved, which shows that the accepted folder
    // was stored and not only reported.
    const auto [older, saved] = entities::loadHostAppInstanceSet(bw::test::readFile(settingsPath()));
    EXPECT_EQ(saved->find("host.26")->pluginPath(), writable.string());
}

}  // namespace
}  // namespace bw::bm
