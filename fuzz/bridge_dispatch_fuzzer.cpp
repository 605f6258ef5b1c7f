// Feeds arbitrary bytes, as one message, to the dispatch of a bridge server over the tests'
// interface, with a real page connection: nothing may crash or escape, and a message is answered
// at most once (and only a "method" message at all).
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "TestInterface.h"
#include "ipc/PipePath.h"
#include "jcpp/JCppServer.h"
#include "platform/UnixSocket.h"
#include "winsupport/WinRunLoop.h"

namespace bp = bw::platform;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The tests' interface without its members that allocate what the input asks for.
class FuzzImpl : public bw::test::TestImpl {
public:
    std::string rawText(int size) override { return TestImpl::rawText(std::clamp(size, 0, 64)); }
    int fail(int kind) override { return TestImpl::fail(kind == 8 ? 0 : kind); }
    boost::future<int> failLater(int kind) override { return TestImpl::failLater(kind == 8 ? 0 : kind); }
};

struct Harness {
    BW::Winsupport::WinRunLoop loop;
    std::unique_ptr<bw::bm::jcpp::JCppServer<bw::test::TestInterface>> server;
    bp::UniqueFd page;
    std::uint64_t pageId = 0;

    Harness() {
        // A runtime folder of its own, so that another run's server never holds the name.
        static char folder[] = "/tmp/bm-bridge-fuzz-XXXXXX";
        check(::mkdtemp(folder) != nullptr);
        // The server lives until the process ends; its folder goes then.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        ::setenv("BM_RUNTIME_DIR", (std::string(folder) + "/run").c_str(), 1);
        loop.makeMain();
        server = std::make_unique<bw::bm::jcpp::JCppServer<bw::test::TestInterface>>(std::make_shared<FuzzImpl>());
        page = bp::connectUnixSocket(
            bw::bm::ipc::pipePath(bw::bm::jcpp::JCppTraits<bw::test::TestInterface>::endpointName));
        check(static_cast<bool>(page));
        send(R"({"type":"export","names":["probe"]})");
        while (server->exporterConnectionId() == 0) check(loop.waitOnce());
        pageId = server->exporterConnectionId();
    }

    void send(const std::string& text) {
        const auto n = static_cast<std::uint32_t>(text.size());
        const unsigned char header[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                         static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
        const bp::ConstBuffer buffers[2] = {{header, 4}, {text.data(), text.size()}};
        check(bp::sendAllSocket(page.get(), buffers, 2));
    }

    // Runs the loop until everything queued so far has run.
    void drain() {
        bool done = false;
        BW::Winsupport::WinRunLoop::postToMain([&] { done = true; });
        while (!done) check(loop.waitOnce());
    }

    // Replies ("success"/"failure") read from the page's socket without waiting.
    int replies() {
        int count = 0;
        for (;;) {
            pollfd p{page.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return count;
            unsigned char header[4];
            check(bp::readSocket(page.get(), header, 4) == 4);
            const std::uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t(header[3]) << 24);
            std::string text(n, '\0');
            std::size_t got = 0;
            while (got < n) {
                const long r = bp::readSocket(page.get(), text.data() + got, n - got);
                check(r > 0);
                got += static_cast<std::size_t>(r);
            }
            const auto message = nlohmann::json::parse(text);
            const auto& type = message.at("type");
            if (type == "success" || type == "failure") ++count;
        }
    }
};

bool isMethodMessage(const std::uint8_t* data, std::size_t size) {
    try {
        const auto message = nlohmann::json::parse(data, data + size);
        return message.is_object() && message.contains("type") && message["type"] == "method";
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness;  // lives for the whole run
    harness->server->dispatchMessage(harness->pageId, reinterpret_cast<const char*>(data), size);
    harness->drain();
    const int replies = harness->replies();
    check(replies <= (isMethodMessage(data, size) ? 1 : 0));
    return 0;
}
