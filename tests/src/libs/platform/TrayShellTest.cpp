/*
 * Drives the headless tray shell both inside the test process and from another one. In process, a
 * test usually installs a shell with setTrayShell, calls the platform functions that forward to
 * it, then compares what the shell recorded with what the window procedure saw. Injected events
 * are only posted, so the thread that owns the window must pump its queue before they can be
 * checked. The last test starts a child that runs a shell with a control endpoint, sends requests
 * through a command-line tool and reads the results from the child's log file. The installed shell
 * is shared by the whole process, threads included.
 */
#include "platform/TrayShell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/ComError.h"
#include "platform/MessageQueue.h"
#include "platform/RuntimeDir.h"
#include "platform/UnixSocket.h"
#include "platform/Win32Error.h"
#include "support/ForeignUser.h"
#include "support/TestSupport.h"

namespace bp = bw::platform;
using namespace std::chrono_literals;

namespace {

// The child process below uses WM_APP + 2 for its own message, so the two can be told apart in one
// window procedure.
constexpr bp::UINT kCallback = bp::WM_APP + 1;

// Fills in an icon with id 1 for the given window. The tip is cut to one byte less than szTip
// holds. NIF_STATE is set and the mask names two state bits, but dwState is not assigned here; the
// recorded state is expected to be 0.
bp::NOTIFYICONDATA iconData(bp::HWND hwnd, bp::HICON icon, const char* tip) {
    bp::NOTIFYICONDATA d;
    d.hWnd = hwnd;
    d.uID = 1;
    d.uFlags = bp::NIF_MESSAGE | bp::NIF_ICON | bp::NIF_TIP | bp::NIF_STATE | bp::NIF_SHOWTIP;
    d.uCallbackMessage = kCallback;
    d.hIcon = icon;
    std::strncpy(d.szTip, tip, sizeof d.szTip - 1);
    d.dwStateMask = bp::NIS_HIDDEN | bp::NIS_SHAREDICON;
    d.uVersion = bp::NOTIFYICON_VERSION_4;
    return d;
}

// One line per message a window procedure saw, as the tests compare them.
std::string describe(bp::UINT msg, bp::WPARAM wParam, bp::LPARAM lParam) {
    // In the version 4 layout lParam carries the event in its low word and the icon id in its high
    // word, while wParam carries the signed coordinates. NIN_SELECT on icon 1 arrives as 1 * 65536
    // + 1024 = 66560 and prints "event=1024 id=1". The shift state is not part of the message: it
    // is read while the message is being handled.
    if (msg == kCallback) {
        return "event=" + std::to_string(bp::loWord(static_cast<std::uintptr_t>(lParam))) +
               " id=" + std::to_string(bp::hiWord(static_cast<std::uintptr_t>(lParam))) +
               " x=" + std::to_string(bp::xFromParam(wParam)) + " y=" + std::to_string(bp::yFromParam(wParam)) +
               " shift=" + ((bp::getAsyncKeyState(bp::VK_SHIFT) & 0x8000) ? "1" : "0");
    }
    // lParam is a pointer to text here, so null has to be tested before it is used as a string.
    if (msg == bp::WM_SETTINGCHANGE)
        return std::string("setting=") + (lParam ? reinterpret_cast<const char*>(lParam) : "(null)");
    // Any other message still yields a line, so an unexpected one shows up in a comparison instead
    // of being lost.
    return "message=" + std::to_string(msg) + " wParam=" + std::to_string(wParam);
}

// Dispatches what is queued for this thread now.
void pump() {
    // Peeking does not wait, so this returns once the queue is empty. Window procedures run on the
    // calling thread, which lets a test read what they collected without a lock.
    bp::MSG msg;
    while (bp::peekMessage(&msg, nullptr, 0, 0, bp::PM_REMOVE)) bp::dispatchMessage(&msg);
}

// Reads the whole file on each call. A file that cannot be opened gives an empty text and so
// false, which lets a test poll for a log its child has not created yet.
bool contains(const std::filesystem::path& file, const std::string& text) {
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

// The file is opened, flushed and closed for each line, so another process can read the line as
// soon as this returns.
void appendLine(const std::filesystem::path& file, const std::string& line) {
    std::ofstream out(file, std::ios::app);
    out << line << std::endl;
}

}  // namespace

// Each function reports the missing shell in its own way: false with a last error, E_FAIL, a null
// handle or 0. For a menu, 0 is also what a dismissal returns.
TEST(TrayShell, WithoutAShellEveryCallFails) {
    bp::setTrayShell(nullptr);
    auto d = iconData(nullptr, 107, "x");
    // Clears the error first, so the value checked below must come from the failed call.
    bp::setLastError(0);
    EXPECT_FALSE(bp::shellNotifyIcon(bp::NIM_ADD, &d));
    EXPECT_EQ(bp::getLastError(), bp::ERROR_NOT_SUPPORTED);
    bp::NOTIFYICONIDENTIFIER id;
    bp::RECT r;
    EXPECT_EQ(bp::shellNotifyIconGetRect(&id, &r), bp::E_FAIL);
    EXPECT_EQ(bp::createPopupMenu(), nullptr);
    EXPECT_EQ(bp::trackPopupMenuEx(nullptr, bp::TPM_RETURNCMD, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(bp::getAsyncKeyState(bp::VK_SHIFT), 0);
}

// Follows one icon from adding to removal. The steps build on each other: the events need the icon
// added at the start, and the last checks need it gone.
TEST(TrayShell, TheIconIsRecordedAndItsEventsReachTheWindowProcedure) {
    auto shell = std::make_shared<bp::HeadlessTrayShell>();
    bp::setTrayShell(shell);
    std::vector<std::string> seen;
    bp::HWND hwnd = bp::createWindow([&](bp::HWND, bp::UINT msg, bp::WPARAM w, bp::LPARAM l) -> bp::LRESULT {
        seen.push_back(describe(msg, w, l));
        return 0;
    });
    ASSERT_NE(hwnd, nullptr);

    // As the tray agent adds its icon: delete (nothing there yet), add, set version.
    auto d = iconData(hwnd, 107, "Brindle Manager - 3 package update(s) available");
    EXPECT_FALSE(bp::shellNotifyIcon(bp::NIM_DELETE, &d));
    EXPECT_TRUE(bp::shellNotifyIcon(bp::NIM_ADD, &d));
    EXPECT_FALSE(bp::shellNotifyIcon(bp::NIM_ADD, &d)) << "one icon per window and id";
    EXPECT_TRUE(bp::shellNotifyIcon(bp::NIM_SETVERSION, &d));
    auto calls = shell->calls();
    // Failed calls are recorded too: index 0 is the refused delete, 1 the add, 2 the refused
    // second add and 3 the version.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].message, bp::NIM_DELETE);
    EXPECT_FALSE(calls[0].succeeded);
    EXPECT_EQ(calls[1].message, bp::NIM_ADD);
    EXPECT_TRUE(calls[1].succeeded);
    EXPECT_EQ(calls[3].message, bp::NIM_SETVERSION);
    EXPECT_TRUE(calls[3].succeeded);
    auto icon = shell->currentIcon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->hwnd, hwnd);
    EXPECT_EQ(icon->id, 1u);
    EXPECT_EQ(icon->callbackMessage, kCallback);
    EXPECT_EQ(icon->icon, 107u);
    EXPECT_EQ(icon->tip, "Brindle Manager - 3 package update(s) available");
    EXPECT_EQ(icon->state, 0u);
    EXPECT_EQ(icon->version, bp::NOTIFYICON_VERSION_4);

    // A modification keeps what it does not name.
    bp::NOTIFYICONDATA change;
    change.hWnd = hwnd;
    change.uID = 1;
    // Only NIF_ICON is named, so the tip in this structure must be ignored and the earlier one
    // kept.
    change.uFlags = bp::NIF_ICON;
    change.hIcon = 112;
    EXPECT_TRUE(bp::shellNotifyIcon(bp::NIM_MODIFY, &change));
    EXPECT_EQ(shell->currentIcon()->icon, 112u);
    EXPECT_EQ(shell->currentIcon()->tip, "Brindle Manager - 3 package update(s) available");

    // The rectangle is what the test set, and only for an icon that is there.
    bp::NOTIFYICONIDENTIFIER ident{sizeof(bp::NOTIFYICONIDENTIFIER), hwnd, 1};
    bp::RECT r;
    EXPECT_EQ(bp::shellNotifyIconGetRect(&ident, &r), bp::E_FAIL);
    shell->setIconRect(bp::RECT{1800, 1040, 1824, 1064});
    ASSERT_EQ(bp::shellNotifyIconGetRect(&ident, &r), bp::S_OK);
    EXPECT_EQ(r, (bp::RECT{1800, 1040, 1824, 1064}));
    // Same window but id 2: the lookup has to match both parts of the identity.
    bp::NOTIFYICONIDENTIFIER other{sizeof(bp::NOTIFYICONIDENTIFIER), hwnd, 2};
    EXPECT_EQ(bp::shellNotifyIconGetRect(&other, &r), bp::E_FAIL);

    struct Case {
        bp::UINT event;
        int x, y;
        bool shift;
        std::string expected;
    };
    // The negative coordinates check that the sign survives packing into 16 bits. The last case
    // repeats the context menu without shift right after one with it, so a shift state that stuck
    // would show as shift=1.
    const Case cases[] = {
        {bp::NIN_SELECT, 10, 20, false, "event=1024 id=1 x=10 y=20 shift=0"},
        {bp::NIN_KEYSELECT, -100, 300, false, "event=1025 id=1 x=-100 y=300 shift=0"},
        {bp::WM_CONTEXTMENU, 5, -6, true, "event=123 id=1 x=5 y=-6 shift=1"},
        {bp::WM_CONTEXTMENU, 7, 8, false, "event=123 id=1 x=7 y=8 shift=0"},
    };
    for (const auto& c : cases) {
        seen.clear();
        ASSERT_TRUE(shell->injectIconEvent(c.event, c.x, c.y, c.shift));
        pump();
        // One injected event must give exactly one message, and only after the pump.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], c.expected);
    }

    seen.clear();
    ASSERT_TRUE(shell->injectSettingChange("ImmersiveColorSet"));
    pump();
    EXPECT_EQ(seen, std::vector<std::string>{"setting=ImmersiveColorSet"});

    // Foreground calls are only recorded.
    EXPECT_TRUE(bp::setForegroundWindow(hwnd));
    EXPECT_EQ(shell->foregroundWindow(), hwnd);
    EXPECT_TRUE(bp::allowSetForegroundWindow(bp::ASFW_ANY));
    EXPECT_EQ(shell->foregroundAllowed(), std::vector<bp::DWORD>{bp::ASFW_ANY});

    EXPECT_TRUE(bp::shellNotifyIcon(bp::NIM_DELETE, &d));
    EXPECT_FALSE(shell->currentIcon());
    // With the icon gone there is no window to send to, so both injections report false.
    EXPECT_FALSE(shell->injectIconEvent(bp::NIN_SELECT, 1, 1));
    EXPECT_FALSE(shell->injectSettingChange("ImmersiveColorSet"));
    // Uninstalls the shell so that it does not stay in place for later tests in the same process.
    bp::setTrayShell(nullptr);
}

// The tracking call blocks, so it runs on a second thread while this one looks at the open menu
// and makes the choice.
TEST(TrayShell, AMenuBlocksItsThreadUntilAnItemIsChosenAndRecordsItsItems) {
    auto shell = std::make_shared<bp::HeadlessTrayShell>();
    bp::setTrayShell(shell);
    // The checks are EXPECT because a fatal ASSERT needs a function that returns void, and this
    // one returns the handle.
    auto buildMenu = [] {
        bp::HMENU m = bp::createPopupMenu();
        EXPECT_NE(m, nullptr);
        EXPECT_TRUE(bp::appendMenu(m, bp::MF_STRING, 1, "&Open"));
        EXPECT_TRUE(bp::appendMenu(m, bp::MF_STRING | bp::MF_CHECKED, 4, "Open in &Browser"));
        EXPECT_TRUE(bp::appendMenu(m, bp::MF_STRING | bp::MF_UNCHECKED, 3, "Disable &GPU"));
        EXPECT_TRUE(bp::appendMenu(m, bp::MF_SEPARATOR, 0, nullptr));
        EXPECT_TRUE(bp::appendMenu(m, bp::MF_STRING, 2, "&Quit"));
        // The last argument, 0, means that 1 is a command id and not a position. By position it
        // would pick "Open in &Browser"; the expected records mark "&Open".
        EXPECT_TRUE(bp::setMenuDefaultItem(m, 1, 0));
        return m;
    };
    const bp::UINT flags = bp::TPM_RIGHTBUTTON | bp::TPM_BOTTOMALIGN | bp::TPM_NONOTIFY | bp::TPM_RETURNCMD;

    struct Case {
        bp::UINT choice;
        bool beforeItOpens;
    };
    // Item 4 is chosen while the menu is open, 0 dismisses it, and 2 is chosen before the menu
    // opens, so the shell must keep that choice for the next menu.
    for (const Case c : {Case{4, false}, Case{0, false}, Case{2, true}}) {
        SCOPED_TRACE(c.choice);
        bp::HMENU menu = buildMenu();
        if (c.beforeItOpens) shell->chooseMenuItem(c.choice);
        auto result = std::async(std::launch::async,
                                 [&] { return bp::trackPopupMenuEx(menu, flags, 640, -3, nullptr, nullptr); });
        if (!c.beforeItOpens) {
            bp::MenuRecord open;
            ASSERT_TRUE(shell->waitForOpenMenu(30s, &open));
            EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "it waits for the choice";
            // One menu at a time: another one returns nothing at once.
            bp::HMENU second = buildMenu();
            // The refused menu must not disturb the first, which still waits for the choice made
            // below.
            EXPECT_EQ(bp::trackPopupMenuEx(second, flags, 0, 0, nullptr, nullptr), 0);
            EXPECT_TRUE(bp::destroyMenu(second));
            shell->chooseMenuItem(c.choice);
        }
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), static_cast<int>(c.choice));
        // After the choice no menu counts as open, but the record of the last one stays available.
        EXPECT_FALSE(shell->openMenu());
        auto shown = shell->lastMenu();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->x, 640);
        EXPECT_EQ(shown->y, -3);
        ASSERT_EQ(shown->items.size(), 5u);
        // The fields are text, id, default, checked and separator. The separator was added with a
        // null text and is recorded with an empty one.
        const bp::MenuItemRecord expected[] = {
            {"&Open", 1, true, false, false},         {"Open in &Browser", 4, false, true, false},
            {"Disable &GPU", 3, false, false, false}, {"", 0, false, false, true},
            {"&Quit", 2, false, false, false},
        };
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(shown->items[i].text, expected[i].text) << i;
            EXPECT_EQ(shown->items[i].id, expected[i].id) << i;
            EXPECT_EQ(shown->items[i].isDefault, expected[i].isDefault) << i;
            EXPECT_EQ(shown->items[i].checked, expected[i].checked) << i;
            EXPECT_EQ(shown->items[i].separator, expected[i].separator) << i;
        }
        EXPECT_TRUE(bp::destroyMenu(menu));
        // A destroyed handle is no longer valid, so destroying it again or appending to it fails.
        EXPECT_FALSE(bp::destroyMenu(menu));
        EXPECT_FALSE(bp::appendMenu(menu, bp::MF_STRING, 9, "gone"));
    }
    bp::setTrayShell(nullptr);
}

