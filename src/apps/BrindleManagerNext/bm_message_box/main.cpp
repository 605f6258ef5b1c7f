// The message box of the programs on the user's display:
//
//   bm_message_box --caption=<text> --icon=warning|error|information --text=<text> [--buttons=ok|yesno]
//
// Shows the text (UTF-8; other bytes show as replacement characters) with one OK button, or Yes and
// No, and writes the pressed button's id (1 IDOK, 6 IDYES, 7 IDNO) and a line end to standard
// output; closing the box (Escape) counts as OK, as it does for a box with one button, or as No.
// The box fits the screen it is shown on: a text too long for it scrolls (wheel, arrows, Page Up and
// Down, Home, End). When standard output is a pipe whose reader goes away (the asking program ended),
// the box closes unanswered; when the process (the thread) that started it ends, it is killed at once,
// whoever else holds that pipe. Exit status 0 after an answer (and for --help or -h, which print the
// usage and show nothing); 2 for bad arguments, 3 when the display cannot be opened, 4 when the asker
// went away.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/FileIo.h"

#if defined(__SANITIZE_ADDRESS__)
#define BM_MESSAGE_BOX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BM_MESSAGE_BOX_ASAN 1
#endif
#endif
#ifdef BM_MESSAGE_BOX_ASAN
// Fontconfig, GLib and GTK keep what they loaded or cached for the life of the process; not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgtk-3.so\n"
           "leak:libgdk-3.so\nleak:libgio-2.0.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
           "leak:libharfbuzz.so\nleak:libcairo.so\n";
}
#undef BM_MESSAGE_BOX_ASAN
#endif

namespace {

constexpr int kMessageBoxIdOk = 1;
constexpr int kMessageBoxIdYes = 6;
constexpr int kMessageBoxIdNo = 7;

constexpr const char* kMessageBoxUsage =
    "Usage: bm_message_box --text=<text> [--caption=<text>] [--icon=warning|error|information]\n"
    "                      [--buttons=ok|yesno]\n"
    "Shows the text in a box on the display, with one OK button or with Yes and No, and writes the\n"
    "pressed button's id (1 OK, 6 Yes, 7 No) to standard output; closing the box answers OK, or No.\n"
    "The caption defaults to \"Brindle Manager\", the icon to warning.\n";

bool messageBoxHelpAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

bool messageBoxValue(const std::string& arg, const char* prefix, std::string& out) {
    const std::size_t n = std::strlen(prefix);
    if (arg.compare(0, n, prefix) != 0) return false;
    out = arg.substr(n);
    return true;
}

std::string messageBoxValidUtf8(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result = valid;
    g_free(valid);
    return result;
}

// What gtk_dialog_run returns when the asker went away: an id of our own, never a button's.
constexpr gint kMessageBoxAskerGone = 1000;

struct MessageBoxArea {
    int width;
    int height;
};

// The most the text may take: the work area of the screen the box is shown on, less the room of the
// title bar, the icon, the margins and the buttons, and never less than a few lines.
MessageBoxArea messageBoxTextArea() {
    GdkRectangle work{0, 0, 1024, 768};
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &work);
    constexpr int kAroundWidth = 120;   // the icon, the margins and the frame
    constexpr int kAroundHeight = 200;  // the title bar, the margins and the buttons' row
    return {std::max(200, std::min(720, work.width - kAroundWidth)), std::max(80, work.height - kAroundHeight)};
}

gboolean messageBoxScrollKey(GtkWidget*, GdkEventKey* event, gpointer scroller) {
    GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    const double value = gtk_adjustment_get_value(v);
    const double page = gtk_adjustment_get_page_size(v);
    const double step = std::max(1.0, page / 10);
    double to = value;
    switch (event->keyval) {
        case GDK_KEY_Up:
        case GDK_KEY_KP_Up: to = value - step; break;
        case GDK_KEY_Down:
        case GDK_KEY_KP_Down: to = value + step; break;
        case GDK_KEY_Page_Up:
        case GDK_KEY_KP_Page_Up: to = value - page; break;
        case GDK_KEY_Page_Down:
        case GDK_KEY_KP_Page_Down: to = value + page; break;
        case GDK_KEY_Home:
        case GDK_KEY_KP_Home: to = gtk_adjustment_get_lower(v); break;
        case GDK_KEY_End:
        case GDK_KEY_KP_End: to = gtk_adjustment_get_upper(v); break;
        default: return FALSE;
    }
    gtk_adjustment_set_value(v, to);  // clamped to the text by the adjustment
    return TRUE;
}

gboolean messageBoxTakeFocus(GtkWidget* widget, GdkEvent*, gpointer) {
    gdk_window_focus(gtk_widget_get_window(widget), gtk_get_current_event_time());
    return FALSE;
}

