#pragma once
// Two installed instances of one host family in the test's sandbox (registrations, executables
// that are copies of this test program, plug-ins and settings folders), the definitions document
// that describes them, served by a loopback server at /hosts/download, and a core application
// started on that sandbox.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "CoreAppFixture.h"
#include "bmcore/config/Configuration.h"
#include "detector/HostAppInstance.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "src/libs/detector/DetectorFixtures.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::test::hostapp {

namespace hafs = std::filesystem;

// One installed instance: "host.<n>" ("Host <n>"), executable <sys>/opt/Host <n>/bin/host.
struct InstalledHost {
    std::string id;
    std::string name;
    hafs::path executable;
    hafs::path plugins;      // the host's own plug-ins folder
    hafs::path packageRoot;  // where its packages' files go ("host_dir")
};

struct HostInstall {
    InstalledHost h26;
    InstalledHost h27;
    std::string definitions;
};

inline InstalledHost installHost(int number, const std::string& locale, const std::string& version) {
    const hafs::path folder = bw::platform::systemRoot() / "opt" / ("Host " + std::to_string(number));
    InstalledHost host{"host." + std::to_string(number), "Host " + std::to_string(number), folder / "bin" / "host",
                       folder / "Plug-ins", folder / "Plug-ins" / "Packages"};
    hafs::create_directories(host.executable.parent_path());
    hafs::create_directories(host.plugins);
    hafs::copy_file(bw::test::selfExe(), host.executable);
    hafs::permissions(host.executable, hafs::perms::owner_all);
    bw::bm::sysinfo::VersionBlock block;
    block.setFileVersion(*bw::bm::sysinfo::parseFileVersion(version));
    bw::bm::sysinfo::writeVersionBlock(boost::filesystem::path(host.executable.string()), block,
                                       bw::bm::sysinfo::VersionBlockPlacement::appended);
    bw::test::detector::registerServer("Host.Application." + std::to_string(number),
                                       "{6E5B2F8A-26AA-4C1D-9E26-0000000000" + std::to_string(number) + "}",
                                       bw::platform::RegValue::sz("\"" + host.executable.string() + "\" /Automation"));
    const hafs::path settings =
        hafs::path(std::getenv("XDG_CONFIG_HOME")) / "Host Maker" / ("Host " + std::to_string(number) + " Settings");
    hafs::create_directories(settings / locale / "x64");
    return host;
}

inline std::string hostDefinition(const InstalledHost& host, const std::string& range) {
    return "<HostInstance Id=\"" + host.id + "\" NeutralInstanceId=\"" + host.id + "\" Name=\"" + host.name + "\" " +
           range + " Win64=\"true\" CLSIDPath=\"Host.Application." + host.id.substr(5) +
           "\" RelativePluginsPath=\"..\\Plug-ins\" SettingsPath=\"${appdata}\\Host Maker\\" + host.name +
           " Settings\" LocaleSet=\"all\"><Paths><Path Name=\"host_dir\">" + host.packageRoot.string() +
           "</Path></Paths></HostInstance>";
}

// Host 26 has the locale de_DE, Host 27 en_US.
inline HostInstall makeHostInstall() {
    HostInstall install{installHost(26, "de_DE", "26.5.1.3"), installHost(27, "en_US", "27.1.0.0"), {}};
    install.definitions =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><HostAppDefinitions>"
        "<Host Id=\"Adobe.Illustrator\" Platform=\"Windows\" Name=\"Adobe Illustrator\">" +
        hostDefinition(install.h26, "AIVersionMin=\"26.0.0\" AIVersionMax=\"27.0.0\"") +
        hostDefinition(install.h27, "AIVersionMin=\"27.0.0\" AIVersionMax=\"28.0.0\"") +
        "</Host><LocaleSet Id=\"all\">en_US de_DE</LocaleSet></HostAppDefinitions>";
    return install;
}

// The definitions without the instance `id`: a host that was uninstalled.
inline std::string definitionsWithout(const std::string& definitions, const std::string& id) {
    const auto begin = definitions.find("<HostInstance Id=\"" + id + "\"");
    const auto end = definitions.find("</HostInstance>", begin);
    if (begin == std::string::npos || end == std::string::npos) return definitions;
    std::string text = definitions;
    text.erase(begin, end + std::string("</HostInstance>").size() - begin);
    return text;
}

inline HttpAnswer definitionsAnswer(int status, const std::string& body) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = body;
    answer.contentType = "application/xml";
    return answer;
}

// The recording application with the steps tests reach into.
class HostCoreApp : public RecordingCoreApp {
public:
    using BmCoreApp::disallowRunningHostApp;
    using BmCoreApp::setHostAppDetectorClock;
    using RecordingCoreApp::RecordingCoreApp;
};

class HostAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        install = makeHostInstall();
        server.route("/hosts/download", definitionsAnswer(200, install.definitions));
    }

    HostCoreApp& start() {
        app.reset();
        app = std::make_unique<bw::bm::FinalCoreApp<HostCoreApp>>(*config);
        return *app;
    }

    // Initialises on the main loop and waits for the start-up settings job to end; true when it
    // ended well.
    bool initialiseAndWaitForSettings() {
        const std::size_t before = count("scheduled action 'BmCoreApp::loadHostAppSettingsAsync'");
        main.call([&] { app->initialise(); });
        EXPECT_TRUE(bw::test::waitFor([&] {
            return count("scheduled action 'BmCoreApp::loadHostAppSettingsAsync'") >= before + 2;
        })) << log.text();
        // The start-up login check (no token here) ends before anything else happens.
        EXPECT_TRUE(app->waitForCall("onLoginStatusChanged:LoggedOut"));
        // The status is set inside the check's handler on the main loop: let that handler end
        // before the test may go on to replace the application.
        main.call([] {});
        return count("Successful completion of scheduled action 'BmCoreApp::loadHostAppSettingsAsync'") > 0 &&
               !log.contains("Cannot complete scheduled action 'BmCoreApp::loadHostAppSettingsAsync'");
    }

    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    std::size_t definitionRequests() const {
        std::size_t n = 0;
        for (const auto& request : server.requests()) n += request.path == "/hosts/download" ? 1 : 0;
        return n;
    }

    hafs::path settingsPath() const { return config->getPath("application.host-instance-settings"); }

    bw::test::LogCapture log;
    HttpTestServer server;
    std::shared_ptr<bw::bm::Configuration> config = bw::test::coreAppConfiguration(server.url());
    MainLoopThread main;
    HostInstall install;
    std::unique_ptr<HostCoreApp> app;
};

}  // namespace bw::test::hostapp
