/*
 * Shows a program's tray icon and popup menu on a Linux desktop by exporting them over D-Bus,
 * while the program keeps using Win32-style calls. One thread runs a GLib main loop that answers
 * the host; the program's threads change the icon and menus under lock_. A host's request becomes
 * a message posted to the icon's window, the program answers by building a menu and calling
 * trackPopupMenu, and that call publishes a copy and waits on changed_ for the host's choice.
 * start must succeed first, and stop waits for a tracked menu before it ends the loop.
 */
#include "platform/statusnotifier/StatusNotifierShell.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "common/Mutex.h"
#include "platform/MessageQueue.h"
#include "platform/Win32Error.h"
#include "platform/icons/IconImages.h"

namespace bw::platform {

namespace {

// Serves as the watcher's bus name and also as the name of its interface, in the calls of setUp
// and registerWithWatcher.
constexpr const char* kSniWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kSniWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kSniItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the export in setUp and that property
// have to use the same constant.
constexpr const char* kSniMenuPath = "/MenuBar";
constexpr const char* kSniPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kSniPortalPath = "/org/freedesktop/portal/desktop";
// Bus calls made while starting; a bus that does not answer in this time is no desktop to use.
constexpr int kSniCallTimeoutMs = 5000;
// How long a host's request for the menu waits for the program's menu before it is answered
// with the menu as it stands.
constexpr guint kSniMenuWaitMs = 3000;
// How long the item waits for the program's first menu before it registers without one.
constexpr guint kSniRegisterWaitMs = 10000;
// The sizes of the pixels given beside the icon's name (the tray icons' sizes).
constexpr int kSniPixmapSizes[] = {16, 22, 24, 32, 48};
// Identifiers of separators in the exported menu (items keep their own, which are small).
constexpr int kSniSeparatorBase = 100000;

// The order of the two interfaces matters: setUp exports interfaces[0] as the item and
// interfaces[1] as the menu. GDBus checks incoming arguments against these signatures before it
// calls the handlers, so the format strings in itemMethod and menuMethod must be changed together
// with them.
constexpr const char* kSniIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

// "&Open" becomes "_Open"; a literal "_" is doubled, "&&" is a literal "&".
std::string sniMenuLabel(const std::string& text) {
    // "A&&B_C &D" becomes "A&B__C _D": the pair collapses to one "&", the underscore is doubled so
    // that it is not taken for a mnemonic, and the single "&" turns into the mnemonic mark. A lone
    // "&" at the very end also becomes "_".
    std::string label;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            label += "__";
        } else if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                label += '&';
                ++i;
            } else {
                label += '_';
            }
        } else {
            label += text[i];
        }
    }
    return label;
}

// The environment variable wins; otherwise the socket named "bus" in the runtime folder is used,
// for example "unix:path=/run/user/1000/bus". The socket must exist, so that a missing bus is
// reported as such and not as a failed connection.
std::optional<std::string> sniSessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const auto socket = std::filesystem::path(runtime) / "bus";
        std::error_code ec;
        if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

// Gives back one reference when the holder goes. It suits the results of synchronous calls, which
// are owned by the caller; a floating variant would have to be sunk first.
struct SniVariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using SniVariant = std::unique_ptr<GVariant, SniVariantDeleter>;

// GLib wants the error pointer to be null before each call that may set it. setUp shares one
// holder among several calls, which works because it returns at the first call that fails; the
// call that is allowed to fail is given no error pointer.
struct SniErrorHolder {
    GError* error = nullptr;
    ~SniErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error ? error->message : "unknown error"; }
};

}  // namespace

// The tray shell itself. The bus connection, its handlers and the shown* fields belong to the
// thread that runs runLoop; the icon, the menus and the flags are shared with the program's
// threads through lock_. Methods whose names end in Locked expect the caller to hold that lock.
class StatusNotifierTrayShell final : public TrayShell {
public:
    explicit StatusNotifierTrayShell(StatusNotifierOptions options) : options_(std::move(options)) {}
    ~StatusNotifierTrayShell() override { stop(); }
    StatusNotifierTrayShell(const StatusNotifierTrayShell&) = delete;
    StatusNotifierTrayShell& operator=(const StatusNotifierTrayShell&) = delete;

    // Connects and registers on the shell's own thread; false with the reason.
    bool start(const std::string& address, std::string* whyNot);
    // Meant to be read after start has returned true: the string is written in setUp, before the
    // promise is fulfilled, and is not changed afterwards, so it needs no lock.
    const std::string& notShownYet() const noexcept { return notShownYet_; }
    void stop();

    bool notifyIcon(DWORD message, const NOTIFYICONDATA& data) override;
    // The host draws the icon and the item interface tells no position, so the call fails with an
    // error code the program can recognise.
    bool iconRect(HWND, UINT, RECT*) override {
        setLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    HMENU createPopupMenu() override;
    bool appendMenu(HMENU menu, UINT flags, UINT_PTR id, const char* text) override;
    bool setMenuDefaultItem(HMENU menu, UINT item, bool byPosition) override;
    int trackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner) override;
    void endMenus() override;
    bool destroyMenu(HMENU menu) override;
    bool setForegroundWindow(HWND) override { return true; }
    bool allowSetForegroundWindow(DWORD) override { return true; }
    std::int16_t asyncKeyState(int virtualKey) override {
        // Bit 15 set means that the key is down, as with GetAsyncKeyState, so the 16-bit result is
        // negative while Shift is held. The X server is asked only for VK_SHIFT; the other keys
        // are reported as up.
        return virtualKey == VK_SHIFT && x11ShiftDown() ? static_cast<std::int16_t>(0x8000) : 0;
    }
    std::optional<std::string> desktopColourScheme() override;

private:
    struct Menu {
        std::vector<MenuItemRecord> items;
    };
    // What the program last set through notifyIcon. A window and an id together identify the icon;
    // after NIM_DELETE the remaining fields keep their old values, so present has to be checked
    // before they are used.
    struct IconState {
        bool present = false;
        HWND hwnd = nullptr;
        UINT id = 0;
        UINT callbackMessage = 0;
        HICON icon = 0;
        std::string tip;
    };

