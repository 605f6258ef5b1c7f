/*
 * Times a bare Chromium from just before its process is spawned to the load event of one page.
 * Commands and answers are JSON messages, each ended by a zero byte, over a socket pair. The order
 * is fixed: create a target, attach to it, enable page events, navigate, wait for the event, then
 * close the browser.
 */
#include "BareChromium.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/Process.h"

namespace bw::bench {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double chromiumStartToLoad(const fs::path& profile, const std::string& url) {
    // A socket pair carries both directions, so one end can serve as Chromium's descriptor 3,
    // where it reads, and 4, where it writes.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    bw::platform::SpawnOptions opt;
    opt.argv = {"chromium-headless-shell", "--remote-debugging-pipe", "--user-data-dir=" + profile.string(),
                "--headless", "--no-first-run"};
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) opt.argv.push_back("--no-sandbox");
    opt.searchPath = true;
    opt.stdoutMode = bw::platform::StdioMode::Null;
    opt.stderrMode = bw::platform::StdioMode::Null;
    opt.extraFds = {{sv[1], 3}, {sv[1], 4}};
    opt.newProcessGroup = true;
    const auto start = Clock::now();
    // The parent's copy of the child's end is closed next; while it stayed open, recv could not
    // report that Chromium had gone.
    auto chromium = bw::platform::Process::spawn(opt);
    ::close(sv[1]);
    const int fd = sv[0];
    std::string buffer;
    auto send = [fd](const json& m) {
        const std::string text = m.dump() + std::string(1, '\0');
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("pipe write");
    };
    // Bytes past the zero byte stay in the buffer for the next call. The 60 seconds apply to each
    // wait, not to the whole exchange.
    auto next = [&]() -> json {
        for (;;) {
            const auto end = buffer.find('\0');
            if (end != std::string::npos) {
                json m = json::parse(buffer.substr(0, end));
                buffer.erase(0, end + 1);
                return m;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) throw std::runtime_error("chromium did not answer");
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) throw std::runtime_error("chromium closed its pipe");
            buffer.append(buf, static_cast<std::size_t>(n));
        }
    };
    // Drops every message that is not the awaited answer, events included.
    auto reply = [&](int id) {
        for (;;) {
            json m = next();
            if (m.value("id", -1) == id) return m;
        }
    };
    send({{"id", 1}, {"method", "Target.createTarget"}, {"params", {{"url", "about:blank"}}}});
    const std::string target = reply(1)["result"]["targetId"];
    send({{"id", 2}, {"method", "Target.attachToTarget"}, {"params", {{"targetId", target}, {"flatten", true}}}});
    const std::string session = reply(2)["result"]["sessionId"];
    send({{"id", 3}, {"sessionId", session}, {"method", "Page.enable"}});
    reply(3);
    send({{"id", 4}, {"sessionId", session}, {"method", "Page.navigate"}, {"params", {{"url", url}}}});
    // Reads with next(), since reply(4) would discard a load event that arrived before the answer.
    for (;;) {
        json m = next();
        if (m.value("method", "") == "Page.loadEventFired" && m.value("sessionId", "") == session) break;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    send({{"id", 5}, {"method", "Browser.close"}});
    if (!chromium.waitFor(std::chrono::seconds(10))) chromium.killGroup(SIGKILL);
    chromium.wait();
    ::close(fd);
    return ms;
}

}  // namespace bw::bench
