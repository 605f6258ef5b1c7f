/*
 * Gives tests a private D-Bus daemon and a host on it that plays both the StatusNotifierWatcher
 * and the settings portal. The host's thread runs a GLib main loop that answers incoming calls and
 * counts the item's signals, while the test's thread makes blocking calls to the item over the
 * same connection. Registrations, signal counts and the colour scheme are shared under one lock.
 * The bus must be up before a host is given its address, and a call to the item needs a
 * registration first.
 */
#include "support/SessionBus.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "support/TestSupport.h"

extern char** environ;

namespace bw::test {

namespace {

constexpr int kSessionBusCallMs = 30000;

// The constructor picks the interfaces by position, the watcher as 0 and the portal as 1, so their
// order matters. GDBus checks incoming arguments against these signatures, which is why method()
// unpacks them without testing their types.
constexpr const char* kSessionBusWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)XML";

// Turns each direct child of the root into one line; deeper levels are not visited. A "Mute" item
// with id 8 gives "Mute|8", or "Mute|8|checked" when it is a checkmark in state 1. A separator
// gives "-".
std::vector<SniMenuLine> sessionBusMenuLines(GVariant* layout) {
    // (ia{sv}av): the root; its children are the items.
    std::vector<SniMenuLine> lines;
    GVariant* children = g_variant_get_child_value(layout, 2);
    const gsize n = g_variant_n_children(children);
    for (gsize i = 0; i < n; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child sits in a variant of its own and has to be unwrapped before its fields can be
        // read.
        GVariant* item = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(item, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(item, 1);
        const gchar* type = nullptr;
        const gchar* label = nullptr;
        const gchar* toggleType = nullptr;
        gint32 toggle = 0;
        // "&s" borrows the string from `props`, so the line has to be built before `props` is
        // released. A missing key leaves the default: no type means an ordinary item, and no label
        // gives a line such as "|5".
        g_variant_lookup(props, "type", "&s", &type);
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "toggle-type", "&s", &toggleType);
        g_variant_lookup(props, "toggle-state", "i", &toggle);
        // Other toggle types get no suffix. For a checkmark, every state but 1 reads as unchecked.
        const bool checkmark = toggleType && std::strcmp(toggleType, "checkmark") == 0;
        if (type && std::strcmp(type, "separator") == 0)
            lines.emplace_back("-");
        else
            lines.push_back(std::string(label ? label : "") + "|" + std::to_string(id) +
                            (checkmark ? (toggle == 1 ? "|checked" : "|unchecked") : ""));
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    return lines;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
    const auto dir = makeTempDir("bus");
    const auto socket = dir / "bus";
    const auto config = dir / "session.conf";
    // Nothing is started on demand: only what the test runs is on this bus.
    writeFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:path=" +
                  socket.string() +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n");
    // The daemon's standard output goes into this pipe, which serves both to learn the address and
    // to wait for the start.
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    const std::string configArg = "--config-file=" + config.string();
    // The array points into `configArg`, which must live until the spawn call has returned. The
    // null pointer ends the list.
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>(configArg.c_str()),
                            const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
    const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // posix_spawnp returns its error code directly, so errno is not consulted.
    if (rc != 0) {
        ::close(ready[0]);
        throw std::runtime_error("dbus-daemon cannot be started (the dbus package)");
    }
    // Its address line says that it listens.
    std::string line;
    // Reads byte by byte up to the newline. The parent has closed its own write end by now, so a
    // daemon that exits early ends the loop with end-of-file instead of leaving the read blocked.
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(ready[0]);
    if (line.empty()) throw std::runtime_error("dbus-daemon did not come up");
    address_ = line;
}

PrivateSessionBus::~PrivateSessionBus() {
    // kill() takes 0 or a negative number as a process group, so such a value must not reach it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so the daemon has really ended when the destructor returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

// The GLib fields are set by the host's thread before it reports its start and are left alone
// until the loop ends, so the test's thread reads them without the lock. The containers and the
// colour scheme after the mutex change while the host runs and need it.
struct SniTestHost::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* info = nullptr;
    // GLib's ids are non-zero on success, so 0 in these three fields means that there is nothing
    // to undo.
    guint registration = 0;
    guint portalRegistration = 0;
    guint signals = 0;
    std::thread thread;

    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> items;  // bus names, in the order registered
    std::vector<SniRegistration> registrations;
    std::map<std::string, int> signalCounts;
    std::optional<unsigned> colourScheme;  // served once set

    // Serves both registered objects, so it goes by the method's name alone. It runs on the host's
    // thread, and each path must answer the invocation exactly once.
    static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (std::strcmp(name, "Read") == 0) {
            const gchar* ns = nullptr;
            const gchar* key = nullptr;
            g_variant_get(parameters, "(&s&s)", &ns, &key);
            std::optional<unsigned> scheme;
            {
                // Copies the value out so that the lock is not held while the reply is made.
                std::lock_guard g(impl->lock);
                scheme = impl->colourScheme;
            }
            // Until a scheme is set, even the right key is answered as not found.
            if (!scheme || std::strcmp(ns, "org.freedesktop.appearance") != 0 ||
                std::strcmp(key, "color-scheme") != 0) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                           "Requested setting not found");
                return;
            }
            // As the portal's first version answers: the value in one more variant.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(*scheme))));
            return;
        }
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        if (std::strcmp(name, "RegisterStatusNotifierItem") == 0) {
            // An item may name its bus name or only its path; the sender is the name then.
            const std::string item = service[0] == '/' ? std::string(sender) : std::string(service);
            // What a host reading the item at once sees, read before the reply.
            SniRegistration seen = impl->readAtRegistration(item);
            {
                // Both lists grow under one lock, so whoever sees the item also finds its
                // registration record.
                std::lock_guard g(impl->lock);
                impl->items.push_back(item);
                impl->registrations.push_back(std::move(seen));
            }
            impl->changed.notify_all();
        }
        // A null value sends an empty reply. RegisterStatusNotifierHost comes straight here, with
        // nothing recorded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // Returns a new value that GDBus takes over. The two fixed properties need no lock; the list
    // of items does.
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        std::lock_guard g(impl->lock);
        GVariantBuilder names;
        // The explicit type lets an empty list still be a valid array of strings.
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        for (const auto& item : impl->items) g_variant_builder_add(&names, "s", item.c_str());
        return g_variant_builder_end(&names);
    }
    static void itemSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
                           gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        {
            std::lock_guard g(impl->lock);
            ++impl->signalCounts[name];
        }
        impl->changed.notify_all();
    }

    // The first registered item is the default target of call(). The caller must not hold the
    // lock, which is not recursive.
    std::string item() const {
        std::lock_guard g(lock);
        if (items.empty()) throw std::runtime_error("no item is registered");
        return items.front();
    }
    // Reads the icon name, the pixmaps and then the menu. The first failure ends the reading: the
    // fields filled so far stay and `error` says why. Catching here also keeps exceptions from
    // passing through GLib's C frames, as this runs inside a D-Bus callback.
    SniRegistration readAtRegistration(const std::string& name) {
        SniRegistration seen;
        seen.item = name;
        try {
            GVariant* icon = itemProperty("IconName", name);
            seen.iconName = g_variant_get_string(icon, nullptr);
            g_variant_unref(icon);
            std::tie(seen.pixmapSizes, seen.pixmapsComplete) = pixmaps(name);
            GVariant* menu = itemProperty("Menu", name);
            const std::string path = g_variant_get_string(menu, nullptr);
            g_variant_unref(menu);
            // Both path and name are passed on because the item is not in `items` yet, so the
            // defaults could not find it.
            seen.menu = layout(path, name).second;
        } catch (const std::exception& e) {
            seen.error = e.what();
        }
        return seen;
    }
    // Returns the size of each image and whether the set is complete: at least one image, each
    // with exactly four bytes per pixel and at least one pixel that is not fully transparent. A
    // 22x22 image must therefore hold 1936 bytes.
    std::pair<std::vector<std::pair<int, int>>, bool> pixmaps(const std::string& name) {
        GVariant* value = itemProperty("IconPixmap", name);
        std::vector<std::pair<int, int>> sizes;
        bool complete = true;
        const gsize n = g_variant_n_children(value);
        for (gsize i = 0; i < n; ++i) {
            GVariant* image = g_variant_get_child_value(value, i);
            gint32 width = 0, height = 0;
            g_variant_get_child(image, 0, "i", &width);
            g_variant_get_child(image, 1, "i", &height);
            GVariant* bytes = g_variant_get_child_value(image, 2);
            gsize size = 0;
            // The data belongs to `bytes`, which is released only after the scan.
            const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
            bool anyOpaque = false;
            for (gsize at = 0; at < size; at += 4) anyOpaque = anyOpaque || data[at] != 0;  // alpha first
            complete = complete && size == static_cast<gsize>(width) * static_cast<gsize>(height) * 4 && anyOpaque;
            sizes.emplace_back(width, height);
            g_variant_unref(bytes);
            g_variant_unref(image);
        }
        g_variant_unref(value);
        // An empty array would pass the loop with `complete` still true, hence the count.
        return {sizes, complete && n > 0};
    }
    // Makes a blocking call and returns the reply, which the caller must release. An empty `to`
    // means the first registered item. Floating `parameters` are consumed by the call. A reply
    // that does not match `replyType` fails like an error from the other side and throws; a null
    // `replyType` accepts any reply.
    GVariant* call(const std::string& path, const char* interface, const char* name, GVariant* parameters,
                   const char* replyType, const std::string& to = {}) {
        GError* error = nullptr;
        const std::string destination = to.empty() ? item() : to;
        GVariant* reply = g_dbus_connection_call_sync(bus, destination.c_str(), path.c_str(), interface, name,
                                                      parameters, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kSessionBusCallMs, nullptr, &error);
        if (!reply) {
            // The message is copied before the error that owns it is freed.
            const std::string text = error ? error->message : "no reply";
            if (error) g_error_free(error);
            throw std::runtime_error(std::string(name) + " failed: " + text);
        }
        return reply;
    }
    // Returns the value already taken out of its variant, with a reference of its own, so it
    // outlives the reply and the caller must release it. The item is expected at this fixed object
    // path, whatever it named when registering.
    GVariant* itemProperty(const std::string& name, const std::string& to = {}) {
        GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)", to);
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }
    std::string menuPath() {
        GVariant* value = itemProperty("Menu");
        std::string path = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        return path;
    }
    // The menu's layout and its revision.
    std::pair<guint32, std::vector<SniMenuLine>> layout(const std::string& path = {}, const std::string& to = {}) {
        // An empty path is looked up on the first registered item, so a caller that names another
        // item in `to` should give the path as well.
        GVariant* reply = call(path.empty() ? menuPath() : path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", to);
        guint32 revision = 0;
        g_variant_get_child(reply, 0, "u", &revision);
        GVariant* root = g_variant_get_child_value(reply, 1);
        auto lines = sessionBusMenuLines(root);
        g_variant_unref(root);
        g_variant_unref(reply);
        return {revision, std::move(lines)};
    }
    void event(int id, const char* name) {
        // The data and the timestamp are fillers that the signature requires; the id and the event
        // name carry the meaning.
        GVariant* reply = call(menuPath(), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u), nullptr);
        g_variant_unref(reply);
    }
};