    // The shell's thread.
    void runLoop(const std::string& address, std::promise<std::string> started);
    std::string setUp(const std::string& address);
    void tearDown();
    // Asks the watcher to show the item; the answer comes later, so that the item can answer a
    // watcher that reads its properties before it replies.
    void registerWithWatcher();
    // Registers once the icon and the first menu are there.
    void queueRegistrationLocked() BM_REQUIRES(lock_);
    // GLib takes plain functions, so these callbacks are static and receive the shell as self.
    // They run on the shell's thread, because their sources and subscriptions are attached to its
    // context.
    static gboolean registerCallback(gpointer self);
    static gboolean registerWaitExpired(gpointer self);
    static void onBusClosed(GDBusConnection*, gboolean remotePeerVanished, GError*, gpointer self);
    static void onRegistrationAnswered(GObject* bus, GAsyncResult* result, gpointer self);
    GVariant* iconPixmapLocked() BM_REQUIRES(lock_);
    void refreshSignals();
    static gboolean refreshCallback(gpointer self);
    static gboolean menuWaitExpired(gpointer self);
    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interfaceName,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self);
    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interfaceName,
                                   const gchar* property, GError**, gpointer self);
    static void onWatcherOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                      GVariant* parameters, gpointer self);
    static void onPortalSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                       GVariant* parameters, gpointer self);
    void itemMethod(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
    void menuMethod(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
    GVariant* itemProperty(const std::string& property);

    GVariant* layoutOf(int id, bool withChildren) BM_REQUIRES(lock_);
    // Returns a floating variant: either it is put into another variant, which takes it over, or
    // it has to be sunk and released, as GetProperty does.
    static GVariant* itemPropertiesOf(const MenuItemRecord& item, int dbusId);
    // Gives a copy of the item together with its identifier on the bus, so the result stays valid
    // after lock_ is released and published_ is replaced.
    std::optional<std::pair<MenuItemRecord, int>> publishedItem(int dbusId) BM_REQUIRES(lock_);
    void menuEvent(int dbusId, const std::string& event) BM_REQUIRES(lock_);
    // Asks the program for its menu (as a right click would); false when there is no icon.
    bool requestMenuLocked() BM_REQUIRES(lock_);
    // The tracked menu returns as if dismissed.
    void dismissLocked() BM_REQUIRES(lock_);
    bool postMenuRequestLocked() BM_REQUIRES(lock_);
    void answerMenuWaitersLocked(bool needUpdate) BM_REQUIRES(lock_);
    void queueRefreshLocked() BM_REQUIRES(lock_);
    std::string iconNameLocked() const BM_REQUIRES(lock_);

    const StatusNotifierOptions options_;
    std::thread thread_;
    // Created and released by runLoop. Other threads only attach sources to it or invoke callbacks
    // on it, which GLib allows from any thread.
    GMainContext* context_ = nullptr;  // the shell's thread runs it
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* introspection_ = nullptr;
    // Zero in this and the following identifiers means that the step was not reached; tearDown
    // relies on that after a setUp that stopped halfway.
    guint itemRegistration_ = 0;
    guint menuRegistration_ = 0;
    guint watcherSubscription_ = 0;
    guint portalSubscription_ = 0;
    gulong closedHandler_ = 0;
    std::string busName_;
    // Why the item is not shown yet, set while starting.
    std::string notShownYet_;

    mutable bw::Mutex lock_;
    // Shared by two kinds of waiters, trackPopupMenu waiting for a choice and stop waiting for
    // tracking_ to end, hence notify_all wherever it is signalled.
    std::condition_variable changed_;
    IconState icon_ BM_GUARDED_BY(lock_);
    std::vector<std::unique_ptr<Menu>> menus_ BM_GUARDED_BY(lock_);
    // Stays in place after trackPopupMenu returns and after the program has destroyed its menu, so
    // hosts can read the last menu at any time. It is replaced as a whole when the next menu is
    // tracked.
    std::vector<MenuItemRecord> published_ BM_GUARDED_BY(lock_);  // the menu the host reads
    // Raised by one each time published_ is replaced. GetLayout returns it with the layout, so
    // that a host can match what it read to a LayoutUpdated signal.
    guint32 revision_ BM_GUARDED_BY(lock_) = 1;
    // True only while a thread waits inside trackPopupMenu; that thread is the one that clears it.
    bool tracking_ BM_GUARDED_BY(lock_) = false;
    bool dismissed_ BM_GUARDED_BY(lock_) = false;
    // The choice for the tracked menu, or for the next one.
    std::optional<UINT> answer_ BM_GUARDED_BY(lock_);
    // Set by endMenus or stop and not cleared again: from then on trackPopupMenu refuses new
    // menus, and a closed bus or an answered registration is no longer reported to the program.
    bool closing_ BM_GUARDED_BY(lock_) = false;
    // AboutToShow calls waiting for the menu.
    std::vector<GDBusMethodInvocation*> menuWaiters_ BM_GUARDED_BY(lock_);
    // Lets several icon changes made in a row share one refresh on the shell's thread.
    bool refreshQueued_ BM_GUARDED_BY(lock_) = false;
    bool menuRequested_ BM_GUARDED_BY(lock_) = false;  // asked for while the program still held a menu
    bool primed_ BM_GUARDED_BY(lock_) = false;         // the first menu was asked for when the icon appeared
    bool primeOnly_ BM_GUARDED_BY(lock_) = false;      // the next menu is only read, not shown by any host
    bool registered_ BM_GUARDED_BY(lock_) = false;     // the first registration was asked for
    // The pixels of each icon name shown so far.
    std::map<std::string, std::vector<IconImage>> pixmaps_ BM_GUARDED_BY(lock_);
    // What the host was last told (the shell's thread).
    std::string shownIcon_, shownTip_, shownStatus_ = "Passive";
};

// Blocks until setUp has finished on the new thread. The promise carries the reason for a failure,
// and an empty string stands for success.
bool StatusNotifierTrayShell::start(const std::string& address, std::string* whyNot) {
    std::promise<std::string> started;
    auto result = started.get_future();
    thread_ =
        std::thread([this, address, started = std::move(started)]() mutable { runLoop(address, std::move(started)); });
    const std::string why = result.get();
    if (why.empty()) return true;
    // After a failed setUp the thread ends by itself, but it must still be joined: destroying a
    // joinable std::thread terminates the process.
    thread_.join();
    if (whyNot) *whyNot = why;
    return false;
}

void StatusNotifierTrayShell::runLoop(const std::string& address, std::promise<std::string> started) {
    context_ = g_main_context_new();
    // Making the context the thread's default does two things. Signals, method calls and answers
    // requested from this thread are delivered through it, and the thread owns it from here on, so
    // a g_main_context_invoke from another thread is queued for this one instead of running in the
    // caller.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    std::string why = setUp(address);
    // Taken before the string is moved into the promise, since it decides whether the loop runs at
    // all.
    const bool ok = why.empty();
    started.set_value(std::move(why));
    if (ok) g_main_loop_run(loop_);
    // Runs after a failed setUp as well, so it has to cope with any part of the set-up missing.
    tearDown();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    // Sources still attached (a refresh queued at the end) go with the context.
    while (g_main_context_iteration(context_, FALSE)) {}
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    context_ = nullptr;
}

std::string StatusNotifierTrayShell::setUp(const std::string& address) {
    SniErrorHolder error;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error.error);
    if (!bus_) return "the session bus cannot be reached (" + error.text() + ")";
    // With exit-on-close on, GDBus would end the process when the bus goes. With it off the loss
    // arrives as the "closed" signal, and onBusClosed can pass it on.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    closedHandler_ = g_signal_connect(bus_, "closed", G_CALLBACK(&StatusNotifierTrayShell::onBusClosed), this);

    // Watched before anything else: a watcher that comes later (the panel starts after the program,
    // or restarts) learns of the item then.
    watcherSubscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kSniWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, &StatusNotifierTrayShell::onWatcherOwnerChanged, this, nullptr);

    // Asked after the subscription, so that a watcher appearing between the two steps is not
    // missed. Signals that arrive during setUp are handled once the loop runs.
    SniVariant owned(g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 g_variant_new("(s)", kSniWatcherName), G_VARIANT_TYPE("(b)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kSniCallTimeoutMs, nullptr, &error.error));
    if (!owned) return "the session bus does not answer (" + error.text() + ")";
    gboolean hasWatcher = FALSE;
    g_variant_get(owned.get(), "(b)", &hasWatcher);
    if (!hasWatcher) {
        notShownYet_ = "there is no StatusNotifierWatcher on the session bus";
    } else {
        // This query may fail without ending the start, hence no error pointer: a watcher that
        // does not answer it simply leaves notShownYet_ empty.
        SniVariant host(g_dbus_connection_call_sync(
            bus_, kSniWatcherName, kSniWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kSniWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, kSniCallTimeoutMs, nullptr, nullptr));
        if (host) {
            GVariant* inner = nullptr;
            g_variant_get(host.get(), "(v)", &inner);
            // The type is checked first because the property comes from another process as a
            // variant, and g_variant_get_boolean accepts nothing but a boolean.
            const bool registered = g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
            g_variant_unref(inner);
            // The watcher shows the item to a host that registers later.
            if (!registered) notShownYet_ = "no notification-area host is registered with the StatusNotifierWatcher";
        }
    }

    introspection_ = g_dbus_node_info_new_for_xml(kSniIntrospection, &error.error);
    if (!introspection_) return "the item's interface description is invalid (" + error.text() + ")";
    // Static because GDBus calls through it for as long as the objects are exported. The entry for
    // setting properties is null, as the description declares each property read-only.
    static const GDBusInterfaceVTable vtable{
        &StatusNotifierTrayShell::onMethodCall, &StatusNotifierTrayShell::onGetProperty, nullptr, {}};
    itemRegistration_ = g_dbus_connection_register_object(bus_, kSniItemPath, introspection_->interfaces[0], &vtable,
                                                          this, nullptr, &error.error);
    if (itemRegistration_ == 0) return "the item cannot be exported (" + error.text() + ")";
    menuRegistration_ = g_dbus_connection_register_object(bus_, kSniMenuPath, introspection_->interfaces[1], &vtable,
                                                          this, nullptr, &error.error);
    if (menuRegistration_ == 0) return "the menu cannot be exported (" + error.text() + ")";

    // Process 1234 asks for "org.kde.StatusNotifierItem-1234-1". The last number is fixed, so a
    // second shell in the same process and on the same bus would find the name taken and fail to
    // start.
    busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    SniVariant request(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", busName_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kSniCallTimeoutMs, nullptr, &error.error));
    guint32 reply = 0;
    if (request) g_variant_get(request.get(), "(u)", &reply);
    // A reply of 1 says that this connection is now the primary owner. A failed call leaves reply
    // at 0, so the one test covers both a refusal and an error.
    if (reply != 1) return "the bus name " + busName_ + " cannot be owned";

    // Any sender: the portal may start after the item, and a forged signal only has the theme read
    // again, from the portal itself.
    portalSubscription_ =
        g_dbus_connection_signal_subscribe(bus_, nullptr, "org.freedesktop.portal.Settings", "SettingChanged",
                                           kSniPortalPath, "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
                                           &StatusNotifierTrayShell::onPortalSettingChanged, this, nullptr);
    // The item is registered once the program has set its icon and its menu.
    return {};
}

// Runs on the shell's thread, which owns bus_. It is used for the first registration and again for
// each watcher that appears later; lock_ is not held here, and the answer goes to
// onRegistrationAnswered.
void StatusNotifierTrayShell::registerWithWatcher() {
    if (!bus_ || g_dbus_connection_is_closed(bus_)) return;
    // A watcher that refuses the item, or none at all, leaves it unseen until the next watcher comes.
    g_dbus_connection_call(bus_, kSniWatcherName, kSniWatcherPath, kSniWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kSniCallTimeoutMs,
                           nullptr, &StatusNotifierTrayShell::onRegistrationAnswered, this);
}

void StatusNotifierTrayShell::onRegistrationAnswered(GObject* bus, GAsyncResult* result, gpointer self) {
    // finish returns null when the call failed, and the error is dropped: the program then just
    // gets no onRegistered call.
    SniVariant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr));
    auto* shell = static_cast<StatusNotifierTrayShell*>(self);
    {
        bw::MutexLock g(shell->lock_);
        if (!reply || shell->closing_) return;
    }
    // Called without lock_, so the callback may use the shell. It can come more than once, since
    // each new watcher brings a registration of its own.
    if (shell->options_.onRegistered) shell->options_.onRegistered();
}

