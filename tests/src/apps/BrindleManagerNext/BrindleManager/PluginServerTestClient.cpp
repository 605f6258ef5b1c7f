/*
 * Plays a plug-in towards the server, either inside the test process or as a child process.
 * Connecting and sending post a request to a Piper and block on a promise for up to 30 seconds,
 * while incoming frames and the end of the connection arrive as delegate callbacks that store them
 * under one mutex and wake the waiting calls. connect() has to come first, because it stores the
 * connection id that send() uses. The child program is steered by its arguments and tells its
 * parent how far it got through files in its folder and its exit code.
 */
#include "PluginServerTestClient.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <utility>

#include "BrindleManagerNext/BrindleManager/PluginServer.h"
#include "platform/Synch.h"
#include "uvcomms/PipeNames.h"
#include "uvcomms/Piper.h"
#include "uvcomms/frames/Requests.h"

namespace bw::test {

namespace uc = bm::uvcomms;

// The delegate of its own Piper. `mutex` guards `messages`, `disconnected` and `id`, which the
// callbacks and the test's calls share; `socketName` is set during construction, before connect()
// reads it.
struct PluginServerTestClient::Impl final : uc::PiperDelegate {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
    bool disconnected = false;
    std::uint64_t id = 0;
    std::unique_ptr<uc::Piper> piper;
    std::string socketName = bm::tray_agent::kPluginTraySocketName;

    void onConnected(std::uint64_t, std::uint64_t) override {}
    void onMessage(std::uint64_t, uc::FrameReader& reader) override {
        auto [payload, state] = reader.takeMessage();
        // Anything but a whole message is left out, so the counts in waitForMessages() stand for
        // complete frames.
        if (state != uc::FrameReader::kWhole) return;
        std::lock_guard lock(mutex);
        messages.push_back(std::move(payload));
        changed.notify_all();
    }
    void onDisconnected(std::uint64_t, std::error_code) override {
        std::lock_guard lock(mutex);
        disconnected = true;
        changed.notify_all();
    }
    std::uint64_t connectionId() const {
        std::lock_guard lock(mutex);
        return id;
    }
};

PluginServerTestClient::PluginServerTestClient(const std::string& socketName) : PluginServerTestClient() {
    impl_->socketName = socketName;
}

PluginServerTestClient::PluginServerTestClient() : impl_(std::make_unique<Impl>()) {
    // A server gone in the middle of a write must fail the write, not end the test program.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // A new thread inherits the signal mask of its creator, so threads started while the Piper is
    // constructed keep SIGPIPE blocked and see EPIPE instead. The caller's own mask is put back
    // right after.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    impl_->piper = std::make_unique<uc::Piper>(impl_.get());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Ends the Piper while the delegate it points to still has its mutex and lists, so a late callback
// does not meet destroyed members.
PluginServerTestClient::~PluginServerTestClient() { impl_->piper.reset(); }

std::error_code PluginServerTestClient::connect() {
    std::promise<std::pair<std::uint64_t, std::error_code>> promise;
    auto result = promise.get_future();
    // The promise moves into the request, so a result that comes after the timeout does not touch
    // this function's ended frame. On a timeout `id` keeps its earlier value, 0 on a first
    // attempt.
    impl_->piper->post(std::make_unique<uc::dt::ConnectRequestImpl>(
        uc::makePipeName(bm::tray_agent::kPluginCoreName, impl_->socketName),
        uc::dt::promisingCallback(std::move(promise))));
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return std::make_error_code(std::errc::timed_out);
    const auto [id, error] = result.get();
    std::lock_guard lock(impl_->mutex);
    impl_->id = id;
    return error;
}

std::error_code PluginServerTestClient::send(const std::string& payload) {
    // Shared with the callback, which may still run after this function has given up waiting.
    auto done = std::make_shared<std::promise<std::error_code>>();
    auto result = done->get_future();
    impl_->piper->post(std::make_unique<uc::dt::WriteRequestImpl>(impl_->connectionId(), payload,
                                                                  [done](std::error_code e) { done->set_value(e); }));
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return std::make_error_code(std::errc::timed_out);
    return result.get();
}

// Counts all frames since the client was made, not new ones: nothing is removed from `messages`,
// so a second wait for 1 returns at once.
bool PluginServerTestClient::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->messages.size() >= count; });
}

