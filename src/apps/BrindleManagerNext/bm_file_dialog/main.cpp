// The file and folder dialog of the user-interface program:
//
//   bm_file_dialog --mode=directory|open|save [--multiple] [--mixed] [--any-file] [--title=<text>]
//                  [--start=<folder>] [--name=<file name>] [--parent=<X11 window id>]
//                  [--filter=<name>|<pattern;pattern>]...
//
// Writes one JSON array of the chosen absolute paths to standard output ([] when cancelled) and
// exits with 0; any other exit status is a failure. --mixed (open) adds a Select button that
// returns the selected files and folders together, without entering a folder. --any-file (open)
// accepts a file name that does not exist yet. --help (-h) prints the usage; an unknown option is
// refused with exit status 2.
#include <fcntl.h>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/FileIo.h"

#if defined(__SANITIZE_ADDRESS__)
#define BM_FILE_DIALOG_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BM_FILE_DIALOG_ASAN 1
#endif
#endif
#ifdef BM_FILE_DIALOG_ASAN
// Fontconfig, GLib and GTK keep what they loaded or cached (fonts, types, the chooser's
// completion) for the life of the process; not ours to free. The program itself allocates nothing
// through them that outlives its dialog.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgtk-3.so\n"
           "leak:libgdk-3.so\nleak:libgio-2.0.so\n";
}
#undef BM_FILE_DIALOG_ASAN
#endif

namespace {

constexpr int kSelectResponse = 1;

constexpr const char* kFileDialogUsage =
    "Usage: bm_file_dialog --mode=directory|open|save [--multiple] [--mixed] [--any-file] [--title=TEXT]\n"
    "                      [--start=FOLDER] [--name=FILE NAME] [--parent=X11 WINDOW ID]\n"
    "                      [--filter=NAME|PATTERN;PATTERN]...\n"
    "The file and folder dialog of BrindleManagerUI: writes one JSON array of the chosen paths ([] when\n"
    "cancelled) to standard output.\n";

struct Filter {
    std::string name;
    std::vector<std::string> patterns;
};

struct Arguments {
    std::string mode;
    bool multiple = false;
    bool mixed = false;
    bool anyFile = false;
    std::string title;
    std::string start;
    std::string name;
    unsigned long parent = 0;
    std::vector<Filter> filters;
};

bool valueOf(const std::string& arg, const char* option, std::string& value) {
    const std::size_t length = std::strlen(option);
    if (arg.compare(0, length, option) != 0) return false;
    value = arg.substr(length);
    return true;
}

Filter parseFilter(const std::string& text) {
    Filter filter;
    const std::size_t bar = text.find('|');
    filter.name = text.substr(0, bar);
    if (bar == std::string::npos) return filter;
    std::size_t from = bar + 1;
    for (;;) {
        const std::size_t semicolon = text.find(';', from);
        std::string pattern = text.substr(from, semicolon == std::string::npos ? std::string::npos : semicolon - from);
        if (!pattern.empty()) filter.patterns.push_back(std::move(pattern));
        if (semicolon == std::string::npos) break;
        from = semicolon + 1;
    }
    return filter;
}

bool parseArguments(int argc, char** argv, Arguments& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (valueOf(arg, "--mode=", value)) {
            args.mode = value;
        } else if (arg == "--multiple") {
            args.multiple = true;
        } else if (arg == "--mixed") {
            args.mixed = true;
        } else if (arg == "--any-file") {
            args.anyFile = true;
        } else if (valueOf(arg, "--title=", value)) {
            args.title = value;
        } else if (valueOf(arg, "--start=", value)) {
            args.start = value;
        } else if (valueOf(arg, "--name=", value)) {
            args.name = value;
        } else if (valueOf(arg, "--parent=", value)) {
            char* end = nullptr;
            errno = 0;
            const unsigned long id = std::strtoul(value.c_str(), &end, 10);
            if (errno == 0 && end != value.c_str() && *end == '\0')
                args.parent = id;
            else
                std::fprintf(stderr, "bm_file_dialog: the parent window %s is not a number; ignored\n", value.c_str());
        } else if (valueOf(arg, "--filter=", value)) {
            args.filters.push_back(parseFilter(value));
        } else {
            std::fprintf(stderr, "bm_file_dialog: unknown option '%s'\n%s", arg.c_str(), kFileDialogUsage);
            return false;
        }
    }
    if (args.mode == "directory" || args.mode == "open" || args.mode == "save") return true;
    std::fprintf(stderr, "bm_file_dialog: --mode=directory|open|save is required\n%s", kFileDialogUsage);
    return false;
}

