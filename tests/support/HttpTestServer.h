#pragma once
// A loopback HTTP(S) server for tests: answers per route, captures every request in arrival
// order. Binds 127.0.0.1 on a free port and serves on its own thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bw::test {

struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType = "text/plain";  // empty: none added
    std::chrono::milliseconds delay{0};      // before answering
    bool drop = false;                       // sends the headers, then closes mid-body
    bool hold = false;                       // sends the headers and part of the body, then waits
                                             // until the server stops
    std::uint64_t generatedBytes = 0;        // a body of this many bytes, made on the fly
    std::string redirectTo;                  // 302 with this Location
};

struct CapturedPart {
    std::string name;
    std::string fileName;
    std::string contentType;
    std::string bytes;
};

struct CapturedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<CapturedPart> parts;  // multipart bodies, in order
    // From the end of the request headers to the last byte of the body.
    std::chrono::steady_clock::duration bodyTime{};

    std::size_t headerCount(const std::string& name) const;
    std::string header(const std::string& name) const;  // empty when absent
};

// The byte at `offset` of a generated body.
char generatedByte(std::uint64_t offset);

class HttpTestServer {
public:
    HttpTestServer();  // plain http
    // https with the given certificate chain and key (PEM files).
    HttpTestServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port><path>" (https for a TLS server).
    std::string url(const std::string& path = "") const;

    // Any method on `path`; a sequence answers in turn and then repeats its last answer.
    void route(const std::string& path, HttpAnswer answer);
    void route(const std::string& path, std::vector<HttpAnswer> sequence);

    std::vector<CapturedRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes a self-signed certificate for 127.0.0.1 / localhost and its key. Throws on failure.
void makeSelfSignedCertificate(const std::filesystem::path& certificate, const std::filesystem::path& key);

}  // namespace bw::test