// Starts the host's thread and waits for its report: an empty string means that it is serving, any
// other text is the reason it could not start.
SniTestHost::SniTestHost(const std::string& busAddress) : impl_(std::make_unique<Impl>()) {
    std::promise<std::string> started;
    auto result = started.get_future();
    impl_->thread = std::thread([this, busAddress, &started] {
        Impl& d = *impl_;
        d.context = g_main_context_new();
        // GDBus delivers callbacks to the context that is the thread's default at registration.
        // Without this push they would go to the global context, which this thread does not run.
        g_main_context_push_thread_default(d.context);
        d.loop = g_main_loop_new(d.context, FALSE);
        GError* error = nullptr;
        d.bus = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        std::string why;
        if (!d.bus) {
            why = error ? error->message : "cannot connect";
        } else {
            // Keeps the test program alive when the bus goes away before the host.
            g_dbus_connection_set_exit_on_close(d.bus, FALSE);
            d.info = g_dbus_node_info_new_for_xml(kSessionBusWatcherXml, nullptr);
            static const GDBusInterfaceVTable vtable{&Impl::method, &Impl::property, nullptr, {}};
            // The objects and the subscription are in place before the name is requested, so an
            // item that reacts to the name's appearance finds them there.
            d.registration = g_dbus_connection_register_object(d.bus, "/StatusNotifierWatcher", d.info->interfaces[0],
                                                               &vtable, &d, nullptr, nullptr);
            d.portalRegistration = g_dbus_connection_register_object(
                d.bus, "/org/freedesktop/portal/desktop", d.info->interfaces[1], &vtable, &d, nullptr, nullptr);
            // The null sender and null signal name match every signal of the item interface at
            // that path, from any item.
            d.signals = g_dbus_connection_signal_subscribe(d.bus, nullptr, "org.kde.StatusNotifierItem", nullptr,
                                                           "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           &Impl::itemSignal, &d, nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                d.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, kSessionBusCallMs, nullptr, nullptr);
            // Stays 0 when the call itself fails, so that case is reported in the same way as a
            // refused name.
            guint32 code = 0;
            if (owned) {
                g_variant_get(owned, "(u)", &code);
                g_variant_unref(owned);
            }
            if (code != 1) why = "the watcher's name cannot be owned";
        }
        if (error) g_error_free(error);
        const bool ok = why.empty();
        // Reported before the loop runs, because running blocks. Calls that arrive in between wait
        // in the context until the loop takes them.
        started.set_value(why);
        if (ok) g_main_loop_run(d.loop);
        // Reached after a normal run and after a failed start alike, so each step tests what was
        // really set up. Handlers are removed before the connection closes.
        if (d.bus) {
            if (d.signals) g_dbus_connection_signal_unsubscribe(d.bus, d.signals);
            if (d.registration) g_dbus_connection_unregister_object(d.bus, d.registration);
            if (d.portalRegistration) g_dbus_connection_unregister_object(d.bus, d.portalRegistration);
            g_dbus_connection_close_sync(d.bus, nullptr, nullptr);
            g_object_unref(d.bus);
        }
        if (d.info) g_dbus_node_info_unref(d.info);
        // Lets sources that are still queued finish while the context exists.
        while (g_main_context_iteration(d.context, FALSE)) {}
        g_main_loop_unref(d.loop);
        g_main_context_pop_thread_default(d.context);
        g_main_context_unref(d.context);
    });
    const std::string why = result.get();
    if (!why.empty()) {
        // The destructor does not run for a constructor that throws, and destroying a thread that
        // was not joined would end the program.
        impl_->thread.join();
        throw std::runtime_error("the test's StatusNotifierWatcher cannot start: " + why);
    }
}

SniTestHost::~SniTestHost() {
    // The quit is queued on the host's own context, so it takes effect even when the loop has not
    // begun to run yet; a direct quit at that moment would be lost.
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
}

std::optional<std::string> SniTestHost::waitForItem(std::chrono::milliseconds timeout) {
    std::unique_lock g(impl_->lock);
    // The condition is tested first, so an item registered before this call is returned at once.
    if (!impl_->changed.wait_for(g, timeout, [&] { return !impl_->items.empty(); })) return std::nullopt;
    return impl_->items.front();
}

std::vector<std::string> SniTestHost::registeredItems() const {
    std::lock_guard g(impl_->lock);
    return impl_->items;
}

std::string SniTestHost::itemText(const std::string& property) {
    GVariant* value = impl_->itemProperty(property);
    // Copies the text before its owner is released. The property has to be of a string-like type.
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

std::string SniTestHost::toolTipTitle() {
    GVariant* value = impl_->itemProperty("ToolTip");
    const gchar* title = nullptr;
    // The title is the third field of the tooltip structure, after the icon name and the pixmaps.
    g_variant_get_child(value, 2, "&s", &title);
    std::string text = title ? title : "";
    g_variant_unref(value);
    return text;
}

std::vector<SniRegistration> SniTestHost::registrations() const {
    std::lock_guard g(impl_->lock);
    return impl_->registrations;
}

std::vector<std::pair<int, int>> SniTestHost::iconPixmapSizes() { return impl_->pixmaps(impl_->item()).first; }

int SniTestHost::signalCount(const std::string& name) const {
    std::lock_guard g(impl_->lock);
    // Uses find so that asking for a signal not seen yet gives 0 without adding an entry.
    auto it = impl_->signalCounts.find(name);
    return it == impl_->signalCounts.end() ? 0 : it->second;
}

bool SniTestHost::waitForItemText(const std::string& property, const std::string& value,
                                  std::chrono::milliseconds timeout) {
    // Each check reads the property afresh over the bus, so an item must already be registered.
    return waitFor([&] { return itemText(property) == value; }, timeout);
}

// Stores the value before announcing it, so a client that reads again on the signal gets the new
// one. For scheme 1 the signal carries the number in one variant, while Read answers with two
// around it.
void SniTestHost::setColourScheme(unsigned scheme) {
    {
        std::lock_guard g(impl_->lock);
        // The portal's name is requested at the first call only; until then, clients do not find
        // this host under that name.
        if (!impl_->colourScheme) {
            GVariant* owned = g_dbus_connection_call_sync(
                impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, kSessionBusCallMs, nullptr, nullptr);
            if (owned) g_variant_unref(owned);
        }
        impl_->colourScheme = scheme;
    }
    g_dbus_connection_emit_signal(
        impl_->bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)), nullptr);
}