// Called both when the icon is added and when a menu is published, because either can come last;
// only the call that finds both present gets past the first test.
void StatusNotifierTrayShell::queueRegistrationLocked() {
    if (registered_ || !icon_.present || published_.empty() || !context_) return;
    // Set when the registration is queued, not when it is answered, so that neither a second menu
    // nor registerWaitExpired queues another one.
    registered_ = true;
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, &StatusNotifierTrayShell::registerCallback, this, nullptr);
    g_source_attach(idle, context_);
    // The context holds its own reference once the source is attached; this drops the one from
    // creation.
    g_source_unref(idle);
}

gboolean StatusNotifierTrayShell::registerCallback(gpointer self) {
    static_cast<StatusNotifierTrayShell*>(self)->registerWithWatcher();
    return G_SOURCE_REMOVE;
}

gboolean StatusNotifierTrayShell::registerWaitExpired(gpointer self) {
    auto* shell = static_cast<StatusNotifierTrayShell*>(self);
    {
        // No menu came: the icon is shown without one rather than not at all.
        bw::MutexLock g(shell->lock_);
        // Usually a menu has led to the registration by now, or the icon has gone again. In the
        // second case registered_ stays false, so adding the icon later can still register it.
        if (shell->registered_ || !shell->icon_.present) return G_SOURCE_REMOVE;
        shell->registered_ = true;
    }
    shell->registerWithWatcher();
    return G_SOURCE_REMOVE;
}

