/*
 * Runs an httplib server on its own thread and answers requests from a table of prepared replies.
 * Each request is copied into a log entry and matched by path to the next answer of its route, and
 * that answer then decides how the body is produced. Routes, their counters, the log and the
 * stopped flag share one mutex; a condition variable lets the destructor cut short answers that
 * are delayed or held open. Routes can be replaced while the server runs. A separate function
 * writes a certificate and key that the TLS constructor can load.
 */
#include "HttpTestServer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace bw::test {
namespace {

// Ignores case, as HTTP header names do; the cast to unsigned char keeps tolower defined for bytes
// above 127.
bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Parses the raw target because httplib's own parameters are a multimap sorted by key, which loses
// the order across keys. For "/p?b=1&&a" the empty item is skipped, giving b with "1", then a with
// an empty value.
std::vector<std::pair<std::string, std::string>> orderedQuery(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> out;
    auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string rest = target.substr(q + 1);
    std::size_t start = 0;
    // After the last item start is size() + 1, which ends the loop: "b=1" has size 3 and leaves
    // start at 4.
    while (start <= rest.size()) {
        std::size_t end = rest.find('&', start);
        if (end == std::string::npos) end = rest.size();
        std::string item = rest.substr(start, end - start);
        if (!item.empty()) {
            auto eq = item.find('=');
            std::string key = item.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
            // Decoding comes after splitting, so an escaped '&' or '=' stays part of its key or
            // value.
            out.emplace_back(httplib::detail::decode_url(key, true), httplib::detail::decode_url(value, true));
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

// Depends on the offset alone, so any piece of a body can be made or checked without the rest. The
// offset / 4096 term shifts the pattern at each 4096-byte block: offset 0 gives 'a', offset 1 'h',
// and offset 4096 'v' instead of 'u'.
char generatedByte(std::uint64_t offset) { return static_cast<char>('a' + (offset * 7 + offset / 4096) % 26); }

std::size_t CapturedRequest::headerCount(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += sameName(k, name) ? 1 : 0;
    return n;
}

std::string CapturedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return {};
}

struct HttpTestServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    bool tls = false;
    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    std::map<std::string, std::vector<HttpAnswer>> routes;
    std::map<std::string, std::size_t> served;
    std::vector<CapturedRequest> captured;

    // Runs on httplib's worker threads, possibly several at once. The reader is null for the
    // methods registered without a body.
    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        CapturedRequest c;
        c.method = req.method;
        c.path = req.path;
        c.query = orderedQuery(req.target);
        // httplib keeps headers in a multimap, so a repeated header yields one entry per
        // occurrence, which headerCount relies on.
        for (const auto& [k, v] : req.headers) c.headers.emplace_back(k, v);
        if (reader) {
            const auto bodyStart = std::chrono::steady_clock::now();
            if (req.is_multipart_form_data()) {
                (*reader)(
                    [&](const httplib::MultipartFormData& part) {
                        // Called at the start of each part, so back() in the content callback is
                        // the part being received.
                        c.parts.push_back({part.name, part.filename, part.content_type, {}});
                        return true;
                    },
                    [&](const char* data, std::size_t length) {
                        c.parts.back().bytes.append(data, length);
                        return true;
                    });
            } else {
                (*reader)([&](const char* data, std::size_t length) {
                    c.body.append(data, length);
                    return true;
                });
            }
            c.bodyTime = std::chrono::steady_clock::now() - bodyStart;
        }
        HttpAnswer answer;
        {
            std::lock_guard lock(mutex);
            // Logged before the route lookup and before any answer is sent, so unmatched paths are
            // recorded too, and a client that has its answer will find its request in the log.
            captured.push_back(std::move(c));
            auto it = routes.find(req.path);
            if (it == routes.end() || it->second.empty()) {
                answer.status = 404;
                answer.body = "no route";
            } else {
                std::size_t& n = served[req.path];
                // Copied, so route() may replace the sequence while this answer is being sent.
                // With two answers, n = 0 picks the first, and n = 1, 2 and later pick the second.
                answer = it->second[std::min(n, it->second.size() - 1)];
                ++n;
            }
        }
        if (answer.delay.count() > 0) {
            std::unique_lock lock(mutex);
            // The wait releases the mutex, so other requests go on meanwhile, and shutdown ends
            // the delay early.
            stopping.wait_for(lock, answer.delay, [&] { return stopped; });
        }
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers) res.set_header(k, v);
        if (!answer.redirectTo.empty()) {
            // 200 is the default status, so it becomes 302; any other, such as 307, is kept.
            res.status = answer.status == 200 ? 302 : answer.status;
            res.set_header("Location", answer.redirectTo);
        }
        if (answer.hold) {
            // Promises 1 MiB but sends 1000 bytes. The next call has a nonzero offset and blocks
            // until shutdown, then returns false to abort the response.
            res.set_content_provider(1 << 20, answer.contentType,
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             std::string some(1000, 'h');
                                             return sink.write(some.data(), some.size());
                                         }
                                         std::unique_lock lock(mutex);
                                         stopping.wait(lock, [&] { return stopped; });
                                         return false;
                                     });
        } else if (answer.drop) {
            res.set_content_provider(1 << 20, answer.contentType,
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // The second call aborts, so the client gets fewer bytes
                                         // than the announced length.
                                         if (offset > 0) return false;
                                         std::string some(1000, 'x');
                                         sink.write(some.data(), some.size());
                                         return true;
                                     });
        } else if (answer.generatedBytes > 0) {
            res.set_content_provider(
                answer.generatedBytes, answer.contentType,
                [total = answer.generatedBytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // At most 64 KiB per call keeps memory small for huge bodies; httplib calls
                    // again with the advanced offset. A body of 100000 bytes goes out as 65536,
                    // then 34464.
                    std::size_t n = std::min<std::uint64_t>(length, 1 << 16);
                    n = std::min<std::uint64_t>(n, total - offset);
                    std::string chunk(n, '\0');
                    for (std::size_t i = 0; i < n; ++i) chunk[i] = generatedByte(offset + i);
                    return sink.write(chunk.data(), chunk.size());
                });
        } else if (answer.contentType.empty()) {
            res.body = answer.body;  // the route's own headers name the type
        } else if (!answer.body.empty() || req.method != "HEAD") {
            // httplib sends HEAD requests to the Get handler, so they arrive here too.
            res.set_content(answer.body, answer.contentType);
        }
    }

    void start() {
        auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); };
        auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { handle(req, res, &reader); };
        // The pattern matches every path, so choosing a route, or 404, is left to handle().
        server->Get(".*", plain);
        server->Delete(".*", plain);
        server->Post(".*", withBody);
        server->Put(".*", withBody);
        server->Patch(".*", withBody);
        server->set_payload_max_length(std::numeric_limits<std::size_t>::max());
        // Binding happens before the thread starts, so the port is known and a failure can be
        // thrown to the caller.
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("The test server cannot bind a loopback port.");
        thread = std::thread([this] { server->listen_after_bind(); });
        // stop() is ignored until the accept loop runs, so the destructor could otherwise hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!server->is_running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                server->stop();
                throw std::runtime_error("The test server did not start.");
            }
            std::this_thread::yield();
        }
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex so that a waiter cannot miss the wake-up between its check and
            // its wait. This must come before stop() and join(), since a held answer would
            // otherwise keep its worker, and so the join, from ending.
            stopped = true;
        }
        stopping.notify_all();
        if (server) server->stop();
        if (thread.joinable()) thread.join();
    }
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::Server>();
    impl_->start();
}

