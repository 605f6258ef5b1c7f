#pragma once
// The start-at-log-on entry: a Desktop Entry file ("[Desktop Entry]", key=value lines) whose Exec
// names the program. Two levels of escaping stand between the file and the program's path: the
// value's string escapes (\\ \s \n \t \r), then the command line's quoting (double quotes, with
// \" \` \$ \\ inside; single quotes; a backslash outside quotes), as desktop launchers read them.
//
// Pure text functions, no file access: the reader and the writer meet here and nowhere else.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::bm::desktopentry {

// The entry text that starts `program` with `arguments` (plain words, one space apart) at log-on:
//   [Desktop Entry] / Type=Application / Name=<name> / Icon=brindle-manager / TryExec=<program> /
//   Exec="<program>" <arguments>
// The program must be an absolute, valid UTF-8 path without "%" (launchers check it with "%%" and
// start it with "%", so no spelling works), "=" (not allowed in a program there) or a control
// character; an argument may hold letters, digits and "-_./:,+@=" only. Otherwise throws
// std::runtime_error "Cannot save the shortcut file".
std::string autostartEntryText(const std::string& name, const std::filesystem::path& program,
                               const std::string& arguments);

// What the reader needs of one entry file.
struct Entry {
    std::optional<std::string> exec;     // the Exec value as written (string escapes still in)
    std::optional<std::string> tryExec;  // the TryExec and Icon values as written
    std::optional<std::string> icon;
    bool hidden = false;             // Hidden=true
    bool autostartDisabled = false;  // X-GNOME-Autostart-enabled=false
};

// Reads the "Desktop Entry" group of a key file. Text that is no key file (a line that is neither
// a group, a key=value pair, a comment nor blank; a key before any group) or lacks that group
// throws std::runtime_error "Could not read the shortcut file".
Entry parseEntry(std::string_view text);

// Undoes the value's string escapes; an unknown or unfinished escape gives std::nullopt.
std::optional<std::string> unescapeValue(std::string_view value);

// Splits an unescaped Exec value into its arguments; an unfinished quote or escape gives
// std::nullopt. Field codes ("%f") are not expanded.
std::optional<std::vector<std::string>> splitCommandLine(std::string_view commandLine);

// The first argument of the entry's Exec, both levels undone. No Exec, a bad one, no argument or
// a program holding "%" throws std::runtime_error "Could not read the shortcut link"; an empty
// first argument "Could not read the shortcut target path"; parseEntry's errors pass through.
std::string entryProgram(std::string_view text);

}  // namespace bw::bm::desktopentry