void StatusNotifierTrayShell::onBusClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
    auto* shell = static_cast<StatusNotifierTrayShell*>(self);
    {
        bw::MutexLock g(shell->lock_);
        // While the shell is being stopped the end of the connection is expected and is not
        // reported.
        if (shell->closing_) return;
        // No host can answer the open menu any more.
        shell->dismissLocked();
    }
    if (shell->options_.onBusClosed) shell->options_.onBusClosed();
}

// Undoes setUp on the thread that ran it. A null bus_ or a zero identifier marks a step that was
// not reached.
void StatusNotifierTrayShell::tearDown() {
    if (bus_) {
        // Disconnected before the connection is closed below. After a failed setUp closing_ is
        // still false, so otherwise the shell's own close could reach the program as a lost bus.
        if (closedHandler_) g_signal_handler_disconnect(bus_, closedHandler_);
        closedHandler_ = 0;
        if (watcherSubscription_) g_dbus_connection_signal_unsubscribe(bus_, watcherSubscription_);
        if (portalSubscription_) g_dbus_connection_signal_unsubscribe(bus_, portalSubscription_);
        if (itemRegistration_) g_dbus_connection_unregister_object(bus_, itemRegistration_);
        if (menuRegistration_) g_dbus_connection_unregister_object(bus_, menuRegistration_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    {
        bw::MutexLock g(lock_);
        // Each invocation kept by AboutToShow still has to be finished, or it would be leaked;
        // with the bus closed the answer no longer reaches a host.
        answerMenuWaitersLocked(false);
    }
    if (introspection_) g_dbus_node_info_unref(introspection_);
    introspection_ = nullptr;
}

// Makes a waiting trackPopupMenu return 0 and later ones fail with ERROR_BUSY, but leaves the
// thread and the bus connection running until stop.
void StatusNotifierTrayShell::endMenus() {
    {
        bw::MutexLock g(lock_);
        closing_ = true;
    }
    changed_.notify_all();
}

// Can be called again, as the destructor does after an explicit stop: the second time thread_ is
// no longer joinable and nothing is left to wait for. It must not be called from the shell's
// thread, which would then join itself.
void StatusNotifierTrayShell::stop() {
    {
        bw::MutexLock g(lock_);
        closing_ = true;
    }
    changed_.notify_all();
    {
        // A menu thread may still be inside trackPopupMenu.
        bw::MutexLock g(lock_);
        while (tracking_) g.wait(changed_);
    }
    if (thread_.joinable()) {
        // The quit is run as a source of the loop's own context. A stop that comes right after
        // start is therefore kept until the loop runs and is not lost.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
}

// --- What the program calls ---------------------------------------------------------------

bool StatusNotifierTrayShell::notifyIcon(DWORD message, const NOTIFYICONDATA& data) {
    bw::MutexLock g(lock_);
    // The icon is recognised by window and id together; a change or removal that names another
    // pair is refused.
    const bool same = icon_.present && icon_.hwnd == data.hWnd && icon_.id == data.uID;
    bool ok = false;
    // Copies only the fields whose flags are set, so a NIM_MODIFY with NIF_TIP alone keeps the
    // icon and the callback message. strnlen bounds the read for a tip that fills its buffer
    // without a terminator.
    const auto apply = [&data](IconState& icon) {
        if (data.uFlags & NIF_MESSAGE) icon.callbackMessage = data.uCallbackMessage;
        if (data.uFlags & NIF_ICON) icon.icon = data.hIcon;
        if (data.uFlags & NIF_TIP) icon.tip.assign(data.szTip, strnlen(data.szTip, kNotifyTipSize));
    };
    switch (message) {
        case NIM_ADD:
            // One item per program: the icon of the one window that added it.
            if (!icon_.present && isWindow(data.hWnd)) {
                // Starts from an empty state, so that neither the tip nor the callback message of
                // an icon removed earlier carries over to the new one.
                icon_ = IconState{true, data.hWnd, data.uID, 0, 0, {}};
                apply(icon_);
                ok = true;
            }
            break;
        case NIM_MODIFY:
            if (same) {
                apply(icon_);
                ok = true;
            }
            break;
        case NIM_DELETE:
            if (same) {
                // Only the flag changes. The host sees the status "Passive" after the refresh,
                // while the item stays exported and registered for a later NIM_ADD.
                icon_.present = false;
                ok = true;
            }
            break;
        case NIM_SETVERSION: ok = same; break;
        default: break;
    }
    if (ok)
        queueRefreshLocked();
    else
        setLastError(ERROR_INVALID_PARAMETER);
    // Panels read the menu when the item appears, and one that finds it empty offers its own
    // menu instead: the program's menu is asked for once, so that there is one to read.
    if (ok && message == NIM_ADD && published_.empty() && !primed_) {
        primed_ = true;
        // Assigned after the call because requestMenuLocked itself clears primeOnly_. If the
        // request could not be posted, the flag stays false and the next menu is tracked as usual.
        primeOnly_ = requestMenuLocked();
        if (context_) {
            // Attached to the shell's context, so registerWaitExpired runs on its thread even
            // though the timer is started from the program's.
            GSource* timeout = g_timeout_source_new(kSniRegisterWaitMs);
            g_source_set_callback(timeout, &StatusNotifierTrayShell::registerWaitExpired, this, nullptr);
            g_source_attach(timeout, context_);
            g_source_unref(timeout);
        }
    }
    // Needed when a menu was published while no icon was present: trackPopupMenu could not
    // register the item then, and adding the icon completes the pair.
    if (ok && message == NIM_ADD) queueRegistrationLocked();
    return ok;
}

// The handle is the address of the Menu object. Each one is held by a unique_ptr, so the address
// stays the same when menus_ grows or other menus are erased.
HMENU StatusNotifierTrayShell::createPopupMenu() {
    bw::MutexLock g(lock_);
    menus_.push_back(std::make_unique<Menu>());
    return menus_.back().get();
}

bool StatusNotifierTrayShell::appendMenu(HMENU menu, UINT flags, UINT_PTR id, const char* text) {
    bw::MutexLock g(lock_);
    // The handle is only compared with the addresses of existing menus and not dereferenced, so
    // null or an unknown handle ends in an error code.
    auto it = std::find_if(menus_.begin(), menus_.end(), [&](const auto& m) { return m.get() == menu; });
    if (it == menus_.end()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    (*it)->items.push_back(menuItemOf(flags, id, text));
    return true;
}

bool StatusNotifierTrayShell::setMenuDefaultItem(HMENU menu, UINT item, bool byPosition) {
    bw::MutexLock g(lock_);
    auto it = std::find_if(menus_.begin(), menus_.end(), [&](const auto& m) { return m.get() == menu; });
    if (it == menus_.end()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return markDefaultMenuItem((*it)->items, item, byPosition);
}

bool StatusNotifierTrayShell::destroyMenu(HMENU menu) {
    bw::MutexLock g(lock_);
    auto it = std::find_if(menus_.begin(), menus_.end(), [&](const auto& m) { return m.get() == menu; });
    if (it == menus_.end()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Erasing the record does not touch published_, which holds a copy, so a host can go on
    // reading the menu after the program has let it go.
    menus_.erase(it);
    // A request that came while the program still held a menu is sent now, once the last one is
    // gone. With two menus alive, destroying the first does not send it yet.
    if (menus_.empty() && menuRequested_) postMenuRequestLocked();
    return true;
}

// Publishes the menu to the host and then blocks the calling thread until an item is chosen, the
// menu is dismissed or the shell closes. It returns the chosen id, or 0 for no choice; flags,
// position and owner play no part, since the host places the menu.
int StatusNotifierTrayShell::trackPopupMenu(HMENU menu, UINT, int, int, HWND) {
    bw::MutexLock g(lock_);
    auto it = std::find_if(menus_.begin(), menus_.end(), [&](const auto& m) { return m.get() == menu; });
    // One menu at a time: a second call while another thread is tracking fails with ERROR_BUSY, as
    // does any call once closing_ is set.
    if (it == menus_.end() || tracking_ || closing_) {
        setLastError(it == menus_.end() ? ERROR_INVALID_PARAMETER : ERROR_BUSY);
        return 0;
    }
    // A copy, because the program may destroy its menu as soon as this call returns, while hosts
    // read items and send clicks at other times.
    published_ = (*it)->items;
    ++revision_;
    if (bus_)
        g_dbus_connection_emit_signal(bus_, nullptr, kSniMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                      g_variant_new("(ui)", revision_, 0), nullptr);
    // After published_ and revision_ are set, so that a host told to update reads the new menu and
    // not the one before.
    answerMenuWaitersLocked(true);
    queueRegistrationLocked();
    // The menu asked for when the icon appeared is there to be read; no host opened it, so none
    // would close it, and the program's menu would wait until the program ends.
    if (std::exchange(primeOnly_, false) && !answer_) return 0;
    // Suppose the host sends "closed" and then a click on item 5. The first menu has already
    // returned 0, so menuEvent stored 5 and asked for the menu again; this second call returns 5
    // without waiting.
    if (answer_) {  // the host's click came before the menu
        const UINT id = *answer_;
        answer_.reset();
        return static_cast<int>(id);
    }
    tracking_ = true;
    // Cleared so that a dismissal meant for an earlier menu does not close this one at once.
    dismissed_ = false;
    while (!answer_.has_value() && !dismissed_ && !closing_) g.wait(changed_);
    // Read whatever ended the wait: a click that arrives after "closed" but before this thread
    // wakes is still returned.
    const UINT id = answer_.value_or(0);
    answer_.reset();
    tracking_ = false;
    // Wakes stop, which waits for tracking_ to become false before it ends the shell's thread.
    changed_.notify_all();
    return static_cast<int>(id);
}

// Asks the desktop portal directly, for at most one second and without starting a portal that is
// not running. No bus, no answer or a value other than 1 or 2 gives an empty result, so the caller
// has to choose a default.
std::optional<std::string> StatusNotifierTrayShell::desktopColourScheme() {
    if (!bus_) return std::nullopt;
    // org.freedesktop.appearance color-scheme: 0 no preference, 1 dark, 2 light.
    SniVariant reply(
        g_dbus_connection_call_sync(bus_, kSniPortalName, kSniPortalPath, "org.freedesktop.portal.Settings", "Read",
                                    g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr));
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    // Older portals wrap the value once more.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        // g_variant_get_variant returns a new reference, so the outer variant can be released
        // before the loop goes on with the inner one.
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    std::optional<std::string> scheme;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        const guint32 v = g_variant_get_uint32(value);
        if (v == 1) scheme = "dark";
        if (v == 2) scheme = "light";
    }
    if (value) g_variant_unref(value);
    return scheme;
}

// --- The host's side (the shell's thread) ---------------------------------------------------

void StatusNotifierTrayShell::queueRefreshLocked() {
    // One queued refresh is enough for any number of changes, since refreshSignals reads the state
    // as it is when it runs.
    if (refreshQueued_ || !context_) return;
    refreshQueued_ = true;
    // Called from the shell's own thread this would run refreshSignals immediately, while the
    // caller still holds lock_; it is therefore meant for changes coming from the program's
    // threads.
    g_main_context_invoke(context_, &StatusNotifierTrayShell::refreshCallback, this);
}

gboolean StatusNotifierTrayShell::refreshCallback(gpointer self) {
    static_cast<StatusNotifierTrayShell*>(self)->refreshSignals();
    return G_SOURCE_REMOVE;
}

// Without a naming function in the options the name is the icon's number, so icon 3 is looked for
// as "3". The empty name stands for no icon, and refreshSignals and iconPixmapLocked both test for
// it.
std::string StatusNotifierTrayShell::iconNameLocked() const {
    if (!icon_.present) return {};
    return options_.iconName ? options_.iconName(icon_.icon) : std::to_string(icon_.icon);
}

// Compares the present state with what the host was last told and sends a signal for each
// difference. The state is copied under lock_ and the signals are emitted after it is released;
// the shown* fields need no lock, as only this thread uses them.
void StatusNotifierTrayShell::refreshSignals() {
    std::string icon, tip, status;
    bool present = false;
    {
        bw::MutexLock g(lock_);
        // Cleared under the same lock as the reads, so a change made afterwards queues another
        // refresh and is not lost.
        refreshQueued_ = false;
        present = icon_.present;
        icon = iconNameLocked();
        tip = icon_.tip;
        status = present ? "Active" : "Passive";
    }
    if (!bus_) return;
    const auto emit = [&](const char* name, GVariant* parameters) {
        g_dbus_connection_emit_signal(bus_, nullptr, kSniItemPath, "org.kde.StatusNotifierItem", name, parameters,
                                      nullptr);
    };
    // Hosts read the properties again on these signals; an icon deleted and added at once sends
    // nothing.
    if (!icon.empty() && icon != shownIcon_) emit("NewIcon", nullptr);
    if (present && tip != shownTip_) {
        emit("NewToolTip", nullptr);
        emit("NewTitle", nullptr);
    }
    // shownStatus_ starts as "Passive", so the first icon sends "Active". If an icon is deleted
    // and added again before the refresh runs, the status is still "Active" and nothing is sent.
    if (status != shownStatus_) emit("NewStatus", g_variant_new("(s)", status.c_str()));
    // While the icon is absent the last name and tip are kept, so bringing the same icon back
    // sends only the status.
    if (!icon.empty()) shownIcon_ = icon;
    if (present) shownTip_ = tip;
    shownStatus_ = status;
}

// Serves both exported objects, with the interface name choosing the handler. Whoever receives the
// invocation has to answer it exactly once, as the answer also releases it.
void StatusNotifierTrayShell::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interfaceName,
                                           const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                           gpointer self) {
    auto* shell = static_cast<StatusNotifierTrayShell*>(self);
    if (std::string(interfaceName) == "com.canonical.dbusmenu")
        shell->menuMethod(method, parameters, invocation);
    else
        shell->itemMethod(method, parameters, invocation);
}

GVariant* StatusNotifierTrayShell::onGetProperty(GDBusConnection*, const gchar*, const gchar*,
                                                 const gchar* interfaceName, const gchar* property, GError**,
                                                 gpointer self) {
    // GDBus asks only for properties named in the introspection data, and it takes over the
    // floating variant returned here. The menu's values are constants, so that branch needs no
    // lock.
    auto* shell = static_cast<StatusNotifierTrayShell*>(self);
    const std::string name = property;
    if (std::string(interfaceName) == "com.canonical.dbusmenu") {
        if (name == "Version") return g_variant_new_uint32(3);
        if (name == "TextDirection") return g_variant_new_string("ltr");
        if (name == "Status") return g_variant_new_string("normal");
        return g_variant_new_strv(nullptr, 0);  // IconThemePath
    }
    return shell->itemProperty(name);
}

// Each property but ToolTip has a line of its own; ToolTip is what remains at the end. A property
// added to the introspection data needs a line before that, or hosts would receive a tooltip of
// the wrong type.
GVariant* StatusNotifierTrayShell::itemProperty(const std::string& property) {
    bw::MutexLock g(lock_);
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(options_.id.c_str());
    if (property == "Title") return g_variant_new_string(options_.title.c_str());
    if (property == "Status") return g_variant_new_string(icon_.present ? "Active" : "Passive");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconThemePath") return g_variant_new_string(options_.iconThemePath.c_str());
    if (property == "IconName") return g_variant_new_string(iconNameLocked().c_str());
    if (property == "IconPixmap") return iconPixmapLocked();
    if (property == "OverlayIconName" || property == "AttentionIconName") return g_variant_new_string("");
    // False tells the host that a plain click is an activation and should arrive as Activate; the
    // menu is offered through the Menu property.
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(kSniMenuPath);
    // ToolTip: icon name, no pixmaps, the title, no description.
    const std::string tip = icon_.present ? icon_.tip : options_.title;
    return g_variant_new("(s@a(iiay)ss)", iconNameLocked().c_str(),
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), tip.c_str(), "");
}

// Gives the icon's pixels for hosts that cannot find it by name. No icon, or no readable file,
// gives an empty array of the right type.
GVariant* StatusNotifierTrayShell::iconPixmapLocked() {
    GVariantBuilder images;
    g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
    const std::string name = iconNameLocked();
    if (!name.empty()) {
        // Images are loaded once per name and kept as long as the shell. An empty result is kept
        // too, so a name without files is not searched for at every read; the search itself runs
        // with lock_ held.
        auto cached = pixmaps_.find(name);
        if (cached == pixmaps_.end()) {
            std::vector<std::filesystem::path> folders;
            // The folder from the options comes first, and loadIconImages takes the first readable
            // file of each size, so the program's own icons win over installed ones.
            if (!options_.iconThemePath.empty()) folders.emplace_back(options_.iconThemePath);
            for (auto& folder : iconThemeFolders()) folders.push_back(std::move(folder));
            cached = pixmaps_
                         .emplace(name, loadIconImages(name, {std::begin(kSniPixmapSizes), std::end(kSniPixmapSizes)},
                                                       folders))
                         .first;
        }
        for (const auto& image : cached->second) {
            // ARGB32 in network byte order.
            std::vector<guint8> bytes;
            bytes.reserve(image.argb.size() * 4);
            // The pixel 0x80FF0040 is written as 80 FF 00 40, alpha first. Shifting instead of
            // copying memory gives this order on little-endian machines as well.
            for (const std::uint32_t pixel : image.argb)
                for (const int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<guint8>(pixel >> shift));
            // g_variant_new_fixed_array copies the bytes, so the vector may go at the end of the
            // iteration.
            g_variant_builder_add(&images, "(ii@ay)", image.width, image.height,
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1));
        }
    }
    return g_variant_builder_end(&images);
}

// Turns the host's calls on the item into messages for the icon's window. Each method is answered,
// even when there is no icon or when nothing is done for it.
void StatusNotifierTrayShell::itemMethod(const std::string& method, GVariant* parameters,
                                         GDBusMethodInvocation* invocation) {
    if (method == "Activate") {
        gint32 x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        bw::MutexLock g(lock_);
        if (icon_.present) {
            // The position is packed as y in the high word and x in the low one: x 100 and y 200
            // give 0x00C80064. The casts to 16 bits keep a negative x from spilling into the half
            // that holds y.
            const WPARAM wParam =
                (static_cast<WPARAM>(static_cast<std::uint16_t>(y)) << 16) | static_cast<std::uint16_t>(x);
            // The low word is the event and the high word the icon's id, cut to 16 bits: id 1
            // gives 0x00010000 combined with NIN_SELECT.
            const LPARAM lParam =
                static_cast<LPARAM>((static_cast<std::uintptr_t>(icon_.id & 0xFFFF) << 16) | NIN_SELECT);
            postMessage(icon_.hwnd, icon_.callbackMessage, wParam, lParam);
        }
    } else if (method == "ContextMenu") {
        // A host that shows no exported menu itself: the program's menu is made and tracked.
        bw::MutexLock g(lock_);
        requestMenuLocked();
    }
    // SecondaryActivate and Scroll do nothing here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Answers the menu interface from published_. The data is gathered under lock_, which is released
// before the answer is sent; each branch returns after its one answer, except that AboutToShow may
// leave its invocation in menuWaiters_ to be answered later.
void StatusNotifierTrayShell::menuMethod(const std::string& method, GVariant* parameters,
                                         GDBusMethodInvocation* invocation) {
    bw::MutexLock g(lock_);
    if (method == "GetLayout") {
        gint32 parent = 0, depth = 0;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        g_variant_unref(names);
        // 0 is the root and exists even when the menu is empty. Other identifiers have to be
        // checked here, because layoutOf uses the item it looks up without testing it.
        if (parent != 0 && !publishedItem(parent)) {
            g.unlock();
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownItem",
                                                       "There is no such menu item");
            return;
        }
        // The menu has a single level, so any depth other than 0, including -1 for unlimited,
        // gives the same children.
        GVariant* layout = layoutOf(parent, depth != 0);
        const guint32 revision = revision_;
        g.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision, layout));
        return;
    }
    if (method == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        GVariantBuilder result;
        g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
        gsize count = 0;
        // Points into the memory of ids, so ids may be released only after the loop.
        const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        for (gsize i = 0; i < count; ++i) {
            if (list[i] == 0) {
                g_variant_builder_add(&result, "(i@a{sv})", 0, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
            } else if (auto item = publishedItem(list[i])) {
                g_variant_builder_add(&result, "(i@a{sv})", list[i], itemPropertiesOf(item->first, item->second));
            }
        }
        g_variant_unref(ids);
        g_variant_unref(names);
        g.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
        return;
    }
    if (method == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        auto item = publishedItem(id);
        GVariant* value = nullptr;
        if (item) {
            GVariant* all = itemPropertiesOf(item->first, item->second);
            // The dictionary arrives floating; sinking it makes the unref below free it. The value
            // found by the lookup has a reference of its own and outlives it.
            g_variant_ref_sink(all);
            value = g_variant_lookup_value(all, name, nullptr);
            g_variant_unref(all);
        }
        g.unlock();
        // Covers an unknown item, the root and a property the item does not have, such as
        // "toggle-state" on a separator.
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                       "There is no such property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
        return;
    }
    if (method == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        g_variant_get(parameters, "(i&svu)", &id, &event, &data, &timestamp);
        // event points into parameters, which stays alive until the invocation is answered, so it
        // must be used before the answer is sent.
        menuEvent(id, event);
        g_variant_unref(data);
        g.unlock();
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (method == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data, &timestamp)) menuEvent(id, event);
        // The loop form of the iterator releases each data value itself when it moves on, so only
        // the iterator is left to free. It would do so on an early exit only if the caller
        // unreferenced data, hence no break in the loop.
        g_variant_iter_free(events);
        g.unlock();
        // The list of identifiers with errors is empty in each case; events for unknown items are
        // simply ignored by menuEvent.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        return;
    }
    if (method == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        // The root's: the program builds its menu now, with what it shows at this moment; the
        // answer waits for it, so that the host reads the new one.
        if (id == 0 && requestMenuLocked()) {
            // The invocation is kept unanswered. It is finished by trackPopupMenu when the new
            // menu is published, by menuWaitExpired, or by tearDown.
            menuWaiters_.push_back(invocation);
            // Only the first waiter starts a timer. Calls that join it are answered together with
            // it, either by the new menu or when that timer runs out.
            if (menuWaiters_.size() == 1) {
                GSource* timeout = g_timeout_source_new(kSniMenuWaitMs);
                g_source_set_callback(timeout, &StatusNotifierTrayShell::menuWaitExpired, this, nullptr);
                g_source_attach(timeout, context_);
                g_source_unref(timeout);
            }
            return;
        }
        g.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return;
    }
    // AboutToShowGroup.
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    gsize count = 0;
    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    // The program is asked for a new menu, but unlike AboutToShow the answer does not wait for it;
    // the host learns of the menu from the LayoutUpdated signal.
    if (std::find(list, list + count, 0) != list + count) requestMenuLocked();
    g_variant_unref(ids);
    g.unlock();
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
}