HttpTestServer::HttpTestServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
        : impl_(std::make_unique<Impl>()) {
    auto server = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
    // SSLServer reports a bad certificate or key through is_valid() instead of throwing.
    if (!server->is_valid()) throw std::runtime_error("The test TLS server cannot load its certificate.");
    impl_->server = std::move(server);
    impl_->tls = true;
    impl_->start();
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
HttpTestServer::~HttpTestServer() = default;

// Needs no lock: the port is not written after the constructor returns.
int HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(const std::string& path) const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void HttpTestServer::route(const std::string& path, HttpAnswer answer) {
    route(path, std::vector<HttpAnswer>{std::move(answer)});
}

void HttpTestServer::route(const std::string& path, std::vector<HttpAnswer> sequence) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = std::move(sequence);
    // A replaced route starts again from its first answer. An empty sequence answers 404.
    impl_->served[path] = 0;
}

std::vector<CapturedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->captured;
}

void makeSelfSignedCertificate(const std::filesystem::path& certificate, const std::filesystem::path& keyPath) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) throw std::runtime_error("Cannot make a test key.");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago, which tolerates small clock differences, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equals subject, as a self-signed certificate requires.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // Clients that check an IP address look for it in this extension, not in the common name.
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
        X509_add_ext(x, ext, -1);
        // X509_add_ext stores a copy, so this one is still ours to free.
        X509_EXTENSION_free(ext);
    }
    // Signed last, because the signature covers all the fields set above.
    X509_sign(x, key, EVP_sha256());
    bool ok = false;
    if (FILE* f = std::fopen(certificate.c_str(), "wb")) {
        ok = PEM_write_X509(f, x) == 1;
        // fclose comes first in the condition so the file is closed even after a failed write; its
        // result also catches a failed flush.
        ok = (std::fclose(f) == 0) && ok;
    }
    // The key is written only once the certificate is; a null here, from either cause, leads to
    // the else branch.
    if (FILE* f = ok ? std::fopen(keyPath.c_str(), "wb") : nullptr) {
        ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        ok = (std::fclose(f) == 0) && ok;
    } else {
        ok = false;
    }
    X509_free(x);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("Cannot write the test certificate.");
}

}  // namespace bw::test