TEST(TrayShell, AnOpenMenuReturnsNothingWhenItsShellGoes) {
    auto shell = std::make_unique<bp::HeadlessTrayShell>();
    bp::HMENU menu = shell->createPopupMenu();
    ASSERT_TRUE(shell->appendMenu(menu, bp::MF_STRING, 1, "&Open"));
    // The thread gets a plain pointer, so it does not keep the shell alive and the reset below
    // really destroys the shell during the call.
    bp::HeadlessTrayShell* raw = shell.get();
    auto result =
        std::async(std::launch::async, [=] { return raw->trackPopupMenu(menu, bp::TPM_RETURNCMD, 0, 0, nullptr); });
    // Waiting until the menu is open makes sure the thread is already inside the shell. Without it
    // the reset could come first and the thread would call into a destroyed object.
    ASSERT_TRUE(shell->waitForOpenMenu(30s));
    shell.reset();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

// The program's end, while a menu's thread still holds the shell: the open menu and any later one
// return nothing at once.
TEST(TrayShell, EndingTheMenusReturnsTheOpenOneWhileItsShellIsStillHeld) {
    auto shell = std::make_shared<bp::HeadlessTrayShell>();
    bp::HMENU menu = shell->createPopupMenu();
    ASSERT_TRUE(shell->appendMenu(menu, bp::MF_STRING, 1, "&Open"));
    // The lambda copies the shared pointer, so the shell cannot be destroyed while the menu is
    // open. Only the explicit endMenus call can release the thread.
    auto result =
        std::async(std::launch::async, [=] { return shell->trackPopupMenu(menu, bp::TPM_RETURNCMD, 0, 0, nullptr); });
    ASSERT_TRUE(shell->waitForOpenMenu(30s));
    shell->endMenus();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    // This runs on the test's own thread: if ending the menus did not also cover later ones, the
    // call would block here.
    EXPECT_EQ(shell->trackPopupMenu(menu, bp::TPM_RETURNCMD, 0, 0, nullptr), 0);
}

TEST(TrayShell, AControlSocketPathTooLongGivesAWarningAndTheShellGoesOn) {
    // A Unix socket address has room for roughly a hundred bytes of path, so a directory name of
    // 120 characters is already too long before the socket's own name is added.
    auto longDir = bw::test::makeTempDir("run") / std::string(120, 'r');
    std::filesystem::create_directories(longDir);
    ::chmod(longDir.c_str(), 0700);
    ::setenv("BM_RUNTIME_DIR", longDir.c_str(), 1);
    bp::HeadlessTrayShell shell;
    std::vector<std::string> warnings;
    // The failure is reported by the return value and by one warning through the callback.
    EXPECT_FALSE(
        shell.startControlEndpoint(bp::kTrayShellEndpoint, [&](const std::string& w) { warnings.push_back(w); }));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("control endpoint"), std::string::npos) << warnings[0];
    bp::HWND hwnd = bp::createWindow([](bp::HWND, bp::UINT, bp::WPARAM, bp::LPARAM) -> bp::LRESULT { return 0; });
    auto d = iconData(hwnd, 109, "Brindle Manager");
    EXPECT_TRUE(shell.notifyIcon(bp::NIM_ADD, d));
    EXPECT_TRUE(shell.injectIconEvent(bp::NIN_SELECT, 1, 2));
}

