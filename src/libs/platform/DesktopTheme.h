#pragma once
// The desktop's light or dark preference as GTK programs see it, without GTK: the theme named by
// GTK_THEME ("Adwaita:dark"), else the user's GTK 3 settings file (gtk-application-prefer-dark-theme,
// gtk-theme-name). A theme name whose variant or last word is "dark" reads as dark.
#include <filesystem>
#include <optional>
#include <string>

namespace bw::platform {

// "dark" or "light"; none when nothing names a theme.
std::optional<std::string> gtkColourScheme();
// The same from a GTK_THEME value and a settings file's text (either may be empty).
std::optional<std::string> gtkColourSchemeOf(const std::string& gtkThemeVariable, const std::string& settingsText);

}  // namespace bw::platform
