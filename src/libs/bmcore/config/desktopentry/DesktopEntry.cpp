/*
 * Writes the text of an autostart entry and reads such text back to the program it starts. The
 * writer quotes the path for the command line and then escapes the backslashes of the result.
 * entryProgram undoes this in reverse order through parseEntry, unescapeValue and
 * splitCommandLine, so a change to one direction needs its counterpart in the other. The two
 * decoding steps report bad input as std::nullopt, which entryProgram turns into an exception. The
 * functions share no mutable state.
 */
#include "bmcore/config/desktopentry/DesktopEntry.h"

#include "common/Utf8.h"

#include <stdexcept>

namespace bw::bm::desktopentry {

namespace {

constexpr const char* saveError = "Cannot save the shortcut file";
// The application's icon in the icon theme, as the package installs it.
constexpr const char* kIconName = "brindle-manager";
constexpr const char* fileError = "Could not read the shortcut file";
constexpr const char* linkError = "Could not read the shortcut link";
constexpr const char* targetError = "Could not read the shortcut target path";

// None of these characters has a meaning in the command line's quoting or the value's escapes, and
// "%" is absent, so accepted arguments can go into Exec as they are.
bool isWordCharacter(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("-_./:,+@=").find(ch) != std::string_view::npos;
}

// "--a --b" passes; " a", "a  b" and "a " do not. Empty text means no arguments and is accepted.
bool plainArguments(const std::string& arguments) {
    if (arguments.empty()) return true;
    bool wordStart = true;
    for (const char ch : arguments) {
        if (ch == ' ') {
            if (wordStart) return false;  // leading or doubled space
            wordStart = true;
        } else if (isWordCharacter(ch)) {
            wordStart = false;
        } else {
            return false;
        }
    }
    // Still at a word start here means the text ended in a space.
    return !wordStart;
}

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// "true"/"1" and "false"/"0", white space after them allowed as launchers allow it; anything else
// leaves the default.
std::optional<bool> booleanValue(std::string_view value) {
    while (!value.empty() && std::string_view(" \t\n\v\f\r").find(value.back()) != std::string_view::npos)
        value.remove_suffix(1);
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return std::nullopt;
}

}  // namespace

std::string autostartEntryText(const std::string& name, const std::filesystem::path& program,
                               const std::string& arguments) {
    const std::string& path = program.native();
    // These checks come before any text is built. A line feed in the path or name would start a
    // new line in the entry, and the later front() and back() calls rely on both being non-empty.
    if (!program.is_absolute() || !utils::isValidUtf8(path) || utils::containsControlCharacter(path) ||
        path.find_first_of("%=") != std::string::npos || name.empty() || !utils::isValidUtf8(name) ||
        utils::containsControlCharacter(name) || !plainArguments(arguments))
        throw std::runtime_error(saveError);

    // The command line's quoting first, then the value's own escape of every backslash.
    std::string quoted = "\"";
    // For the path /opt/a$b this gives "/opt/a\$b" in quotes, and the loop after it gives
    // "/opt/a\\$b". A backslash in the path ends up as four: two from the quoting, each doubled
    // again.
    for (const char ch : path) {
        if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
        quoted += ch;
    }
    quoted += '"';
    std::string exec;
    for (const char ch : quoted) {
        if (ch == '\\') exec += '\\';
        exec += ch;
    }
    if (!arguments.empty()) exec += " " + arguments;

    std::string nameValue;
    for (const char ch : name) nameValue += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    // Readers drop blanks after the "=", so a leading space must be written as \s to survive.
    if (nameValue.front() == ' ') nameValue = "\\s" + nameValue.substr(1);

    // TryExec takes the path itself: a launcher skips the entry once the program is gone.
    std::string tryExec;
    // This value is no command line, so quotes and "$" stay bare and only the value's own escape
    // applies.
    for (const char ch : path) tryExec += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    // Launchers drop blanks at the end of a value; the path's own keeps its escape.
    if (tryExec.back() == ' ') tryExec = tryExec.substr(0, tryExec.size() - 1) + "\\s";

    return "[Desktop Entry]\nType=Application\nName=" + nameValue + "\nIcon=" + kIconName + "\nTryExec=" + tryExec +
           "\nExec=" + exec + "\n";
}

Entry parseEntry(std::string_view text) {
    Entry entry;
    bool anyGroup = false, inEntryGroup = false, sawEntryGroup = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line feed empties the text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Launchers take CR LF line ends as well.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Blanks after the closing bracket are accepted there too.
            while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
            // The line starts with "[", so trimming cannot empty it and back() is valid. The size
            // test refuses "[]".
            if (line.back() != ']' || line.size() < 3) throw std::runtime_error(fileError);
            const std::string_view group = line.substr(1, line.size() - 2);
            if (group.find_first_of("[]") != std::string_view::npos) throw std::runtime_error(fileError);
            anyGroup = true;
            // Set anew at each header: another group switches collecting off, and a second
            // "Desktop Entry" group switches it on again, adding to the same entry.
            inEntryGroup = group == "Desktop Entry";
            sawEntryGroup = sawEntryGroup || inEntryGroup;
            continue;
        }
        const std::size_t equal = line.find('=');
        if (equal == std::string_view::npos || !anyGroup) throw std::runtime_error(fileError);
        const std::string_view key = trim(line.substr(0, equal));
        if (key.empty()) throw std::runtime_error(fileError);
        // Lines of other groups are dropped only after the syntax checks, so a malformed line
        // anywhere refuses the whole text.
        if (!inEntryGroup) continue;
        std::string_view value = line.substr(equal + 1);
        while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
        // A later line of the same key wins.
        if (key == "Exec") {
            entry.exec = std::string(value);
        } else if (key == "TryExec") {
            entry.tryExec = std::string(value);
        } else if (key == "Icon") {
            entry.icon = std::string(value);
        } else if (key == "Hidden") {
            // A value that is not a boolean leaves the flag as an earlier line set it.
            if (const auto flag = booleanValue(value)) entry.hidden = *flag;
        } else if (key == "X-GNOME-Autostart-enabled") {
            // The key says enabled and the field says disabled, hence the negation.
            if (const auto flag = booleanValue(value)) entry.autostartDisabled = !*flag;
        }
    }
    if (!sawEntryGroup) throw std::runtime_error(fileError);
    return entry;
}