gboolean StatusNotifierTrayShell::menuWaitExpired(gpointer self) {
    auto* shell = static_cast<StatusNotifierTrayShell*>(self);
    bw::MutexLock g(shell->lock_);
    // Says that no update is needed, so the host opens the menu published last. If the waiters
    // were already answered, the list is empty and nothing is sent.
    shell->answerMenuWaitersLocked(false);
    return G_SOURCE_REMOVE;
}

// Finishing an invocation gives up its reference, so the list has to be cleared in the same locked
// section; otherwise a later call would answer the same pointers again.
void StatusNotifierTrayShell::answerMenuWaitersLocked(bool needUpdate) {
    for (auto* invocation : menuWaiters_)
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", needUpdate ? TRUE : FALSE));
    menuWaiters_.clear();
}

// True means that a menu is on its way, posted now or waiting for the program to destroy its
// present one. AboutToShow relies on this when it holds back its answer.
bool StatusNotifierTrayShell::requestMenuLocked() {
    if (!icon_.present) return false;
    // A host wants this menu, so the next trackPopupMenu must wait for a choice even if the first
    // menu, meant only for reading, has not come yet.
    primeOnly_ = false;
    // The menu that is open goes; the new one shows the state of now. It is asked for once the
    // program has let the old one go: a request while one is open would be refused.
    if (tracking_) {
        dismissed_ = true;
        changed_.notify_all();
    }
    if (!menus_.empty()) {
        // destroyMenu posts the request when the last menu is gone. Further requests until then
        // only set the flag again, so they end in a single message.
        menuRequested_ = true;
        return true;
    }
    return postMenuRequestLocked();
}

