#include "ipc/Connect.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <utf8.h>

#include <chrono>
#include <iostream>

#include "IpcTestSupport.h"
#include "ipc/PipePath.h"
#include "ipc/messages/Messages.h"
#include "platform/UnixSocket.h"
#include "platform/Win32Error.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace bp = bw::platform;
namespace ipc = bw::bm::ipc;
namespace ui = ipc::messages_uiapp;
namespace tray = ipc::messages_tray_agent;
using BW::Winsupport::WinRunLoop;
using ipc::test::pumpUntil;

namespace {

// The stand-in user-interface program: echoes every message it gets, after checking that it
// decodes.
struct UiStandIn : ipc::Connection::Delegate {
    bool closed = false;
    int undecodable = 0;
    void ConnectionMessageArrived(ipc::Connection* c, const char* data, unsigned size) override {
        try {
            ui::decode(data, size);
        } catch (...) {
            ++undecodable;
        }
        c->send(data, size);
    }
    void ConnectionClosed(ipc::Connection*) override { closed = true; }
};

}  // namespace

// Connects to args[0] with retries; before the first retry it prints "waiting <code>" and waits
// for a line on its standard input. Then it sends ui_started and request_open_in_browser(true) and
// echoes until the server closes: 0 when all went well.
BM_TEST_CHILD(ui_stand_in) {
    bw::test::LogCapture log;
    WinRunLoop loop;
    ipc::setConnectRetryHook([](int retry, bp::DWORD error) {
        if (retry != 1) return;
        std::cout << "waiting " << error << std::endl;
        std::string line;
        std::getline(std::cin, line);
    });
    UiStandIn d;
    auto r = ipc::connect(args.at(0), &d);
    if (!r.connection) return 10;
    for (const tray::Message& m :
         {tray::Message(tray::ui_started{}), tray::Message(tray::request_open_in_browser{true})}) {
        auto bytes = tray::encode(m);
        if (!r.connection->send(bytes.data(), static_cast<unsigned>(bytes.size()))) return 11;
    }
    if (!pumpUntil(
            loop, [&] { return d.closed; }, std::chrono::seconds(60)))
        return 12;
    // The attempt that connected, as logged.
    for (const auto& line : log.lines())
        if (line.find("Connection succeeded") != std::string::npos) std::cout << line << std::endl;
    return d.undecodable == 0 ? 0 : 13;
}

namespace bw::bm::ipc {
namespace {

struct TrayAgent : test::Recorder {};

TEST(Connect, UserInterfaceStandInReachedByALaterAttempt) {
    WinRunLoop loop;
    const std::string name = "BrindleManager.TrayAgent";
    auto child = test::spawnWithOutput("ui_stand_in", {name});
    // Its first attempt found nobody.
    ASSERT_EQ(test::readLine(child), "waiting 2\n");
    TrayAgent agent;
    auto listener = Listener::create(name, &agent).second;
    test::writeInput(child, "go\n");

    ASSERT_TRUE(pumpUntil(loop, [&] { return agent.messages.size() == 2; }));
    EXPECT_EQ(tray::decode(agent.messages[0].data(), agent.messages[0].size()), tray::Message(tray::ui_started{}));
    EXPECT_EQ(tray::decode(agent.messages[1].data(), agent.messages[1].size()),
              tray::Message(tray::request_open_in_browser{true}));

    const std::vector<ui::Message> all = {
        ui::idle{},
        ui::activate{{true, 10, -20, nlohmann::json{{"page", "library"}, {"ids", {1, 2}}}}},
        ui::resize_window{1024, 768, 3},
        ui::request_exit{7},
        ui::window_size_limit{640, 480, 0},
        ui::active_hostapps{R"([{"id":"x"}])"},
        ui::open_in_browser{true},
        ui::navigate_to_page{R"({"route":"/home"})"},
    };
    Connection* toUi = listener->connections().front().get();
    for (const auto& m : all) {
        auto bytes = ui::encode(m);
        ASSERT_TRUE(toUi->send(bytes.data(), static_cast<unsigned>(bytes.size())));
    }
    ASSERT_TRUE(pumpUntil(loop, [&] { return agent.messages.size() == 2 + all.size(); }));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& echo = agent.messages[2 + i];
        EXPECT_EQ(ui::decode(echo.data(), echo.size()), all[i]);
    }
    listener.reset();
    std::string rest;
    EXPECT_EQ(test::finish(child, &rest), 0);
    EXPECT_EQ(rest, "debug Connection succeeded at attempt 1\n");
}

TEST(Connect, NoServerGivesFileNotFoundAfterSixteenAttempts) {
    WinRunLoop loop;
    int retries = 0;
    setConnectRetryHook([&](int retry, bp::DWORD error) {
        EXPECT_EQ(retry, retries + 1);
        EXPECT_EQ(error, bp::ERROR_FILE_NOT_FOUND);
        ++retries;
    });
    test::Recorder d;
    const auto start = std::chrono::steady_clock::now();
    auto r = connect("Nobody.Listens", &d);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    setConnectRetryHook({});
    EXPECT_EQ(r.errorCode, bp::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(r.connection);
    EXPECT_EQ(retries, 15);
    EXPECT_GE(elapsed, std::chrono::milliseconds(750));
    EXPECT_TRUE(d.events.empty());
}

TEST(Connect, OneAttemptWhenTheServerListens) {
    WinRunLoop loop;
    test::Recorder server, client;
    auto listener = Listener::create("Already.There", &server).second;
    int retries = 0;
    setConnectRetryHook([&](int, bp::DWORD) { ++retries; });
    auto r = connect("Already.There", &client);
    setConnectRetryHook({});
    EXPECT_EQ(r.errorCode, 0u);
    ASSERT_TRUE(r.connection);
    EXPECT_EQ(r.connection->listener(), nullptr);
    EXPECT_EQ(retries, 0);
    ASSERT_TRUE(pumpUntil(loop, [&] { return server.count("accepted") == 1; }));
    EXPECT_EQ(listener->connections().front()->listener(), listener.get());
}

TEST(Connect, RefusalsBecomeCodes) {
    WinRunLoop loop;
    test::Recorder d;
    // A socket file with nobody listening is like a missing pipe.
    { auto dead = bp::listenUnixSocket(bp::socketPathForName("Gone.Soon")); }
    ASSERT_TRUE(std::filesystem::exists(pipePath("Gone.Soon")));
    struct Case {
        std::string name;
        bp::DWORD code;
    };
    const Case cases[] = {
        {"Gone.Soon", bp::ERROR_FILE_NOT_FOUND},
        {"Missing\\Folder", bp::ERROR_FILE_NOT_FOUND},
        {"a\\..\\b", bp::ERROR_INVALID_NAME},
        {std::string(200, 'n'), bp::ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tryConnect(c.name, &d);
        EXPECT_EQ(r.errorCode, c.code);
        EXPECT_FALSE(r.connection);
    }
    EXPECT_THROW(tryConnect("bad\xff", &d), utf8::invalid_utf8);
}

}  // namespace
}  // namespace bw::bm::ipc