std::optional<std::string> unescapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        // Steps on to the escaped character; a backslash at the very end has none.
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case '\\': out += '\\'; break;
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            // In a file, \$ is therefore an error: the command line's \$ has to be written \\$
            // there.
            default: return std::nullopt;
        }
    }
    return out;
}

// Adjacent pieces join into one argument: a"b c"d gives "ab cd". A "#" starts a comment only
// between arguments, so a#b stays whole.
std::optional<std::vector<std::string>> splitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::string current;
    // Kept apart from `current` because "" is an argument although it adds no characters.
    bool inArgument = false;
    std::size_t i = 0;
    while (i < line.size()) {
        const char ch = line[i];
        if (ch == ' ' || ch == '\t' || ch == '\n') {
            if (inArgument) args.push_back(std::move(current));
            // The string was moved from and its content is unspecified until this clear.
            current.clear();
            inArgument = false;
            ++i;
        } else if (ch == '#' && !inArgument) {
            // A comment runs to the end of its line.
            while (i < line.size() && line[i] != '\n') ++i;
        } else if (ch == '\\') {
            if (i + 1 == line.size()) return std::nullopt;
            // A backslash before a line feed vanishes together with it and neither starts nor ends
            // an argument.
            if (line[i + 1] != '\n') {
                current += line[i + 1];
                inArgument = true;
            }
            i += 2;
        } else if (ch == '\'') {
            // Nothing is escaped inside single quotes, so the next one closes.
            const std::size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            current.append(line.substr(i + 1, close - i - 1));
            inArgument = true;
            i = close + 1;
        } else if (ch == '"') {
            inArgument = true;
            // Has no end condition of its own: it leaves at the closing quote, which the increment
            // after the loop skips, or returns when the text runs out.
            for (++i;; ++i) {
                if (i == line.size()) return std::nullopt;
                if (line[i] == '"') break;
                // Only these five characters can be escaped here; before another one the backslash
                // is kept, so "a\b" remains a\b.
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string_view("\"`$\\\n").find(line[i + 1]) != std::string_view::npos) {
                    if (line[i + 1] != '\n') current += line[i + 1];
                    ++i;
                    continue;
                }
                current += line[i];
            }
            ++i;
        } else {
            current += ch;
            inArgument = true;
            ++i;
        }
    }
    if (inArgument) args.push_back(std::move(current));
    return args;
}

std::string entryProgram(std::string_view text) {
    // Only Exec is consulted; a hidden or disabled entry still yields its program.
    const Entry entry = parseEntry(text);
    if (!entry.exec) throw std::runtime_error(linkError);
    const auto commandLine = unescapeValue(*entry.exec);
    if (!commandLine) throw std::runtime_error(linkError);
    const auto args = splitCommandLine(*commandLine);
    // Exec text of blanks or a comment alone splits into no arguments.
    if (!args || args->empty()) throw std::runtime_error(linkError);
    const std::string& program = args->front();
    if (program.empty()) throw std::runtime_error(targetError);
    // A doubled "%%" is refused as well, in line with the writer, which accepts no path holding
    // "%".
    if (program.find('%') != std::string::npos) throw std::runtime_error(linkError);
    return program;
}

}  // namespace bw::bm::desktopentry
