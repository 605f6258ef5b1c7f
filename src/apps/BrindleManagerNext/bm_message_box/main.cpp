// The message box of the programs on the user's display:
//
//   bm_message_box --caption=<text> --icon=warning|error|information --text=<text> [--buttons=ok|yesno]
//
// Shows the text (UTF-8; other bytes show as replacement characters) with one OK button, or Yes and
// No, and writes the pressed button's id (1 IDOK, 6 IDYES, 7 IDNO) and a line end to standard
// output; closing the box counts as OK, as it does for a box with one button, or as No. Exit status 0 after an answer;
// 2 for bad arguments, 3 when the display cannot be opened.
#include <fcntl.h>
#include <unistd.h>

#include <gtk/gtk.h>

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

}  // namespace

int main(int argc, char** argv) {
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

    const GtkMessageType type = icon == "error"         ? GTK_MESSAGE_ERROR
                                : icon == "information" ? GTK_MESSAGE_INFO
                                                        : GTK_MESSAGE_WARNING;
    // The text is shown as it is, never as markup.
    const bool yesNo = buttons == "yesno";
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                               yesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // For Yes and No the safe answer is the default: Enter alone changes nothing.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), yesNo ? GTK_RESPONSE_NO : GTK_RESPONSE_OK);
    gtk_window_present(GTK_WINDOW(dialog));
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();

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
