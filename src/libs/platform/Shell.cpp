#include "platform/Shell.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/OwnedThreads.h"
#include "common/UniqueFd.h"
#include "platform/Process.h"
#include "platform/Win32Error.h"

namespace bw::platform {

namespace {

std::mutex gHookLock;
std::function<void(const MessageBoxRecord&)> gMessageBoxHook;
ShellLauncher gLauncher;
constexpr std::chrono::seconds kOpenerBound{3};

std::optional<std::filesystem::path> findOnPath(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        // An empty element would mean the current folder: never look there.
        if (!dir.empty() && dir.front() == '/') {
            auto candidate = std::filesystem::path(dir) / program;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

DWORD launchXdgOpen(const std::string& target) {
    auto program = findOnPath("xdg-open");
    if (!program) return ERROR_FILE_NOT_FOUND;
    try {
        SpawnOptions options;
        options.argv = {program->string(), target};
        options.stdinMode = StdioMode::Null;
        Process opener = Process::spawn(options);
        // Without a desktop's handler xdg-open fails at once; with one it hands over and ends, or
        // (where it runs the file manager itself) still runs at the bound, which counts as started.
        // Dropped unfinished, it keeps running and is reaped in the background.
        const std::optional<int> code = opener.waitFor(kOpenerBound);
        if (code && *code != 0) return ERROR_GEN_FAILURE;
    } catch (const Win32Error& e) {
        return e.code();
    } catch (const std::exception&) {
        return ERROR_GEN_FAILURE;
    }
    return 0;
}

std::string openerEndCause(int code) { return "xdg-open ended with code " + std::to_string(code); }

void launchXdgOpenAsync(const std::string& target, ShellOpenDone done) {
    auto program = findOnPath("xdg-open");
    if (!program) return done({ERROR_FILE_NOT_FOUND, "no xdg-open was found on PATH"});
    Process opener;
    try {
        SpawnOptions options;
        options.argv = {program->string(), target};
        options.stdinMode = StdioMode::Null;
        opener = Process::spawn(options);
    } catch (const Win32Error& e) {
        return done({e.code(), "xdg-open could not be started (error " + std::to_string(e.code()) + ")"});
    } catch (const std::exception& e) {
        return done({ERROR_GEN_FAILURE, std::string("xdg-open could not be started: ") + e.what()});
    }
    auto report = [done](int code) {
        if (code == 0) return done({});
        // -1: the watch itself failed, and the end is not known.
        if (code < 0) return done({ERROR_GEN_FAILURE, "the end of xdg-open could not be watched"});
        done({ERROR_GEN_FAILURE, openerEndCause(code)});
    };
    if (opener.handToWatch(report)) return;
    // Ended already, or no watch: its end is awaited here, bounded as shellExecute's.
    try {
        const std::optional<int> code = opener.waitFor(kOpenerBound);
        report(code.value_or(0));
    } catch (const std::exception&) {
        report(-1);
    }
}

// The box programs on the screen, each by a pidfd (never by its pid alone: one that ended and was
// reaped may have passed its pid on). Never destroyed: the signal thread may end boxes at exit.
struct LiveBoxes {
    std::mutex lock;
    std::map<int, bw::bm::utils::UniqueFd> byPid;
    bool ending = false;
};

LiveBoxes& liveBoxes() {
    static auto* boxes = new LiveBoxes;
    return *boxes;
}

int unansweredButton(UINT type) { return (type & 0x0F) == MB_YESNO ? IDNO : IDOK; }

// The box on the user's display; none when there is no display or no box program, or it failed or
// was ended.
std::optional<int> showMessageBoxOnDisplay(const MessageBoxRecord& record, MessageBoxCloser* closer) {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return std::nullopt;
    try {
        const auto program = currentExecutablePath().parent_path() / kMessageBoxProgramName;
        if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
        const char* icon = (record.type & 0xF0) == MB_ICONERROR         ? "error"
                           : (record.type & 0xF0) == MB_ICONINFORMATION ? "information"
                                                                        : "warning";
        SpawnOptions options;
        options.argv = {program.string(), "--caption=" + record.caption, std::string("--icon=") + icon,
                        "--text=" + record.text};
        if ((record.type & 0x0F) == MB_YESNO) options.argv.push_back("--buttons=yesno");
        options.stdinMode = StdioMode::Null;
        options.stdoutMode = StdioMode::Pipe;
        auto& boxes = liveBoxes();
        Process box;
        {
            // Started and listed in one step: endMessageBoxes either finds it or is seen here.
            std::lock_guard g(boxes.lock);
            if (boxes.ending) return std::nullopt;
            box = Process::spawn(options);
            boxes.byPid.emplace(box.pid(),
                                bw::bm::utils::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, box.pid(), 0))));
        }
        struct Unlist {
            LiveBoxes& boxes;
            int pid;
            ~Unlist() {
                std::lock_guard g(boxes.lock);
                boxes.byPid.erase(pid);
            }
        };
        std::string answer;
        {
            // Taken off the list before it is reaped. The answer's pipe ends when the box does,
            // answered or killed.
            const Unlist unlist{boxes, box.pid()};
            if (closer && !closer->attach(box.pid())) box.terminate();
            answer = box.readAllStdout();
            // Before the reaping: the pid names the box until then.
            if (closer) closer->detach();
        }
        if (box.wait() != 0) return std::nullopt;
        const int button = std::atoi(answer.c_str());
        return button > 0 ? std::optional<int>(button) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The box's record, written to standard error and handed to the hook on the calling thread.
MessageBoxRecord reportMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
    MessageBoxRecord record{owner, text ? text : "", caption ? caption : "", type};
    std::cerr << record.caption << ": " << record.text << std::endl;
    std::function<void(const MessageBoxRecord&)> hook;
    {
        std::lock_guard g(gHookLock);
        hook = gMessageBoxHook;
    }
    if (hook) hook(record);
    return record;
}

}  // namespace

int messageBox(HWND owner, const char* text, const char* caption, UINT type) {
    MessageBoxCloser none;
    return messageBox(owner, text, caption, type, none);
}

int messageBox(HWND owner, const char* text, const char* caption, UINT type, MessageBoxCloser& closer) {
    const MessageBoxRecord record = reportMessageBox(owner, text, caption, type);
    if (closer.isClosed()) return unansweredButton(type);
    return showMessageBoxOnDisplay(record, &closer).value_or(unansweredButton(type));
}

void MessageBoxCloser::close() noexcept {
    std::lock_guard g(mutex_);
    closed_ = true;
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

bool MessageBoxCloser::isClosed() const noexcept {
    std::lock_guard g(mutex_);
    return closed_;
}

bool MessageBoxCloser::attach(int pid) noexcept {
    std::lock_guard g(mutex_);
    if (closed_) return false;
    pid_ = pid;
    return true;
}

void MessageBoxCloser::detach() noexcept {
    std::lock_guard g(mutex_);
    pid_ = 0;
}

void messageBoxAside(HWND owner, const char* text, const char* caption, UINT type,
                     std::function<void(int button)> onAnswer) {
    const MessageBoxRecord record = reportMessageBox(owner, text, caption, type);
    try {
        // The box program is started by the thread that waits for it, and dies with that thread.
        if (bw::bm::utils::startOwnedThread([record, onAnswer] {
                const int button = showMessageBoxOnDisplay(record, nullptr).value_or(unansweredButton(record.type));
                if (onAnswer) onAnswer(button);
            }))
            return;
    } catch (const std::exception&) {}
    if (onAnswer) onAnswer(unansweredButton(type));
}

void endMessageBoxes(bool forGood) {
    auto& boxes = liveBoxes();
    std::lock_guard g(boxes.lock);
    if (forGood) boxes.ending = true;
    for (const auto& [pid, pidfd] : boxes.byPid) {
        // Without a pidfd the pid is still safe: a listed box is not reaped before it is taken off.
        if (!pidfd || ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) ::kill(pid, SIGKILL);
    }
}

void setMessageBoxHook(std::function<void(const MessageBoxRecord&)> hook) {
    std::lock_guard g(gHookLock);
    gMessageBoxHook = std::move(hook);
}

bool shellExecute(const char* verb, const std::string& target) {
    if (verb && std::string_view(verb) != "open") {
        setLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    if (target.empty() || target.front() == '-' || target.find('\0') != std::string::npos) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ShellLauncher launcher;
    {
        std::lock_guard g(gHookLock);
        launcher = gLauncher;
    }
    DWORD code = launcher ? launcher("open", target) : launchXdgOpen(target);
    if (code != 0) {
        setLastError(code);
        return false;
    }
    return true;
}

void shellExecuteAsync(const char* verb, const std::string& target, ShellOpenDone done) {
    if (verb && std::string_view(verb) != "open") return done({ERROR_NOT_SUPPORTED, "only \"open\" is supported"});
    if (target.empty() || target.front() == '-' || target.find('\0') != std::string::npos)
        return done({ERROR_INVALID_PARAMETER, "the target cannot be handed to xdg-open"});
    ShellLauncher launcher;
    {
        std::lock_guard g(gHookLock);
        launcher = gLauncher;
    }
    if (!launcher) return launchXdgOpenAsync(target, std::move(done));
    const DWORD code = launcher("open", target);
    if (code == 0) return done({});
    done({code, "the opener failed (error " + std::to_string(code) + ")"});
}

void setShellLauncher(ShellLauncher launcher) {
    std::lock_guard g(gHookLock);
    gLauncher = std::move(launcher);
}

}  // namespace bw::platform
