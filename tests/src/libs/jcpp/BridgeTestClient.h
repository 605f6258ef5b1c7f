#pragma once
// A page stand-in for bridge tests: a raw client of the pipe layer that sends and receives whole
// message texts on a server's endpoint, byte for byte.
//
//     test::BridgeTestClient page("BrindleManagerBridge.Main");
//     page.send(R"({"type":"method","name":"getAppURL","uid":1,"args":[]})");
//     EXPECT_EQ(page.receive(), R"({"result":"...","type":"success","uid":1})");
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/UniqueFd.h"

namespace bw::test {

class BridgeTestClient {
public:
    static constexpr std::chrono::seconds kTimeout{30};

    // Connects to the endpoint in this user's runtime folder; throws std::runtime_error on failure.
    explicit BridgeTestClient(const std::string& endpointName);
    // Connects to a socket path (for a test child that cannot resolve the runtime folder itself).
    struct AtPath {};
    BridgeTestClient(AtPath, const std::filesystem::path& socketPath);

    // One message; false when the connection is gone.
    bool send(const std::string& text);
    // The next whole message, or nothing when the connection ended or `timeout` passed first.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = kTimeout);
    // Sends and returns the next message (an empty text when none came).
    std::string call(const std::string& text, std::chrono::milliseconds timeout = kTimeout);
    // Waits until the server has closed the connection; false when data came or time ran out.
    bool waitClosed(std::chrono::milliseconds timeout = kTimeout);
    void close();

private:
    bool readExactly(char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);

    bw::bm::utils::UniqueFd fd_;
};

}  // namespace bw::test
