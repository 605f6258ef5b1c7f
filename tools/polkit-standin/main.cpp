// bm-polkit-standin: polkit's authority as a test wants it, on the bus it is given. It owns
// "org.freedesktop.PolicyKit1" and answers CheckAuthorization of /org/freedesktop/PolicyKit1/Authority:
// authorized for the uids given with --allow, not authorized for every other, or an error with
// --fail. Each question is appended to the log as one line:
//   <action id> <subject kind> pid=<pid> start=<start time> uid=<uid> flags=<flags>
// The ready file is written once the name is owned. Ends on SIGTERM or SIGINT.
//
//   bm-polkit-standin --bus ADDRESS --log FILE --ready FILE [--allow UID]... [--fail]
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cli/ToolUsage.h"

namespace {

// Also printed after the two usage errors main can report, an unknown option and a missing
// required one, so a change to the option loop in main belongs here too.
constexpr const char* kStandinUsage =
    "Usage: bm-polkit-standin --bus ADDRESS --log FILE --ready FILE [--allow UID]... [--fail]\n"
    "Owns org.freedesktop.PolicyKit1 on the bus at ADDRESS and answers CheckAuthorization: authorized\n"
    "for the uids given with --allow, not authorized for every other, an error for all with --fail.\n"
    "Each question is appended to FILE; the ready file is written once the name is owned. Ends on\n"
    "SIGTERM or SIGINT.\n";

// GDBus checks incoming arguments against this description before it calls standinCall. The input
// types must therefore stay in step with the format string of g_variant_get there, and the output
// type with the tuple the reply is built from.
const char* const kStandinIntrospection = R"xml(<node>
  <interface name="org.freedesktop.PolicyKit1.Authority">
    <method name="CheckAuthorization">
      <arg type="(sa{sv})" name="subject" direction="in"/>
      <arg type="s" name="action_id" direction="in"/>
      <arg type="a{ss}" name="details" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="s" name="cancellation_id" direction="in"/>
      <arg type="(bba{ss})" name="result" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Filled by main before the loop runs and only read afterwards by the D-Bus callbacks.
struct StandinOptions {
    std::string bus;
    std::string log;
    std::string ready;
    // Kept as long long to match what standinNumber returns, so that a uid from the call is
    // compared without narrowing.
    std::set<long long> allowed;
    bool fail = false;
};

// Global because the callbacks are registered with null user data and have no other way to reach
// the options or the loop.
StandinOptions g_options;
GMainLoop* g_loop = nullptr;

// Reads one integer from the subject's details whatever its width, since pid, uid and start-time
// need not share a type. A missing key, or a value of another type, gives -1, which then shows in
// the log as for example "start=-1".
long long standinNumber(GVariant* details, const char* key) {
    GVariant* value = g_variant_lookup_value(details, key, nullptr);
    if (!value) return -1;
    long long n = -1;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) n = g_variant_get_uint32(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) n = g_variant_get_int32(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) n = static_cast<long long>(g_variant_get_uint64(value));
    // The lookup returned a reference of its own, so it is released on the path that found a
    // value.
    g_variant_unref(value);
    return n;
}