// Passes request lines straight to the handler, with no socket involved. A window exists but no
// icon is added, so even well-formed clicks are refused.
TEST(TrayShell, ControlRequestsAreCheckedBeforeAnythingIsPosted) {
    bp::HeadlessTrayShell shell;
    bp::HWND hwnd = bp::createWindow([](bp::HWND, bp::UINT, bp::WPARAM, bp::LPARAM) -> bp::LRESULT { return 0; });
    struct Case {
        std::string request;
        std::string error;  // empty: accepted
    };
    // The form is checked before the icon: "select 70000 2" gets the usage text because 70000 does
    // not fit in 16 bits, while "select 1 2" gets as far as the missing icon. "choose 3" is
    // accepted with no menu open, since a choice may be made ahead.
    const Case withoutIcon[] = {
        {"", "empty request"},
        {"select 1", "usage: select X Y"},
        {"select 1 2 3", "usage: select X Y"},
        {"keyselect a 2", "usage: keyselect X Y"},
        {"select 70000 2", "usage: select X Y"},
        {"contextmenu 1 2 ctrl", "usage: contextmenu X Y [shift]"},
        {"choose -1", "usage: choose ID"},
        {"setting", "usage: setting TEXT"},
        {"fly 1 2", "unknown request: fly"},
        {"select 1 2", "there is no icon"},
        {"setting ImmersiveColorSet", "there is no icon"},
        {"choose 3", ""},
    };
    for (const auto& c : withoutIcon) {
        auto j = nlohmann::json::parse(shell.handleControlRequest(c.request));
        EXPECT_EQ(j["ok"], c.error.empty()) << c.request;
        if (!c.error.empty()) EXPECT_EQ(j["error"], c.error) << c.request;
    }
    // Nothing reached the thread's queue.
    bp::MSG msg;
    EXPECT_FALSE(bp::peekMessage(&msg, nullptr, 0, 0, bp::PM_REMOVE));
    (void)hwnd;
}