// Does nothing when no menu is tracked. The waiting thread wakes only after the caller releases
// lock_, and trackPopupMenu then returns 0 unless a choice was stored.
void StatusNotifierTrayShell::dismissLocked() {
    if (!tracking_) return;
    dismissed_ = true;
    changed_.notify_all();
}

bool StatusNotifierTrayShell::postMenuRequestLocked() {
    // Cleared even if posting fails or the icon has gone, so that destroying another menu does not
    // repeat an old request.
    menuRequested_ = false;
    if (!icon_.present) return false;
    // Packed like the message for Activate, with WM_CONTEXTMENU as the event in the low word; the
    // position in wParam is left at 0.
    const LPARAM lParam = static_cast<LPARAM>((static_cast<std::uintptr_t>(icon_.id & 0xFFFF) << 16) | WM_CONTEXTMENU);
    return postMessage(icon_.hwnd, icon_.callbackMessage, 0, lParam);
}

// Handles what the host reports about the menu. "closed" counts only for the root, "clicked" only
// for an item that can be chosen, and other events are ignored.
void StatusNotifierTrayShell::menuEvent(int dbusId, const std::string& event) {
    if (event == "closed" && dbusId == 0) {
        if (tracking_) {
            dismissed_ = true;
            changed_.notify_all();
        }
        return;
    }
    if (event != "clicked") return;
    auto item = publishedItem(dbusId);
    // A click on an entry that is no longer published is dropped, since its identifier cannot be
    // matched to an item of the present menu.
    if (!item || item->first.separator) return;
    // Stored before tracking_ is looked at, because both paths need it: a waiting trackPopupMenu
    // returns it now, and otherwise the next one does. If no further menu can be requested it is
    // cleared again, or it would be returned for an unrelated menu later.
    answer_ = item->first.id;
    if (tracking_) {
        changed_.notify_all();
        return;
    }
    // The host closed the menu before it reported the click: the program's menu runs again and
    // returns this item at once.
    if (!requestMenuLocked()) answer_.reset();
}

