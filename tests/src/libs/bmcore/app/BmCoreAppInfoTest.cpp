/*
 * Checks the tray settings, the version information and the error reports of an app built from a
 * test fixture. The settings tests write tray.config themselves, let readTrayConfig() load it and,
 * where saving matters, destroy the app. A fatal report ends its process, so those cases run in a
 * child process that gets a file name and a case name. There a message box hook writes what it saw
 * to the file, and the parent then checks the exit code and the text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreAppFixture.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/config/AutoStartWin.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/config/MtDispatch.h"
#include "bmcore/transactional/Actor.h"
#include "bmcore/transactional/Coordinator.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::bm {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Compares the complete list of entries, in order. webengine.disable-gpu is 0 even without a file,
// and a key inside a section gets the section's name as a prefix, while open-in-browser, written
// before the first section, keeps its bare name.
TEST(BmCoreAppInfo, TheTraySettingsAreReadFromTrayConfig) {
    struct Case {
        const char* name;
        const char* file;  // null: no file
        Entries expected;
    };
    const Case cases[] = {
        {"no file", nullptr, {{"webengine.disable-gpu", "0"}}},
        {"not INI", "[webengine\ndisable-gpu=1\n", {{"webengine.disable-gpu", "0"}}},
        {"GPU off kept", "[webengine]\ndisable-gpu=1\n", {{"webengine.disable-gpu", "1"}}},
        {"other keys kept",
         "open-in-browser=1\n[webengine]\ndisable-gpu=0\n",
         {{"open-in-browser", "1"}, {"webengine.disable-gpu", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = test::coreAppConfiguration();
        // The last folder does not exist yet, so the directory check below shows that building the
        // app or asking for the path creates it.
        config->putPath("application.local-app-folder", test::makeTempDir("local-app") / "missing");
        FinalCoreApp<test::RecordingCoreApp> app(*config);
        const auto path = app.trayConfigPath();
        EXPECT_EQ(path, config->getPath("application.local-app-folder") / "tray.config");
        EXPECT_TRUE(std::filesystem::is_directory(path.parent_path())) << "the folder is made";
        if (c.file) test::writeFile(path, c.file);
        // Capturing starts only now, so messages from building the app do not count against the
        // read.
        test::LogCapture log;
        app.readTrayConfig();
        EXPECT_EQ(app.traySettings().entries(), c.expected);
        EXPECT_TRUE(log.lines().empty()) << "a bad file is ignored quietly";
    }
}

TEST(BmCoreAppInfo, TraySettingsThatCannotBeSavedKeepTheOldFile) {
    const auto config = test::coreAppConfiguration();
    auto app = std::make_unique<FinalCoreApp<test::RecordingCoreApp>>(*config);
    const auto path = app->trayConfigPath();
    test::writeFile(path, "[webengine]\ndisable-gpu=1\n");
    app->readTrayConfig();
    // A value that would add lines when read back cannot be written.
    app->traySettings().putString("open-in-browser", "1\n[evil]\nx=1");
    test::LogCapture log;
    // No save is asked for by name: destroying the app is what tries to write the settings.
    app.reset();
    EXPECT_EQ(test::readFile(path), "[webengine]\ndisable-gpu=1\n");
    EXPECT_TRUE(log.contains("error [app] Cannot save the tray settings"));

    // A folder in the file's place: the write fails, nothing is left behind.
    const auto again = test::coreAppConfiguration();
    again->putPath("application.local-app-folder", test::makeTempDir("blocked-app"));
    app = std::make_unique<FinalCoreApp<test::RecordingCoreApp>>(*again);
    // This makes tray.config itself a directory, and the entry inside keeps it from being empty,
    // so it can neither be opened for writing nor be replaced by renaming a file over it.
    std::filesystem::create_directories(app->trayConfigPath() / "inside");
    test::LogCapture second;
    app.reset();
    EXPECT_TRUE(second.contains("error [app] Cannot save the tray settings"));
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(again->getPath("application.local-app-folder"))) {
        (void)entry;
        ++entries;
    }
    // The one entry is the tray.config directory; a leftover temporary file would make it two.
    EXPECT_EQ(entries, 1u) << "no temporary file stays";
}

TEST(BmCoreAppInfo, VersionInformationAndAddress) {
    struct Case {
        const char* version;  // null: the default
        const char* expected;
    };
    for (const Case c : {Case{nullptr, "4.2.6"}, Case{"5.0.1", "5.0.1"}}) {
        const auto config = test::coreAppConfiguration("http://127.0.0.1:9");
        if (c.version) config->putString("application.version", c.version);
        FinalCoreApp<test::RecordingCoreApp> app(*config);
        const auto info = app.getAppVersionInfo();
        ASSERT_TRUE(info.is_object());
        // With the size fixed at four and each key read through at(), which throws when a key is
        // missing, an added or renamed key fails the test.
        EXPECT_EQ(info.size(), 4u);
        EXPECT_EQ(info.at("finishing_interrupted_change"), false);
        EXPECT_EQ(info.at("version"), c.expected);
        EXPECT_EQ(info.at("deployment_environment"), "production");
        const std::string hash = info.at("commit_hash");
        EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{7,40}|unknown"))) << hash;
        EXPECT_EQ(app.getAppURL(), "http://127.0.0.1:9");
    }
}

// The box's text goes to the file named by the first argument, with whether the error record was
// already written when the box came.
void installCoreAppBoxRecorder(const std::string& file, const std::shared_ptr<test::LogCapture>& log,
                               const std::string& message) {
    // The hook outlives this function, so it holds copies, and the shared pointer keeps the log
    // capture alive as long as the hook.
    setWarningMessageBoxHook([file, log, message](platform::HWND, const std::string& text) {
        // Appending keeps the text of an earlier box, which lets the parent notice a second one.
        std::ofstream out(file, std::ios::app);
        out << "box:" << text << "\n";
        const bool logged = log->contains("error [app] BmCoreApp::reportError: ") && log->contains(message);
        out << "logged:" << (logged ? 1 : 0) << "\n";
    });
}

// A transaction whose rollback throws.
class CoreAppFailingActor : public transactional::Actor {
public:
    void start(std::uint64_t) override {}
    void commit(std::uint64_t) override {}
    void rollback(std::uint64_t) override { throw std::runtime_error("the rollback broke"); }
};

// Opens the base class's coordinator to the test, which registers its failing actor there.
class CoreAppWithCoordinator : public test::RecordingCoreApp {
public:
    using test::RecordingCoreApp::RecordingCoreApp;
    transactional::Coordinator& coordinator() { return mCoordinator; }
};

BM_TEST_CHILD(coreapp_report_error) {
    const std::string file = args.at(0);
    const std::string how = args.at(1);
    auto log = std::make_shared<test::LogCapture>();
    const auto config = test::coreAppConfiguration();
    if (how == "direct") {
        FinalCoreApp<test::RecordingCoreApp> app(*config);
        installCoreAppBoxRecorder(file, log, "the direct report");
        app.reportError("the direct report", true);
        // Reached only if the fatal report returned; the parent wants 1, so 3 fails the case.
        return 3;
    }
    if (how == "not fatal") {
        FinalCoreApp<test::RecordingCoreApp> app(*config);
        installCoreAppBoxRecorder(file, log, "only a warning");
        app.reportError("only a warning", false);
        // A report that is not fatal must return, and the parent expects this 4 as proof.
        return 4;
    }
    // The remaining two cases get their report through the main loop, so one has to be running
    // before the work is dispatched.
    test::MainLoopThread main;
    FinalCoreApp<CoreAppWithCoordinator> app(*config);
    if (how == "main thread") {
        installCoreAppBoxRecorder(file, log, "the main-thread work failed");
        // The exception is thrown inside the dispatched work, not in this function, so the report
        // has to come from whatever runs that work.
        dispatchToUIThread([] { throw std::runtime_error("the main-thread work failed"); });
    } else if (how == "rollback") {
        installCoreAppBoxRecorder(file, log, "the rollback broke");
        app.coordinator().setActorLoaders(
            {{"failing", transactional::ActorLoader([] { return std::make_shared<CoreAppFailingActor>(); })}});
        // The report waits for the main loop, which is held until the transaction's thread ended:
        // the process must not end under a thread still finishing its rollback.
        std::promise<void> gate;
        // The posted lambda holds its own copy of the shared future, so it stays valid after the
        // promise goes out of scope.
        auto opened = gate.get_future().share();
        main.post([opened] { opened.wait(); });
        // Nothing commits the transaction, so it is dropped at the end of the lambda and its
        // rollback runs on this thread, before join() returns.
        std::thread([&app] {
            auto transaction = app.coordinator().startTransaction();
            transaction.delegate("failing");
        }).join();
        gate.set_value();
    }
    // The report ends the process; reaching the end of the wait is the failure.
    test::waitFor([] { return false; }, std::chrono::seconds(30));
    return 5;
}

TEST(BmCoreAppInfo, AFatalReportLogsShowsTheBoxAndEndsTheProcess) {
    struct Case {
        const char* how;
        int exitCode;
        // Searched for as a substring: the first two cases want the message directly after "box:",
        // the other two accept it anywhere in the text.
        const char* box;
        bool loggedFirst;
    };
    const Case cases[] = {
        {"direct", 1, "box:the direct report", true},
        {"not fatal", 4, "box:only a warning", true},
        {"main thread", 1, "the main-thread work failed", true},
        {"rollback", 1, "the rollback broke", true},
    };
    // A sanitizer's report must not pass for the exit code wanted here.
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        // Options already set are kept and the new one goes last: "a=1" becomes "a=1:exitcode=86",
        // and an unset or empty variable becomes just "exitcode=86".
        const char* current = std::getenv(variable);
        const std::string value =
            std::string(current ? current : "") + (current && *current ? ":" : "") + "exitcode=86";
        ::setenv(variable, value.c_str(), 1);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const auto file = test::makeTempDir("report") / "box.txt";
        const auto child = test::spawnChild("coreapp_report_error", {file.string(), c.how});
        EXPECT_EQ(test::waitChild(child), c.exitCode);
        // A child that showed no box leaves no file; the empty text then fails the search below
        // instead of the read.
        const std::string text = std::filesystem::exists(file) ? test::readFile(file) : std::string();
        EXPECT_NE(text.find(c.box), std::string::npos) << text;
        if (c.loggedFirst) EXPECT_NE(text.find("logged:1"), std::string::npos) << text;
        // One box only.
        EXPECT_EQ(text.find("box:"), text.rfind("box:")) << text;
    }
}

}  // namespace
}  // namespace bw::bm
