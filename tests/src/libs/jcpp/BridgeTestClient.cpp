/*
 * Speaks a length-prefixed protocol over a connected Unix socket: each message is a 4-byte size,
 * lowest byte first, then that many bytes of text. Sending hands both parts over in one call;
 * receiving reads the size and then the body through a shared helper, both against one absolute
 * deadline. A call pairs the two without matching ids, so it returns whichever message comes next.
 */
#include "BridgeTestClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "ipc/PipePath.h"
#include "platform/UnixSocket.h"

namespace bw::test {

namespace bp = bw::platform;

BridgeTestClient::BridgeTestClient(const std::string& endpointName)
        : BridgeTestClient(AtPath{}, bw::bm::ipc::pipePath(endpointName)) {}

BridgeTestClient::BridgeTestClient(AtPath, const std::filesystem::path& socketPath) {
    bw::platform::DWORD error = 0;
    fd_ = bp::connectUnixSocket(socketPath, false, &error);
    if (!fd_) throw std::runtime_error("Cannot connect to " + socketPath.string() + ": code " + std::to_string(error));
}

bool BridgeTestClient::send(const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    // A text of 258 bytes gets the header 02 01 00 00, since 258 is 1 * 256 + 2.
    const unsigned char header[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                     static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    const bp::ConstBuffer buffers[2] = {{header, 4}, {text.data(), text.size()}};
    return fd_ && bp::sendAllSocket(fd_.get(), buffers, text.empty() ? 1 : 2);
}

bool BridgeTestClient::readExactly(char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without limit, so the deadline is tested first;
        // less than one whole millisecond left counts as passed.
        if (left.count() <= 0) return false;
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const long n = bp::readSocket(fd_.get(), data + got, size - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> BridgeTestClient::receive(std::chrono::milliseconds timeout) {
    if (!fd_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    unsigned char header[4];
    if (!readExactly(reinterpret_cast<char*>(header), 4, deadline)) return std::nullopt;
    // The top byte is widened first because a value of 0x80 or more shifted by 24 does not fit in
    // an int.
    const std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t(header[3]) << 24);
    std::string text(size, '\0');
    if (size && !readExactly(text.data(), size, deadline)) return std::nullopt;
    return text;
}

std::string BridgeTestClient::call(const std::string& text, std::chrono::milliseconds timeout) {
    if (!send(text)) return {};
    // A server's empty message and a missing reply look the same here; only receive tells them
    // apart.
    return receive(timeout).value_or(std::string());
}

bool BridgeTestClient::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char byte;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_.get(), POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) continue;
        const long n = bp::readSocket(fd_.get(), &byte, 1);
        if (n == 0) return true;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Arrived data gives false and has already cost the stream one byte, so a later receive
        // would misread the framing. A read error other than the two retried above counts as
        // closed.
        return n < 0;
    }
    return false;
}

void BridgeTestClient::close() { fd_.reset(); }

}  // namespace bw::test
