/*
 * Shows a file dialog by starting a separate program and turning what it prints into paths. run
 * chooses the program, spawns it with the arguments from dialogProgramArguments and leaves the
 * blocking read to a reader thread, while the calling thread stays in waitModally dispatching
 * window messages until that thread sets an event. The two threads share one End record, which the
 * caller reads only after joining the reader. The output must pass the size and exit status checks
 * before parseDialogOutput sees it, and an unusable answer is logged and returned as an empty
 * list, just like a cancelled dialog.
 */
#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/ProgramFileDialog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "bmcore/logging/Log.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "platform/Synch.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::fsdialogs {

namespace fs = std::filesystem;
namespace bp = bw::platform;

namespace {

// 16 * 1024 * 1024 = 16,777,216 bytes; beyond this the reader gives up and kills the program, so a
// runaway child cannot fill this process's memory.
constexpr std::size_t kMaxOutput = 16u * 1024u * 1024u;
constexpr std::size_t kMaxLoggedErrors = 4096;

const char* kindName(DialogRequest::Kind kind) {
    switch (kind) {
        case DialogRequest::Kind::Directory: return "directory";
        case DialogRequest::Kind::Save: return "save";
        // Open leaves the switch, so the return below also serves a value outside the enumeration.
        case DialogRequest::Kind::Open: break;
    }
    return "open";
}

// Waits for `done` as a modal dialog's own loop does: window messages are dispatched through the
// run loop's filter, nothing else runs. False when the loop was asked to end first; its code is
// then in `quitCode`.
bool waitModally(bp::HANDLE done, int& quitCode) {
    // May be null on a thread without a run loop; messages are then dispatched unfiltered.
    BW::Winsupport::WinRunLoop* loop = BW::Winsupport::WinRunLoop::currentOrNull();
    for (;;) {
        // MWMO_INPUTAVAILABLE also wakes the wait for messages that are already queued but were
        // seen by an earlier peek; without it the loop could sleep while input is pending.
        const bp::DWORD woke =
            bp::msgWaitForMultipleObjectsEx(1, &done, bp::INFINITE, bp::QS_ALLINPUT, bp::MWMO_INPUTAVAILABLE);
        if (woke == bp::WAIT_OBJECT_0) return true;
        // Retrying a failed wait could spin, so this blocks on the event alone. No messages are
        // dispatched meanwhile, but the reader still sets the event when the dialog ends.
        if (woke == bp::WAIT_FAILED) {
            bp::waitForSingleObject(done, bp::INFINITE);
            return true;
        }
        bp::MSG msg;
        while (bp::peekMessage(&msg, nullptr, 0, 0, bp::PM_REMOVE)) {
            // The quit message has now been removed from the queue, so the caller has to post it
            // again for the outer loop.
            if (msg.message == bp::WM_QUIT) {
                quitCode = static_cast<int>(msg.wParam);
                return false;
            }
            // The filter's answer is a bit set: 1 means the message is already handled, 2 means
            // the loop should end. With 2 alone the message is still dispatched before the wait
            // ends; with 3 it is not.
            const unsigned filtered = loop != nullptr && loop->messageFilter ? loop->messageFilter(&msg) : 0u;
            if (!(filtered & 1u)) {
                bp::translateMessage(&msg);
                bp::dispatchMessage(&msg);
            }
            if (filtered & 2u) {
                quitCode = static_cast<int>(msg.wParam);
                return false;
            }
        }
    }
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Rewinds first because the child writes through the same open file, which leaves the shared
// position behind its last byte. A null file, when no temporary file could be made, gives an empty
// string.
std::string firstBytesOf(std::FILE* file) {
    if (file == nullptr) return {};
    std::rewind(file);
    std::string text(kMaxLoggedErrors, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

// Each option is one argv element, so a folder with spaces needs no quoting. A directory request
// with multiple set and start folder /home gives --mode=directory, --multiple, --start=/home.
std::vector<std::string> dialogProgramArguments(const DialogRequest& request) {
    std::vector<std::string> args{std::string("--mode=") + kindName(request.kind)};
    if (request.multiple) args.emplace_back("--multiple");
    if (request.mixed) args.emplace_back("--mixed");
    if (request.kind == DialogRequest::Kind::Open && !request.fileMustExist) args.emplace_back("--any-file");
    if (request.startFolder) args.push_back("--start=" + request.startFolder->string());
    if (request.parentWindow != 0) args.push_back("--parent=" + std::to_string(request.parentWindow));
    return args;
}

// An empty text is not JSON and throws, while [] is a valid answer and gives an empty list. One
// bad element rejects the whole answer.
std::vector<fs::path> parseDialogOutput(const std::string& text) {
    const nlohmann::json answer = nlohmann::json::parse(text);
    if (!answer.is_array()) throw std::runtime_error("the answer is not a JSON array");
    std::vector<fs::path> paths;
    for (const auto& element : answer) {
        if (!element.is_string()) throw std::runtime_error("an element of the answer is not a string");
        const auto& text = element.get_ref<const std::string&>();
        // The empty test comes first because front() needs a character. JSON can carry a zero
        // character inside a string, which would cut the path short in a C call; a relative path
        // such as notes.txt is refused as well.
        if (text.empty() || text.find('\0') != std::string::npos || text.front() != '/')
            throw std::runtime_error("the answer holds a path that is not absolute");
        paths.emplace_back(text);
    }
    return paths;
}

std::vector<fs::path> ProgramFileDialog::run(const DialogRequest& request) {
    fs::path program;
    // A named program skips the display check, so it can run without a display; an empty variable
    // counts as unset.
    if (const char* named = std::getenv("BM_FILE_DIALOG_PATH"); named != nullptr && *named != '\0') {
        program = named;
    } else {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            LOG(warning) << "[fsdialogs] There is no display to show the file dialog on; it is answered as cancelled.";
            return {};
        }
        program = bp::currentExecutablePath().parent_path() / "bm_file_dialog";
    }

    // Standard error goes to a file of its own: a process the dialog leaves behind may keep it
    // open, and nobody waits for its end.
    std::unique_ptr<std::FILE, FileCloser> errors(std::tmpfile());
    bp::SpawnOptions spawn;
    spawn.argv.push_back(program.string());
    for (auto& arg : dialogProgramArguments(request)) spawn.argv.push_back(std::move(arg));
    spawn.stdinMode = bp::StdioMode::Null;
    spawn.stdoutMode = bp::StdioMode::Pipe;
    // The temporary file is passed as descriptor 2 when there is one; otherwise error output is
    // simply dropped.
    spawn.stderrMode = bp::StdioMode::Null;
    if (errors) spawn.extraFds.emplace_back(fileno(errors.get()), 2);
    // A group of its own lets killGroup reach processes the dialog has started, without touching
    // this one.
    spawn.newProcessGroup = true;

    // Manual reset and initially unset: it stays set even if the reader finishes before the wait
    // begins. It is created before the spawn so that a failure here leaves no child behind.
    bp::UniqueHandle done(bp::createEvent(nullptr, true, false, nullptr));
    if (!done) throw DialogUnavailable("The file dialog cannot be waited for");
    bp::Process child;
    try {
        child = bp::Process::spawn(spawn);
    } catch (const std::exception& e) {
        throw DialogUnavailable("The file dialog program " + program.string() + " could not be started: " + e.what());
    }
    LOG(info) << "[fsdialogs] A " << kindName(request.kind) << " dialog was opened.";

    // Lives on run's stack and is written by the reader, so the thread must be joined before run
    // returns or looks at it.
    struct End {
        std::string output;
        bool tooLarge = false;
        int exitCode = -1;
        std::string failure;
    } end;
    std::thread reader([&child, &end, event = done.get()] {
        try {
            auto read = child.readStdoutUntil(std::chrono::steady_clock::time_point::max(), kMaxOutput);
            end.output = std::move(read.data);
            // The program may still be blocked writing to the full pipe, so it is killed first;
            // otherwise wait() might not return.
            if (read.end == bp::Process::ReadEnd::TooLarge) {
                end.tooLarge = true;
                child.killGroup();
            }
            end.exitCode = child.wait();
        } catch (const std::exception& e) {
            end.failure = e.what();
            child.killGroup();
        }
        // Reached after success and after a caught exception alike, since waitModally has nothing
        // else that tells it the dialog is over.
        bp::setEvent(event);
    });
    // However the wait ends, the dialog does not outlive this call.
    struct Join {
        // Declared after the objects the reader uses, so it is destroyed before them. It matters
        // when dispatching a message throws: destroying a thread that is still joinable would
        // terminate the process.
        std::thread& reader;
        bp::Process& child;
        ~Join() {
            if (!reader.joinable()) return;
            child.killGroup();
            reader.join();
        }
    } join{reader, child};

    int quitCode = 0;
    if (!waitModally(done.get(), quitCode)) {
        child.killGroup();
        reader.join();
        LOG(info) << "[fsdialogs] The program is ending; the file dialog was closed.";
        bp::postQuitMessage(quitCode);
        return {};
    }
    reader.join();

    if (const std::string said = firstBytesOf(errors.get()); !said.empty())
        LOG(info) << "[fsdialogs] The file dialog program wrote: " << said;
    // Tested first because after a failure exitCode may still be its initial -1. The size test
    // likewise precedes the exit status, as a killed program would otherwise be reported by its
    // status alone.
    if (!end.failure.empty()) {
        LOG(error) << "[fsdialogs] The file dialog's answer could not be read (" << end.failure
                   << "); it is answered as cancelled.";
        return {};
    }
    if (end.tooLarge) {
        LOG(error) << "[fsdialogs] The file dialog program wrote more than " << kMaxOutput
                   << " bytes; it is answered as cancelled.";
        return {};
    }
    if (end.exitCode != 0) {
        LOG(error) << "[fsdialogs] The file dialog program ended with " << end.exitCode
                   << "; it is answered as cancelled.";
        return {};
    }
    std::vector<fs::path> chosen;
    try {
        chosen = parseDialogOutput(end.output);
    } catch (const std::exception& e) {
        LOG(error) << "[fsdialogs] The file dialog's answer could not be read (" << e.what()
                   << "); it is answered as cancelled.";
        return {};
    }
    if (!request.multiple && chosen.size() > 1) {
        LOG(error) << "[fsdialogs] The file dialog gave " << chosen.size()
                   << " items where one was asked for; it is answered as cancelled.";
        return {};
    }
    LOG(info) << "[fsdialogs] The dialog closed with " << chosen.size() << " chosen item(s).";
    return chosen;
}

}  // namespace bw::bm::fsdialogs
