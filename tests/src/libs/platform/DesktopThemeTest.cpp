// The GTK theme's light or dark preference, read without GTK.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/DesktopTheme.h"

namespace {

// Both sources are passed in as text, so the result does not depend on the environment or the
// files of the machine running the test.
TEST(DesktopTheme, TheVariableWinsThenTheSettingsFileSays) {
    struct Row {
        const char* name;
        const char* variable;
        const char* settings;
        // Empty means that neither source expressed a preference, which is distinct from "light".
        std::optional<std::string> scheme;
    };
    // A theme in the variable ends the search: "Adwaita" gives "light" although the settings ask
    // for dark. Within the settings, a true preference outweighs the theme name, so "Adwaita"
    // there still gives "dark".
    const Row rows[] = {
        {"nothing names a theme", "", "", std::nullopt},
        {"a variant after the colon", "Adwaita:dark", "", "dark"},
        {"a theme of that name", "Yaru-Dark", "", "dark"},
        {"a light theme", "Adwaita", "[Settings]\ngtk-application-prefer-dark-theme=1\n", "light"},
        {"\"dark\" only as a whole word", "Darkling", "", "light"},
        {"the file's preference", "", "[Settings]\ngtk-application-prefer-dark-theme = true\ngtk-theme-name=Adwaita\n",
         "dark"},
        {"the file's theme name", "", "# mine\n[Settings]\ngtk-theme-name=Materia-dark-compact\n", "dark"},
        {"a light theme named in the file", "", "[Settings]\ngtk-theme-name=Arc\n", "light"},
        {"keys outside the section", "", "gtk-theme-name=Adwaita-dark\n[Other]\ngtk-theme-name=Adwaita-dark\n",
         std::nullopt},
        {"only the preference, off", "", "[Settings]\ngtk-application-prefer-dark-theme=0\n", "light"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bw::platform::gtkColourSchemeOf(row.variable, row.settings), row.scheme);
    }
}

}  // namespace