std::optional<std::pair<MenuItemRecord, int>> StatusNotifierTrayShell::publishedItem(int dbusId) {
    for (std::size_t i = 0; i < published_.size(); ++i) {
        const auto& item = published_[i];
        // Separators get an identifier from their position: one at index 2 is 100002. layoutOf
        // uses the same formula, and the two must agree or hosts would ask for identifiers that
        // cannot be found here.
        const int id = item.separator ? kSniSeparatorBase + static_cast<int>(i) : static_cast<int>(item.id);
        // 0 is refused because it names the root on the bus; an item whose own id is 0 can be
        // listed but not looked up or clicked. With duplicate ids the first one is found.
        if (id == dbusId && dbusId != 0) return std::make_pair(item, id);
    }
    return std::nullopt;
}

// Builds the full property set, whatever names the host asked for. A separator carries only its
// type; other items are reported as enabled and visible, and those that can be checked add a
// toggle state of 1 or 0.
GVariant* StatusNotifierTrayShell::itemPropertiesOf(const MenuItemRecord& item, int) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (item.separator) {
        g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(sniMenuLabel(item.text).c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        if (item.checkable) {
            g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
            g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
        }
    }
    return g_variant_builder_end(&props);
}

// Builds the node (id, properties, children) that GetLayout returns, as a floating variant. Only
// the root has children; for another id the caller must already have made sure that the item is
// published.
GVariant* StatusNotifierTrayShell::layoutOf(int id, bool withChildren) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && withChildren) {
        for (std::size_t i = 0; i < published_.size(); ++i) {
            const auto& item = published_[i];
            const int itemId = item.separator ? kSniSeparatorBase + static_cast<int>(i) : static_cast<int>(item.id);
            // An empty builder gives each item its empty list of children. g_variant_new uses the
            // builder up, so a new one is made in each round.
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
            g_variant_builder_add(&children, "v",
                                  g_variant_new("(i@a{sv}av)", itemId, itemPropertiesOf(item, itemId), &none));
        }
    }
    GVariant* props;
    if (id == 0) {
        GVariantBuilder root;
        g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
        props = g_variant_builder_end(&root);
    } else {
        auto item = publishedItem(id);
        props = itemPropertiesOf(item->first, id);
    }
    return g_variant_new("(i@a{sv}av)", id, props, &children);
}

