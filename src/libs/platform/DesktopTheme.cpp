/*
 * Works out "dark" or "light" from GTK's own configuration, or nothing when no theme is named.
 * gtkColourScheme gathers the inputs, the GTK_THEME variable and the text of settings.ini, and
 * gtkColourSchemeOf decides from those strings alone, without touching the system.
 */
#include "platform/DesktopTheme.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "platform/FileRead.h"
#include "platform/KnownFolders.h"

namespace bw::platform {

namespace {

std::string desktopThemeLower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Removing '\r' lets files with CRLF line ends parse, since getline strips only the '\n'.
std::string desktopThemeTrim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// "Adwaita:dark", "Adwaita-dark", "Yaru-Dark", "Materia-dark-compact": dark; anything else light.
std::string desktopThemeOfName(const std::string& name) {
    const std::string lower = desktopThemeLower(name);
    if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ":dark") == 0) return "dark";
    std::string word;
    // The added "-" ends the last word, so "yaru-dark" is caught inside the loop. Only whole words
    // count: "darkness" stays light.
    for (char c : lower + "-") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += c;
        } else {
            if (word == "dark") return "dark";
            word.clear();
        }
    }
    return "light";
}

}  // namespace

std::optional<std::string> gtkColourSchemeOf(const std::string& gtkThemeVariable, const std::string& settingsText) {
    // A variable that is not blank decides alone; the settings are then not looked at.
    if (!desktopThemeTrim(gtkThemeVariable).empty()) return desktopThemeOfName(desktopThemeTrim(gtkThemeVariable));
    std::optional<std::string> preferDark;
    std::optional<std::string> themeName;
    bool inSettings = false;
    std::istringstream lines(settingsText);
    for (std::string line; std::getline(lines, line);) {
        line = desktopThemeTrim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // Keys count only below a [Settings] heading, in any letter case. A repeated key
            // overrides the earlier one.
            inSettings = desktopThemeLower(line) == "[settings]";
            continue;
        }
        const auto eq = line.find('=');
        if (!inSettings || eq == std::string::npos) continue;
        const std::string key = desktopThemeTrim(line.substr(0, eq));
        const std::string value = desktopThemeTrim(line.substr(eq + 1));
        if (key == "gtk-application-prefer-dark-theme") {
            const std::string v = desktopThemeLower(value);
            preferDark = v == "1" || v == "true" ? "dark" : "light";
        } else if (key == "gtk-theme-name" && !value.empty()) {
            themeName = desktopThemeOfName(value);
        }
    }
    // An explicit dark preference wins, but a light one yields to the theme name: prefer-dark 0
    // with "Yaru-dark" gives dark.
    if (preferDark == std::optional<std::string>("dark")) return preferDark;
    if (themeName) return themeName;
    return preferDark;
}

std::optional<std::string> gtkColourScheme() {
    const char* variable = std::getenv("GTK_THEME");
    std::string settings;
    try {
        // No settings file: GTK's defaults, which name no theme.
        if (readWholeFile(knownFolderPath(KnownFolder::RoamingAppData) / "gtk-3.0" / "settings.ini", settings) != 0)
            settings.clear();
    } catch (const std::exception&) {
        // If the folder lookup throws, the answer rests on GTK_THEME alone.
        settings.clear();
    }
    return gtkColourSchemeOf(variable ? variable : "", settings);
}

}  // namespace bw::platform