gboolean messageBoxAskerGone(GIOChannel*, GIOCondition, gpointer dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), kMessageBoxAskerGone);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (messageBoxHelpAsked(argc, argv)) {
        std::fputs(kMessageBoxUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // A box outlives no asker, even one ended before it could close the pipe, or one whose pipe
    // another process still holds. An asker already gone before this took effect is seen as a new
    // parent.
    const pid_t asker = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != asker) return 4;
    // The answer's descriptor stays ours: whatever GTK starts gets standard error in its place.
    const int answer = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (answer < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("bm_message_box: standard output");
        return 2;
    }
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) g_setenv("GSETTINGS_BACKEND", "memory", FALSE);

    std::string caption = "Brindle Manager";
    std::string icon = "warning";
    std::string text;
    std::string buttons = "ok";
    bool haveText = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (messageBoxValue(arg, "--caption=", value)) {
            caption = value;
        } else if (messageBoxValue(arg, "--icon=", value)) {
            icon = value;
        } else if (messageBoxValue(arg, "--buttons=", value) && (value == "ok" || value == "yesno")) {
            buttons = value;
        } else if (messageBoxValue(arg, "--text=", value)) {
            text = value;
            haveText = true;
        } else {
            std::fprintf(stderr, "bm_message_box: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (!haveText) {
        std::fprintf(stderr, "bm_message_box: --text=<text> is required\n");
        return 2;
    }
    // A text that is not UTF-8 (a file name in another encoding) is still shown, its stray bytes
    // as replacement characters: the box must not be lost for them.
    text = messageBoxValidUtf8(text);
    caption = messageBoxValidUtf8(caption);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bm_message_box: the display cannot be opened\n");
        return 3;
    }

    // The application's icon on the box, as its windows have it: from the icons beside the program
    // (a build or the sandbox), else from the installed icon theme.
    if (gchar* self = g_file_read_link("/proc/self/exe", nullptr)) {
        gchar* folder = g_path_get_dirname(self);
        gchar* icons = g_build_filename(folder, "icons", nullptr);
        gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), icons);
        g_free(icons);
        g_free(folder);
        g_free(self);
    }
    gtk_window_set_default_icon_name("brindle-manager");

    const char* iconName = icon == "error"         ? "dialog-error"
                           : icon == "information" ? "dialog-information"
                                                   : "dialog-warning";
    const bool yesNo = buttons == "yesno";
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    if (yesNo) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_Yes", GTK_RESPONSE_YES);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    }
    // For Yes and No the safe answer is the default: Enter alone changes nothing.
    const gint defaultResponse = yesNo ? GTK_RESPONSE_NO : GTK_RESPONSE_OK;
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultResponse);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(row), 12);
    GtkWidget* image = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    // The text is shown as it is, never as markup, and wraps anywhere a long path needs it.
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 70);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_yalign(GTK_LABEL(label), 0.0F);
    // However long the text, the box fits the screen with its buttons on it: the text scrolls.
    const MessageBoxArea area = messageBoxTextArea();
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    // A bar always shown says that there is more to read.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scroller), area.width);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), area.height);
    gtk_container_add(GTK_CONTAINER(scroller), label);
    gtk_box_pack_start(GTK_BOX(row), scroller, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE, 0);
    gtk_widget_show_all(row);

    // The keys that scroll a long text; Return, Escape and Tab keep their meaning on the buttons.
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(messageBoxScrollKey), scroller);
    // Without a window manager nobody gives the box the keyboard: it takes it once it is shown.
    g_signal_connect(dialog, "map-event", G_CALLBACK(messageBoxTakeFocus), nullptr);
    // A box whose asker has gone (the program ended or was ended) has nobody to answer: it goes too.
    guint askerWatch = 0;
    if (GIOChannel* channel = g_io_channel_unix_new(answer)) {
        askerWatch =
            g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP), messageBoxAskerGone, dialog);
        g_io_channel_unref(channel);
    }

    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), defaultResponse));
    gtk_window_present(GTK_WINDOW(dialog));
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (askerWatch != 0 && response != kMessageBoxAskerGone) g_source_remove(askerWatch);
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    if (response == kMessageBoxAskerGone) return 4;

    const int pressed = !yesNo ? kMessageBoxIdOk : response == GTK_RESPONSE_YES ? kMessageBoxIdYes : kMessageBoxIdNo;
    const std::string line = std::to_string(pressed) + "\n";
    if (const int err = bw::bm::utils::writeAll(answer, line); err != 0) {
        errno = err;
        std::perror("bm_message_box: writing the answer");
        return 1;
    }
    ::close(answer);
    return 0;
}