// Called when the watcher's bus name changes hands. An empty new owner means that the watcher has
// left; otherwise a new one has come that does not know the item yet.
void StatusNotifierTrayShell::onWatcherOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                    const gchar*, GVariant* parameters, gpointer self) {
    const gchar* name = nullptr;
    const gchar* oldOwner = nullptr;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    auto* shell = static_cast<StatusNotifierTrayShell*>(self);
    if (!newOwner || !*newOwner) {
        // The panel has gone, and the menu it showed with it.
        bw::MutexLock g(shell->lock_);
        shell->dismissLocked();
        return;
    }
    {
        // Before the first registration the new watcher gets that one.
        bw::MutexLock g(shell->lock_);
        // registered_ is set once the first registration is queued, so a watcher that comes
        // earlier does not receive an item that still lacks its icon or menu.
        if (!shell->registered_) return;
    }
    shell->registerWithWatcher();
}

void StatusNotifierTrayShell::onPortalSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                     const gchar*, GVariant* parameters, gpointer self) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    // The new value is not used: the signal only prompts the program to ask again, and
    // desktopColourScheme then fetches the value from the portal.
    if (value) g_variant_unref(value);
    // The subscription already filters on the namespace through its first argument, so only the
    // key is left to compare.
    if (std::string(key) != "color-scheme") return;
    auto* shell = static_cast<StatusNotifierTrayShell*>(self);
    bw::MutexLock g(shell->lock_);
    // The program reads the theme again, as on Windows' colour-mode change.
    if (shell->icon_.present) postTraySettingChange(shell->icon_.hwnd, "ImmersiveColorSet");
}

std::shared_ptr<TrayShell> openStatusNotifierTrayShell(const StatusNotifierOptions& options, std::string* whyNot,
                                                       std::string* notShownYet) {
    // An address in the options takes precedence over the environment.
    std::string address = options.busAddress;
    if (address.empty()) {
        auto found = sniSessionBusAddress();
        if (!found) {
            if (whyNot) *whyNot = "there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
            return nullptr;
        }
        address = *found;
    }
    auto shell = std::make_shared<StatusNotifierTrayShell>(options);
    // On failure start has already joined its thread and filled whyNot, and the shell is destroyed
    // on return.
    if (!shell->start(address, whyNot)) return nullptr;
    // Not a failure: the shell works, and the text only tells why the icon may not be visible yet.
    // It is empty when nothing stands in the way.
    if (notShownYet) *notShownYet = shell->notShownYet();
    return shell;
}

}  // namespace bw::platform
