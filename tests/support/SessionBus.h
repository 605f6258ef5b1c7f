#pragma once
// A private session bus (a dbus-daemon of the test's own) and, on it, what a desktop panel is to a
// notification-area item: a StatusNotifierWatcher with a host, reading and driving the item and
// its menu over the bus as a panel does. Each helper keeps its own connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bw::test {

class PrivateSessionBus {
public:
    // Starts dbus-daemon on a socket in a temporary folder; throws std::runtime_error when it
    // does not come up.
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const noexcept { return address_; }

private:
    int pid_ = -1;
    std::string address_;
};

// One item of a menu as the host reads it: "label|id", with "|checked" or "|unchecked" for a
// check-mark item (toggle-type "checkmark") by its toggle-state; "-" for a separator.
using SniMenuLine = std::string;

// What the watcher read of the item while it answered its RegisterStatusNotifierItem, before
// replying: what a host that reads the properties at registration shows.
struct SniRegistration {
    std::string item;  // the bus name
    std::string iconName;
    std::vector<std::pair<int, int>> pixmapSizes;  // IconPixmap's images, width and height
    bool pixmapsComplete = false;                  // each image has width * height * 4 bytes, not all clear
    std::vector<SniMenuLine> menu;
    std::string error;  // why a property could not be read
};

class SniTestHost {
public:
    // Owns org.kde.StatusNotifierWatcher on the bus and says that a host shows the items.
    explicit SniTestHost(const std::string& busAddress);
    ~SniTestHost();
    SniTestHost(const SniTestHost&) = delete;
    SniTestHost& operator=(const SniTestHost&) = delete;

    // The bus name of the first item registered (waits up to `timeout`); none when none came.
    std::optional<std::string> waitForItem(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The items the watcher holds now.
    std::vector<std::string> registeredItems() const;
    // Every registration so far, in order.
    std::vector<SniRegistration> registrations() const;
    // The IconPixmap's images now, width and height.
    std::vector<std::pair<int, int>> iconPixmapSizes();

    // A text property of the item (Id, Title, Status, IconName, IconThemePath, Menu as a path).
    std::string itemText(const std::string& property);
    // The ToolTip's title.
    std::string toolTipTitle();
    // How many times the item sent the signal (NewIcon, NewToolTip, NewStatus, ...).
    int signalCount(const std::string& name) const;
    // Waits until the item's property has the value.
    bool waitForItemText(const std::string& property, const std::string& value,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Serves the settings portal's colour scheme (0 no preference, 1 dark, 2 light) from now on,
    // and tells its readers of the change as the portal does.
    void setColourScheme(unsigned scheme);

    // A click on the icon.
    void activate(int x, int y);
    // A right click: AboutToShow of the menu's root, then its layout once the item has published
    // a new one (the layout as it stands when none comes within `timeout`).
    std::vector<SniMenuLine> openMenu(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The layout as it stands, without asking for it to be shown.
    std::vector<SniMenuLine> menuLayout();
    // The item's "clicked" event; or the menu's "closed".
    void clickMenuItem(int id);
    void closeMenu();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bw::test