// ---------------------------------------------------------------------------------------------
// Across processes, through tools/bmtray

namespace {

// Puts the tool's path before the request. The test below expects 0 for an accepted request, 1 for
// a refused one and 2 once the endpoint is gone.
int runBmtray(const std::vector<std::string>& request, std::string* out = nullptr) {
    std::vector<std::string> argv{BM_BMTRAY_TOOL};
    argv.insert(argv.end(), request.begin(), request.end());
    return bw::test::runTool(argv, out);
}

}  // namespace

// Runs a headless shell with an icon and its control endpoint, and writes every message its window
// gets to the file args[0]. A context menu opens on a thread of its own and its choice comes back
// as a posted message. "setting quit" ends it.
BM_TEST_CHILD(tray_shell_child) {
    const std::filesystem::path log = args.at(0);
    auto shell = std::make_shared<bp::HeadlessTrayShell>();
    bp::setTrayShell(shell);
    constexpr bp::UINT kChoice = bp::WM_APP + 2;
    // Touched only by the main thread: the window procedure adds to it and the join loop comes
    // after the message loop.
    std::vector<std::thread> menus;
    bp::HWND hwnd = nullptr;
    // The procedure captures hwnd by reference because the handle is assigned only after the
    // lambda has been built.
    hwnd = bp::createWindow([&](bp::HWND, bp::UINT msg, bp::WPARAM w, bp::LPARAM l) -> bp::LRESULT {
        if (msg == kChoice) {
            appendLine(log, "command=" + std::to_string(w));
            return 0;
        }
        appendLine(log, describe(msg, w, l));
        if (msg == kCallback && bp::loWord(static_cast<std::uintptr_t>(l)) == bp::WM_CONTEXTMENU) {
            // Tracking blocks until a choice is made. On the window's thread it would stop the
            // message loop, and later requests would not be logged. The handle is copied for the
            // thread's use.
            menus.emplace_back([hwnd] {
                bp::HMENU m = bp::createPopupMenu();
                bp::appendMenu(m, bp::MF_STRING, 1, "&Open");
                bp::appendMenu(m, bp::MF_STRING, 2, "&Quit");
                int id = bp::trackPopupMenuEx(m, bp::TPM_RETURNCMD, 0, 0, hwnd, nullptr);
                bp::destroyMenu(m);
                // Posting the choice leaves the log to the window's thread, so lines are written
                // by one thread only. A dismissed menu posts 0 and is logged as "command=0".
                bp::postMessage(hwnd, kChoice, static_cast<bp::WPARAM>(id), 0);
            });
        }
        if (msg == bp::WM_SETTINGCHANGE && l && std::string(reinterpret_cast<const char*>(l)) == "quit")
            bp::postQuitMessage(0);
        return 0;
    });
    auto d = iconData(hwnd, 108, "Brindle Manager - Updates available");
    // Separate exit codes tell a failed icon, 10, from a failed endpoint, 11.
    if (!bp::shellNotifyIcon(bp::NIM_ADD, &d) || !bp::shellNotifyIcon(bp::NIM_SETVERSION, &d)) return 10;
    if (!shell->startControlEndpoint()) return 11;
    // Written only once the endpoint has started, so a parent that waits for this line can send
    // requests at once.
    appendLine(log, "ready");
    bp::MSG msg;
    while (bp::getMessage(&msg, nullptr, 0, 0) > 0) bp::dispatchMessage(&msg);
    // A std::thread that is destroyed while joinable ends the program. An open menu would hold up
    // its join, which is why the parent dismisses the menu before it sends "quit".
    for (auto& t : menus) t.join();
    return 0;
}