// Handles one call in a fixed order: unpack, log, then answer. A call that --fail turns into an
// error is therefore logged like the others.
void standinCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "CheckAuthorization") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    const gchar* kind = nullptr;
    GVariant* details = nullptr;
    const gchar* action = nullptr;
    GVariant* extra = nullptr;
    guint32 flags = 0;
    const gchar* cancellation = nullptr;
    // "&s" lends pointers into parameters, which must not be freed, while "@" hands out new
    // references, which are released below. The action and kind strings stay valid as long as
    // parameters does.
    g_variant_get(parameters, "((&s@a{sv})&s@a{ss}u&s)", &kind, &details, &action, &extra, &flags, &cancellation);
    const long long uid = standinNumber(details, "uid");
    std::ostringstream line;
    line << action << " " << kind << " pid=" << standinNumber(details, "pid")
         << " start=" << standinNumber(details, "start-time") << " uid=" << uid << " flags=" << flags << "\n";
    g_variant_unref(details);
    g_variant_unref(extra);
    // The temporary stream is closed at the end of this statement, so the line is written out
    // before the reply leaves and a caller that has its answer can already read it.
    std::ofstream(g_options.log, std::ios::app) << line.str();
    // Tested before the allowed uids, so --fail wins over --allow.
    if (g_options.fail) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Failed",
                                                   "The stand-in authority fails as it was told");
        return;
    }
    const gboolean authorized = g_options.allowed.count(uid) ? TRUE : FALSE;
    // g_variant_new consumes the builder through "a{ss}", so it needs no clearing of its own. The
    // outer parentheses are the tuple of output arguments, the inner ones the single result. With
    // --allow 1000, uid 1000 gets (true, false, {}) and uid 1001 gets (false, false, {}).
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE("a{ss}"));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("((bba{ss}))", authorized, FALSE, &empty));
}

// The two null handlers are those for reading and writing properties; the interface above declares
// none.
const GDBusInterfaceVTable kStandinVTable = {standinCall, nullptr, nullptr, {nullptr}};

// Runs from the main loop, after main has registered the object, so whoever waits for the ready
// file can call the authority at once.
void standinNameAcquired(GDBusConnection*, const gchar*, gpointer) { std::ofstream(g_options.ready) << "ready\n"; }

void standinNameLost(GDBusConnection*, const gchar* name, gpointer) {
    std::fprintf(stderr, "bm-polkit-standin: the name %s cannot be owned\n", name);
    g_main_loop_quit(g_loop);
}

// GLib runs this from the main loop and not inside the signal handler, which is why it may call
// g_main_loop_quit. Returning G_SOURCE_REMOVE makes it fire once per signal source.
gboolean standinQuit(gpointer) {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kStandinUsage);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances i past the value. At the end of the command line it gives an empty string,
        // which the check after the loop reports for --bus, --log and --ready.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--bus")
            g_options.bus = next();
        else if (arg == "--log")
            g_options.log = next();
        else if (arg == "--ready")
            g_options.ready = next();
        else if (arg == "--allow")
            g_options.allowed.insert(std::atoll(next().c_str()));
        else if (arg == "--fail")
            g_options.fail = true;
        else
            return bw::tools::toolUnknownOption("bm-polkit-standin", arg, kStandinUsage);
    }
    if (g_options.bus.empty() || g_options.log.empty() || g_options.ready.empty())
        return bw::tools::toolUsageError("bm-polkit-standin", "--bus, --log and --ready are required", kStandinUsage);
    GError* error = nullptr;
    // The message bus flag makes GDBus send the Hello call that gives the connection its unique
    // name; without it the bus would not let it own a name.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        g_options.bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "bm-polkit-standin: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kStandinIntrospection, &error);
    if (!node) {
        std::fprintf(stderr, "bm-polkit-standin: %s\n", error->message);
        return 1;
    }
    // Registered before the name is requested: a client that sees the name owned must find the
    // object there.
    if (!g_dbus_connection_register_object(bus, "/org/freedesktop/PolicyKit1/Authority", node->interfaces[0],
                                           &kStandinVTable, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "bm-polkit-standin: %s\n", error->message);
        return 1;
    }
    // Created before the name and the signals are set up, as their callbacks quit it.
    g_loop = g_main_loop_new(nullptr, FALSE);
    const guint owner = g_bus_own_name_on_connection(bus, "org.freedesktop.PolicyKit1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                     standinNameAcquired, standinNameLost, nullptr, nullptr);
    g_unix_signal_add(SIGTERM, standinQuit, nullptr);
    g_unix_signal_add(SIGINT, standinQuit, nullptr);
    g_main_loop_run(g_loop);
    // Reached once standinQuit or standinNameLost has ended the loop. The name is given up while
    // the connection still exists.
    g_bus_unown_name(owner);
    g_main_loop_unref(g_loop);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    return 0;
}