void SniTestHost::activate(int x, int y) {
    g_variant_unref(impl_->call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                g_variant_new("(ii)", x, y), nullptr));
}

std::vector<SniMenuLine> SniTestHost::openMenu(std::chrono::milliseconds timeout) {
    // Taken before AboutToShow, so a menu rebuilt during that call already counts as new.
    const guint32 before = impl_->layout().first;
    GVariant* reply =
        impl_->call(impl_->menuPath(), "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0), "(b)");
    g_variant_unref(reply);
    // The item answers AboutToShow once the program has made its menu, or after a short wait with
    // the menu as it stood: a program slower than that publishes the new one later.
    std::vector<SniMenuLine> lines;
    waitFor(
        [&] {
            auto [revision, now] = impl_->layout();
            // Kept at every check, so a time-out returns the latest menu seen. With revision 4
            // before, the wait ends at the first layout whose revision is not 4; an item that
            // leaves its revision alone uses up the whole time-out.
            lines = std::move(now);
            return revision != before;
        },
        timeout);
    return lines;
}

// Reads the menu as currently published, without announcing that it is about to open.
std::vector<SniMenuLine> SniTestHost::menuLayout() { return impl_->layout().second; }

// `id` is the number after the label in a menu line, such as 8 in "Mute|8".
void SniTestHost::clickMenuItem(int id) { impl_->event(id, "clicked"); }

// The event goes to id 0, the root, since it concerns the menu as a whole.
void SniTestHost::closeMenu() { impl_->event(0, "closed"); }

}  // namespace bw::test