// Becomes uid 65534 (file permissions do not stop it), sends a click to the socket args[0] and
// exits 0 when the connection ended without an answer, 1 when it was answered.
BM_TEST_CHILD(foreign_tray_client) {
    // As file permissions do not stop this user, a missing answer shows that the endpoint itself
    // turned the client away. The codes 100 and 101 keep a failed setup apart from both outcomes.
    if (!bw::test::becomeUserKeepingDacOverride(65534)) return 100;
    auto fd = bp::connectUnixSocket(args.at(0));
    if (!fd) return 101;
    std::string line = "select 1 2\n";
    bp::ConstBuffer b{line.data(), line.size()};
    // The result of sending is not looked at, since the connection may already be closed; the read
    // below decides the exit code.
    bp::sendAllSocket(fd.get(), &b, 1);
    char c;
    return bp::readSocket(fd.get(), &c, 1) > 0 ? 1 : 0;
}

TEST(TrayShell, TheControlEndpointClicksTheIconOfAnotherProcess) {
    auto log = bw::test::makeTempDir("tray") / "messages.log";
    auto child = bw::test::spawnChild("tray_shell_child", {log.string()});
    ASSERT_TRUE(bw::test::waitFor([&] { return contains(log, "ready\n"); }));

    std::string out;
    ASSERT_EQ(runBmtray({"state"}, &out), 0) << out;
    auto state = nlohmann::json::parse(out);
    // The first newline must also be the last character.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
    EXPECT_EQ(state["icon"]["id"], 1);
    EXPECT_EQ(state["icon"]["icon"], 108);
    EXPECT_EQ(state["icon"]["callback"], kCallback);
    EXPECT_EQ(state["icon"]["version"], 4);
    EXPECT_EQ(state["icon"]["tip"], "Brindle Manager - Updates available");
    EXPECT_TRUE(state["menu"].is_null());

    struct Case {
        std::vector<std::string> request;
        std::string delivered;
    };
    // The order matters. "choose 2" answers the menu of the request before it, even if it arrives
    // before that menu has opened. The last request leaves its menu open for the checks after the
    // loop.
    const Case cases[] = {
        {{"select", "10", "20"}, "event=1024 id=1 x=10 y=20 shift=0"},
        {{"keyselect", "-100", "5"}, "event=1025 id=1 x=-100 y=5 shift=0"},
        {{"setting", "ImmersiveColorSet"}, "setting=ImmersiveColorSet"},
        {{"contextmenu", "3", "4", "shift"}, "event=123 id=1 x=3 y=4 shift=1"},
        {{"choose", "2"}, "command=2"},
        {{"contextmenu", "30", "40"}, "event=123 id=1 x=30 y=40 shift=0"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(runBmtray(c.request, &out), 0) << c.request[0] << ": " << out;
        // The tool can return before the child has handled the posted message, so the log is
        // polled. It is searched from the start each time, which is why every case has a line of
        // its own.
        EXPECT_TRUE(bw::test::waitFor([&] { return contains(log, c.delivered + "\n"); })) << c.delivered;
    }
    // The second menu is open in the child now; the state shows it, and choosing 0 dismisses it.
    ASSERT_TRUE(bw::test::waitFor(
        [&] { return runBmtray({"state"}, &out) == 0 && !nlohmann::json::parse(out)["menu"].is_null(); }));
    EXPECT_EQ(nlohmann::json::parse(out)["menu"]["items"][1]["text"], "&Quit");
    ASSERT_EQ(runBmtray({"choose", "0"}, &out), 0);
    EXPECT_TRUE(bw::test::waitFor([&] { return contains(log, "command=0\n"); }));

    EXPECT_EQ(runBmtray({"select", "1"}, &out), 1);
    EXPECT_NE(out.find("usage"), std::string::npos) << out;

    // Changing to another user needs root, so this part is skipped otherwise.
    if (::geteuid() == 0) {
        auto socket = bp::socketPathForName(bp::kTrayShellEndpoint, bp::SocketNamespace::User, false);
        EXPECT_EQ(bw::test::waitChild(bw::test::spawnChild("foreign_tray_client", {socket.string()})), 0);
        // The endpoint serves one client after the other: once a later click has arrived, the
        // refused one would have arrived before it.
        ASSERT_EQ(runBmtray({"select", "9", "9"}, &out), 0);
        EXPECT_TRUE(bw::test::waitFor([&] { return contains(log, "x=9 y=9"); }));
        // No other request uses 1 and 2, so this text could only come from the foreign client.
        EXPECT_FALSE(contains(log, "x=1 y=2"));
    }

    ASSERT_EQ(runBmtray({"setting", "quit"}, &out), 0);
    // Exit code 0 means the message loop ended and the menu threads were joined.
    EXPECT_EQ(bw::test::waitChild(child), 0);
    // The endpoint went with the shell.
    EXPECT_EQ(runBmtray({"state"}, &out), 2);
}