// Above the parent window, centred on it (on the screen without one): without a window manager
// nobody else places the dialog, which would open at the screen's corner.
void placeDialog(GtkWidget* dialog, unsigned long parent) {
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    if (parent == 0) return;
    gtk_widget_realize(dialog);
    GdkDisplay* display = gtk_widget_get_display(dialog);
    if (!GDK_IS_X11_DISPLAY(display)) return;
    GdkWindow* owner = gdk_x11_window_foreign_new_for_display(display, parent);
    if (owner == nullptr) {
        std::fprintf(stderr, "bm_file_dialog: the parent window %lu does not exist; ignored\n", parent);
        return;
    }
    gdk_window_set_transient_for(gtk_widget_get_window(dialog), owner);
    GdkRectangle area{};
    gdk_window_get_frame_extents(owner, &area);
    GdkRectangle work{area.x, area.y, area.width, area.height};
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, owner))
        gdk_monitor_get_workarea(monitor, &work);
    g_object_unref(owner);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
    // Centred on the parent, kept on its monitor.
    const int x = std::clamp(area.x + (area.width - width) / 2, work.x, std::max(work.x, work.x + work.width - width));
    const int y =
        std::clamp(area.y + (area.height - height) / 2, work.y, std::max(work.y, work.y + work.height - height));
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_NONE);
    gtk_window_move(GTK_WINDOW(dialog), x, y);
}

// Once shown, the dialog takes the keyboard: through the window manager when one runs, else
// directly (GDK sets the input focus itself when no window manager offers to activate windows).
gboolean focusWhenMapped(GtkWidget* dialog, GdkEvent*, gpointer) {
    gdk_window_focus(gtk_widget_get_window(dialog), gtk_get_current_event_time());
    return FALSE;
}

std::vector<std::string> chosenPaths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = names; item != nullptr; item = item->next) {
        paths.emplace_back(static_cast<const char*>(item->data));
        g_free(item->data);
    }
    g_slist_free(names);
    return paths;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kFileDialogUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    // The answer's descriptor stays ours: whatever GTK starts gets standard error in its place,
    // so no process left behind keeps the caller waiting for the end of the answer.
    const int answer = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (answer < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("bm_file_dialog: standard output");
        return 2;
    }
    // Accessibility would start a bus of its own for a dialog that lives for seconds; without a
    // session bus the chooser's settings stay in memory instead of starting one.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) g_setenv("GSETTINGS_BACKEND", "memory", FALSE);

    Arguments args;
    if (!parseArguments(argc, argv, args)) return 2;
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bm_file_dialog: the display cannot be opened\n");
        return 3;
    }

    const bool open = args.mode == "open";
    // A file that need not exist, one at a time: the save chooser with an Open button.
    const bool openByName = open && args.anyFile && !args.multiple && !args.mixed;
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    const char* title = "Open";
    if (args.mode == "directory") {
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "_Select";
        title = "Select Folder";
    } else if (args.mode == "save") {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        accept = "_Save";
        title = "Save";
    } else if (openByName) {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
    }
    if (!args.title.empty()) title = args.title.c_str();

    GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
    if (open && args.mixed) gtk_dialog_add_button(GTK_DIALOG(dialog), "Se_lect", kSelectResponse);
    gtk_dialog_add_button(GTK_DIALOG(dialog), accept, GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);

    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (action != GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_select_multiple(chooser, args.multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, args.mode == "save");
    // Without a folder to start in, GTK opens on its "Recent" view, which is empty for this
    // program: the home folder is where a person expects to begin.
    gtk_file_chooser_set_current_folder(chooser, args.start.empty() ? g_get_home_dir() : args.start.c_str());
    if (!args.name.empty() && action == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_current_name(chooser, args.name.c_str());
    for (const Filter& filter : args.filters) {
        GtkFileFilter* gtkFilter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtkFilter, filter.name.c_str());
        for (const std::string& pattern : filter.patterns) gtk_file_filter_add_pattern(gtkFilter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, gtkFilter);
    }
    placeDialog(dialog, args.parent);
    g_signal_connect(dialog, "map-event", G_CALLBACK(focusWhenMapped), nullptr);

    std::vector<std::string> paths;
    for (;;) {
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        if (response == kSelectResponse) {
            // Select with nothing selected keeps the dialog open, as an OK button without a choice.
            paths = chosenPaths(chooser);
            if (paths.empty()) continue;
        } else if (response == GTK_RESPONSE_ACCEPT) {
            paths = chosenPaths(chooser);
        }
        break;
    }
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();

    nlohmann::json chosen = nlohmann::json::array();
    for (const std::string& path : paths) {
        if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) {
            std::fprintf(stderr, "bm_file_dialog: a chosen path is not valid UTF-8\n");
            return 1;
        }
        chosen.push_back(path);
    }
    if (bw::bm::utils::writeAll(answer, chosen.dump() + "\n") != 0) {
        std::perror("bm_file_dialog: writing the answer");
        return 1;
    }
    ::close(answer);
    return 0;
}