std::vector<std::string> PluginServerTestClient::messages() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->messages;
}

bool PluginServerTestClient::waitForDisconnection(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->disconnected; });
}

namespace {

// Besides the exit codes named in the header, 2 means the event could not be created, 5 a failed
// send, 6 that the frames did not arrive, 7 a failed shutdown, and 8 that a send failed without
// the connection being reported as ended.
BM_TEST_CHILD(plugin_child) {
    const std::filesystem::path folder = args.at(0);
    bool waitEvent = false;
    bool noRead = false;
    bool shutRead = false;
    bool keepSending = false;
    std::string socketName = bm::tray_agent::kPluginTraySocketName;
    std::size_t readCount = 0;
    std::vector<std::string> payloads;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--wait-event") {
            waitEvent = true;
        } else if (args[i] == "--no-read") {
            noRead = true;
        } else if (args[i] == "--shut-read") {
            // Shutting the read side needs the raw socket, so this option takes the path of
            // --no-read as well.
            noRead = true;
            shutRead = true;
        } else if (args[i] == "--socket" && i + 1 < args.size()) {
            socketName = args[++i];
        } else if (args[i] == "--keep-sending") {
            keepSending = true;
        } else if (args[i] == "--read" && i + 1 < args.size()) {
            readCount = std::stoul(args[++i]);
        } else {
            // Whatever is not recognised is sent as a payload, and so is "--socket" or "--read" as
            // the last argument, with no value behind it.
            payloads.push_back(args[i]);
        }
    }
    if (waitEvent) {
        const std::string name = bm::uvcomms::makeEventName(bm::tray_agent::kPluginCoreName, socketName);
        platform::HANDLE event = platform::createEvent(nullptr, true, false, name.c_str());
        if (!event) return 2;
        // Written once the event exists, so a parent that sees the file can start its server and
        // the release will not be missed.
        writeFile(folder / "waiting", "");
        const bool released = platform::waitForSingleObject(event, 30000) == platform::WAIT_OBJECT_0;
        platform::closeHandle(event);
        if (!released) return 3;
    }
    if (noRead) {
        // A plug-in that never reads: a raw socket, so nothing drains what the server writes.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = bm::uvcomms::makePipeName(bm::tray_agent::kPluginCoreName, socketName);
        // One byte less than the array is copied; the address was zeroed, so the path stays
        // terminated, and a longer one is cut.
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 4;
        // The server's next write to this socket fails with EPIPE.
        if (shutRead && ::shutdown(fd, SHUT_RD) != 0) return 7;
        writeFile(folder / "connected", "");
        // pause() returns after a handled signal, hence the loop.
        for (;;) ::pause();
    }
    PluginServerTestClient client(socketName);
    if (client.connect()) return 4;
    writeFile(folder / "connected", "");
    for (const auto& payload : payloads)
        if (client.send(payload)) return 5;
    while (keepSending && !payloads.empty()) {
        // A failed send is the expected way out here. It counts as success if the end of the
        // connection is reported too.
        for (const auto& payload : payloads)
            if (client.send(payload)) return client.waitForDisconnection() ? 0 : 8;
    }
    if (readCount == 0) {
        for (;;) ::pause();
    }
    if (!client.waitForMessages(readCount)) return 6;
    std::string received;
    for (const auto& message : client.messages()) received += message + "\n";
    writeFile(folder / "received", received);
    return 0;
}

}  // namespace

ChildProcess spawnPluginChild(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    // The folder goes first because the child reads it as args.at(0) and looks for options from
    // index 1.
    std::vector<std::string> all{folder.string()};
    all.insert(all.end(), args.begin(), args.end());
    return spawnChild("plugin_child", all);
}

}  // namespace bw::test
