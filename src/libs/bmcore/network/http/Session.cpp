/*
 * Carries out HTTP requests with libcurl. A Session gathers settings; a request goes through start
 * to the interceptors and then to Impl::perform, which sets up a fresh libcurl handle. The
 * callbacks share one Transfer for the answer and one BodySource per body or form part, which
 * perform keeps until libcurl is done, and they pass bytes through a Pacer that holds the speed
 * limit. A failed transfer comes back in Response::error instead of being thrown. Plain http is
 * held to the loopback at three points: the first address, each redirect and each socket.
 */
#include "bmcore/network/http/Session.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/FileIo.h"

namespace bw::bm::http {
namespace {

// The two downloads are GET requests that differ in where the body goes.
enum Action { kGet, kHead, kPost, kPut, kDelete, kDownloadFile, kDownloadCallback };

// The receive buffer of a download at full speed (libcurl's default is 16 KiB).
constexpr long kDownloadBufferBytes = 256 * 1024;

// Changes ASCII letters only and ignores the locale, so header names and hosts compare the same
// way everywhere.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// libcurl wants this before its other calls. If it throws, the flag stays unset and the next
// caller tries again.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot start.");
    });
}

// A length of 0 makes libcurl measure the text itself, which for an empty string still gives an
// empty result.
std::string escape(CURL* curl, const std::string& s) {
    char* e = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
    if (!e) throw std::bad_alloc();
    std::string out(e);
    curl_free(e);
    return out;
}

struct UrlParts {
    std::string scheme, host, port;
};

// Gives scheme and host in lower case, ready to be compared, and nothing when either is missing or
// the address cannot be read.
std::optional<UrlParts> parseUrl(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlParts> result;
    std::string text(url);
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        UrlParts parts;
        auto get = [&](CURLUPart what, std::string& into, unsigned flags) {
            char* v = nullptr;
            if (curl_url_get(u, what, &v, flags) != CURLUE_OK) return false;
            into = v;
            curl_free(v);
            return true;
        };
        // Scheme and host are required, while a failed port is ignored. The default-port flag
        // fills in a port that was not written, so https without one gives "443".
        if (get(CURLUPART_SCHEME, parts.scheme, 0) && get(CURLUPART_HOST, parts.host, 0)) {
            get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
            parts.scheme = lowered(parts.scheme);
            parts.host = lowered(parts.host);
            result = parts;
        }
    }
    curl_url_cleanup(u);
    return result;
}

bool loopbackAddress(const sockaddr* addr) {
    if (addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        // The whole block with first byte 127 is loopback: 0x7F000001 shifted right by 24 bits is
        // 127.
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        // A mapped address carries the IPv4 address in its last four bytes, so byte 12 is its
        // first.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// Runs after the name look-up, on the address about to be connected to, so a host name that
// resolves to another machine is stopped here even when its text looked local. A bad socket makes
// the connection attempt fail.
curl_socket_t openLoopbackOnly(void*, curlsocktype, curl_sockaddr* address) {
    if (!loopbackAddress(&address->addr)) return CURL_SOCKET_BAD;
    // Close-on-exec keeps a program started meanwhile from inheriting the connection.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Appends the escaped parameters to a query that is already there or begins one: "?a=1" with b set
// to "x y" becomes "?a=1&b=x%20y".
std::string withQuery(const std::string& url, const Parameters& parameters) {
    if (parameters.empty()) return url;
    globalInit();
    std::unique_ptr<CURL, void (*)(CURL*)> tmp(curl_easy_init(), curl_easy_cleanup);
    if (!tmp) throw std::bad_alloc();
    std::string q;
    for (const auto& p : parameters) {
        if (!q.empty()) q += '&';
        q += escape(tmp.get(), p.key) + "=" + escape(tmp.get(), p.value);
    }
    return url + (url.find('?') == std::string::npos ? "?" : "&") + q;
}

}  // namespace

// Two names are the same key when neither sorts before the other, so "Content-Type" and
// "content-type" are equal.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

// Has no file name, and perform sends none for this kind.
Part Part::text(std::string name, std::string value, std::string contentType) {
    Part p;
    p.kind = Kind::Text;
    p.name = std::move(name);
    p.value = std::move(value);
    p.contentType = std::move(contentType);
    return p;
}

// The file is neither opened nor measured here but when the request is performed. An empty
// fileName is then replaced by the path's last component.
Part Part::file(std::string name, std::filesystem::path path, std::string fileName, std::string contentType) {
    Part p;
    p.kind = Kind::File;
    p.name = std::move(name);
    p.path = std::move(path);
    p.fileName = std::move(fileName);
    p.contentType = std::move(contentType);
    return p;
}

// The bytes share the value field with text parts; the kind is what makes perform send a file name
// with them.
Part Part::buffer(std::string name, std::string bytes, std::string fileName, std::string contentType) {
    Part p;
    p.kind = Kind::Buffer;
    p.name = std::move(name);
    p.value = std::move(bytes);
    p.fileName = std::move(fileName);
    p.contentType = std::move(contentType);
    return p;
}

// Drops a port that is the scheme's default, so https with and without 443 give the same origin,
// while 8443 stays part of it. An address that cannot be read gives the empty string, which
// callers must not take for a match.
std::string originOf(std::string_view url) {
    auto parts = parseUrl(url);
    if (!parts) return {};
    std::string origin = parts->scheme + "://" + parts->host;
    const bool defaultPort =
        (parts->scheme == "https" && parts->port == "443") || (parts->scheme == "http" && parts->port == "80");
    if (!parts->port.empty() && !defaultPort) origin += ":" + parts->port;
    return origin;
}

bool isLoopbackHost(std::string_view hostIn) {
    std::string host = lowered(hostIn);
    // An IPv6 host stands in brackets within an address, and inet_pton does not accept them.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The name is accepted without a look-up; openLoopbackOnly still checks the address it
    // resolves to.
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string curlVersion() {
    globalInit();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return (info && info->version) ? std::string(info->version) : std::string("0");
}

// Settings stay from one request to the next, while the action and the two download pointers
// belong to the call in progress. Of body, multipart and read at most one is set, because the
// setter of each clears the other two.
struct Session::Impl {
    std::string url;
    Parameters parameters;
    Header header;
    std::chrono::milliseconds timeout{0};
    std::chrono::seconds stall{0};
    std::int64_t uploadLimit = 0;
    std::int64_t downloadLimit = 0;
    std::string userAgent;
    std::optional<std::string> bearer;
    std::optional<std::string> body;
    std::optional<Multipart> multipart;
    ReadCallback read;
    // Negative until setReadCallback gives the length, which has to be known before sending.
    std::int64_t readLength = -1;
    ProgressCallback progress;
    bool followRedirects = true;
    std::vector<std::shared_ptr<Interceptor>> interceptors;
    // The interceptor that proceedChain calls next; it is moved on before the call.
    std::size_t nextInterceptor = 0;
    // Set by the first request; from then on requests go straight to perform.
    bool firstRequestDone = false;

    int action = kGet;
    // Borrowed from the arguments of Download for the length of the call, as is the callback
    // below.
    const std::filesystem::path* downloadFile = nullptr;
    WriteCallback* downloadCallback = nullptr;

    Response perform();
};

namespace {

// Lets bytes pass no faster than the limit allows for the time elapsed, waiting when needed.
// libcurl's own limits let a body that fits the socket buffers pass at once.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    // A rate of 0 or less lets everything through at once. Without a deadline, grant waits as long
    // as the rate demands.
    Pacer(std::int64_t rate, std::optional<Clock::time_point> deadline) : rate_(rate), deadline_(deadline) {}

    // How many of `want` bytes may go now (waits for some); 0 when the deadline passed first.
    std::size_t grant(std::size_t want) {
        if (rate_ <= 0 || want == 0) return want;
        const Clock::time_point now = Clock::now();
        // Time counts from the first bytes asked for, so the time spent connecting earns no
        // allowance.
        if (!started_) {
            started_ = true;
            start_ = now;
        }
        // Small waits keep libcurl's own checks (progress, time-out) running between pieces.
        const double need = static_cast<double>(std::min<std::uint64_t>(want, std::max<std::int64_t>(rate_ / 20, 1)));
        // With a rate of 1000 bytes a second and 200 wanted, need is 50. At the start the
        // allowance is 0, so it sleeps 0.05 s and then grants about 50. The loop measures again
        // after each sleep, as rounding may leave the allowance just short.
        for (;;) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
            // The limit is an average since the start: time in which little was moved adds to what
            // may go later.
            const double allowance = static_cast<double>(rate_) * elapsed - static_cast<double>(spent_);
            if (allowance >= need)
                return allowance >= static_cast<double>(want) ? want : static_cast<std::size_t>(allowance);
            const auto wake = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                 (need - allowance) / static_cast<double>(rate_)));
            // When the next piece would come too late, the rest of the time is waited out and 0
            // returned. The flag lets perform report a time-out instead of the abort that libcurl
            // sees.
            if (deadline_ && wake >= *deadline_) {
                std::this_thread::sleep_until(*deadline_);
                timedOut_ = true;
                return 0;
            }
            std::this_thread::sleep_until(wake);
        }
    }
    // Kept apart from grant because fewer bytes may move than were granted, as when a file read
    // comes back short.
    void spend(std::size_t n) noexcept { spent_ += n; }
    bool timedOut() const noexcept { return timedOut_; }

private:
    std::int64_t rate_;
    std::optional<Clock::time_point> deadline_;
    bool started_ = false;
    Clock::time_point start_;
    std::uint64_t spent_ = 0;
    bool timedOut_ = false;
};

// What the header, body and progress callbacks share during one perform. The body goes to the file
// descriptor if there is one, otherwise to the write callback, otherwise into the response's text.
struct Transfer {
    Response* response = nullptr;
    int fd = -1;
    WriteCallback* write = nullptr;
    Pacer* pacer = nullptr;
    ProgressCallback* progress = nullptr;
    // The watch on a transfer that stopped moving: libcurl calls the progress function about once
    // a second while nothing moves. Its own low-speed check averages over several seconds.
    std::chrono::seconds stall{0};
    // Starts at the beginning of perform, so a connection that is slow to open counts towards the
    // stall as well.
    std::chrono::steady_clock::time_point lastMove;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    // Tells perform why the transfer was ended, since libcurl itself just reports that a callback
    // aborted it.
    bool stalled = false;
    bool inHeaderBlock = false;
    // Redirects of a transfer that must stay on this machine are judged before libcurl follows
    // them: a host name it followed would be looked up first, and the look-up leave the machine.
    CURL* handle = nullptr;
    bool judgeRedirects = false;
    long status = 0;  // of the answer whose headers arrive
    bool redirectRefused = false;
};

// Where a "Location" of the answer to `current` leads; empty when it cannot be read.
std::string sessionRedirectHost(const char* current, const std::string& location) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || !current) return {};
    // The answer's address is set first, so that setting a relative location next resolves against
    // it.
    if (curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK) return {};
    // Relative to the answer's own address, as libcurl resolves it; any scheme is read.
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return {};
    std::string text(host);
    curl_free(host);
    return text;
}

bool deliver(Transfer* t, const char* data, size_t n) {
    // A failed write ends the transfer as an error.
    if (t->fd >= 0) return bw::bm::utils::writeAll(t->fd, data, n) == 0;
    if (t->write) {
        // An exception must not pass through libcurl's C code, so it is turned into a failed
        // write.
        try {
            return (*t->write)(std::string_view(data, n));
        } catch (...) {
            return false;
        }
    }
    t->response->text.append(data, n);
    return true;
}

// Delivers one block in as many pieces as the pacer grants. Returning a count other than n makes
// libcurl end the transfer with a write error, which is how a passed deadline or a failed delivery
// stops it.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    size_t done = 0;
    while (done < n) {
        const size_t granted = t->pacer->grant(n - done);
        if (granted == 0 || !deliver(t, data + done, granted)) return 0;
        t->pacer->spend(granted);
        done += granted;
    }
    return n;
}

// Called by libcurl with one complete header line at a time.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer (after a redirect or an interim 1xx) starts a fresh header set.
        t->response->status_line = std::string(line);
        t->response->header.clear();
        const auto space = line.find(' ');
        // Reads the three characters after the first space, so "HTTP/2 301" gives 301; a line
        // without a space gives 0.
        t->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return n;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is passed over here.
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // A Location counts as a redirect with a 3xx status only; with a 201, for instance, it is
    // stored like any other header.
    if (t->judgeRedirects && t->status >= 300 && t->status <= 399 && lowered(name) == "location") {
        char* current = nullptr;
        curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &current);
        // A target that cannot be read gives an empty host, which is not loopback, so it is
        // refused too.
        if (!isLoopbackHost(sessionRedirectHost(current, std::string(value)))) {
            t->redirectRefused = true;
            return 0;  // ends the transfer before the next hop is looked up
        }
    }
    auto [it, inserted] = t->response->header.emplace(name, std::string(value));
    // Repeated headers are joined in order of arrival: the values "a" and "b" become "a, b".
    if (!inserted) it->second += ", " + std::string(value);
    return n;
}

// One body, or one part of a form, read by libcurl through the pacer: bytes in memory, an open
// file, or the caller's read callback (which cannot go back).
struct BodySource {
    Pacer* pacer = nullptr;
    std::string_view memory;
    int fd = -1;
    ReadCallback* callback = nullptr;
    // The length declared to libcurl before sending; readBody hands out no more than this.
    std::int64_t size = 0;
    std::int64_t offset = 0;
    std::string failure;  // why reading stopped short, for the caller's error

    BodySource() = default;
    // A copy would close the same descriptor twice, and libcurl keeps the address of the source.
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;
    ~BodySource() {
        if (fd >= 0) ::close(fd);
    }
};

// Returns the number of bytes placed in the buffer. Zero tells libcurl that the body is complete,
// so it is returned only once the declared size is reached; trouble before that returns the abort
// code.
size_t readBody(char* buffer, size_t size, size_t count, void* user) {
    auto* src = static_cast<BodySource*>(user);
    const std::int64_t left = src->size - src->offset;
    if (left <= 0) return 0;
    const std::size_t want = std::min<std::uint64_t>(size * count, static_cast<std::uint64_t>(left));
    const std::size_t granted = src->pacer->grant(want);
    // Something was wanted, so a grant of 0 means that the deadline passed.
    if (granted == 0) return CURL_READFUNC_ABORT;
    std::size_t given = 0;
    if (src->callback) {
        given = granted;
        try {
            // The callback receives the room in the buffer through given and writes back how many
            // bytes it supplied.
            if (!(*src->callback)(buffer, given)) return CURL_READFUNC_ABORT;
        } catch (...) {
            return CURL_READFUNC_ABORT;
        }
        // A count above the room offered cannot be a true number of bytes written there.
        if (given > granted) return CURL_READFUNC_ABORT;
        // Stop at once: the server would wait for the missing bytes until its own time-out.
        if (given == 0) {
            src->failure = "The body ended before its declared length of " + std::to_string(src->size) + " bytes.";
            return CURL_READFUNC_ABORT;
        }
    } else if (src->fd >= 0) {
        ssize_t n;
        do {
            // Reads at the source's own offset and not at the descriptor's position, so seekBody
            // needs to change just that number.
            n = ::pread(src->fd, buffer, granted, static_cast<off_t>(src->offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // A file that shrank since the form was made would leave the declared length unmet.
            src->failure = n == 0 ? "A file of the form ended before its size when the form was made."
                                  : std::string("A file of the form cannot be read: ") + std::strerror(errno);
            return CURL_READFUNC_ABORT;
        }
        given = static_cast<std::size_t>(n);
    } else {
        std::memcpy(buffer, src->memory.data() + src->offset, granted);
        given = granted;
    }
    // Counts what was supplied, not what was granted, so a short read does not use up allowance.
    src->pacer->spend(given);
    src->offset += static_cast<std::int64_t>(given);
    return given;
}

// libcurl goes back in a body that it has to send again, as after some redirects. For a streamed
// body the answer leaves libcurl free to find another way, while a position outside the body is a
// failure. The very end is a valid position.
int seekBody(void* user, curl_off_t offset, int origin) {
    auto* src = static_cast<BodySource*>(user);
    if (src->callback) return CURL_SEEKFUNC_CANTSEEK;
    if (origin != SEEK_SET || offset < 0 || offset > src->size) return CURL_SEEKFUNC_FAIL;
    src->offset = offset;
    return CURL_SEEKFUNC_OK;
}

// A result other than 0 makes libcurl end the transfer.
int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stall.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        // Movement in either direction restarts the watch. With a stall of 30 s, equal counters
        // are tolerated until 30 s have passed since the last change.
        if (dlNow != t->lastDown || ulNow != t->lastUp) {
            t->lastDown = dlNow;
            t->lastUp = ulNow;
            t->lastMove = now;
        } else if (now - t->lastMove >= t->stall) {
            t->stalled = true;
            return 1;
        }
    }
    if (!t->progress) return 0;
    try {
        // The caller's callback returns true to go on, the reverse of what libcurl expects.
        return (*t->progress)(dlTotal, dlNow, ulTotal, ulNow) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

// An empty message is replaced by libcurl's own text for the code.
Response transportError(std::string url, CURLcode code, const std::string& message) {
    Response r;
    r.url = std::move(url);
    r.error.code = static_cast<int>(code);
    r.error.message = message.empty() ? curl_easy_strerror(code) : message;
    return r;
}

}  // namespace

Response Session::Impl::perform() {
    globalInit();
    // Taken before the request is prepared, so opening the form's files counts against the pacers'
    // deadline.
    const auto began = std::chrono::steady_clock::now();
    const std::string address = withQuery(url, parameters);

    auto parts = parseUrl(address);
    if (!parts || parts->host.empty())
        return transportError(address, CURLE_URL_MALFORMAT, "The address cannot be read.");
    const bool https = parts->scheme == "https";
    if (!https && !(parts->scheme == "http" && isLoopbackHost(parts->host)))
        return transportError(address, CURLE_UNSUPPORTED_PROTOCOL,
                              "Only https, or http to a loopback host, is allowed.");

    // A new handle for each request, so no option of an earlier one carries over.
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::bad_alloc();
    CURL* h = curl.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Response response;
    Transfer transfer;
    transfer.response = &response;
    transfer.handle = h;
    transfer.judgeRedirects = !https && followRedirects;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    // An https request may not fall back to http, neither at first nor by redirect. One that began
    // as http may move to https, but its sockets stay bound to the loopback.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
    // Keeps the credentials from following a redirect to another host.
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate name the host that was asked for.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!https) {
        // Every hop of a plain-http request stays on this machine; a proxy here would carry a
        // hop on to another host, so none is used, whatever the environment names.
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openLoopbackOnly);
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    // At 0 the option is left unset and the request has no overall time limit.
    if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (uploadLimit > 0) curl_easy_setopt(h, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(uploadLimit));
    if (downloadLimit > 0) curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(downloadLimit));
    // A body of any size at full speed: larger pieces than libcurl's 16 KiB mean a sixteenth of
    // the reads, callbacks and writes. A limited speed keeps the small pieces its pacing wants.
    if ((action == kDownloadFile || action == kDownloadCallback) && downloadLimit == 0)
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kDownloadBufferBytes);
    // libcurl puts these into header lines as given: a line break would add headers of its own.
    if (userAgent.find_first_of("\r\n") != std::string::npos ||
        (bearer && bearer->find_first_of("\r\n") != std::string::npos))
        return transportError(address, CURLE_BAD_FUNCTION_ARGUMENT, "A header holds a line break.");
    if (!userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    if (bearer) {
        // libcurl uses the token only when bearer is among the permitted methods.
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
        curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, bearer->c_str());
    }

    curl_slist* headers = nullptr;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerGuard(nullptr, curl_slist_free_all);
    auto addHeader = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers, line.c_str());
        // A failed append leaves the list so far intact, and the guard still owns it.
        if (!next) throw std::bad_alloc();
        headers = next;
        // The head usually stays the same pointer, so the guard has to let go first: a plain reset
        // would free the list just extended.
        headerGuard.release();
        headerGuard.reset(headers);
    };
    for (const auto& [name, value] : header) {
        // A colon in the name is refused as well, because it would end the name early.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            return transportError(address, CURLE_BAD_FUNCTION_ARGUMENT, "A header holds a line break.");
        // libcurl reads "Name:" with nothing after it as an order to remove that header; "Name;"
        // sends it with an empty value.
        addHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    // Removes the Expect header that libcurl may add to larger bodies, and with it the wait for an
    // interim answer, unless the caller set one.
    if (!header.count("Expect")) addHeader("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // A server that stops sending, or stops reading, with the connection open would otherwise
    // hold the request until the whole time-out, an hour for a download.
    transfer.stall = stall;
    transfer.lastMove = began;
    if (progress) transfer.progress = &progress;
    if (progress || stall.count() > 0) {
        // libcurl does not call the progress function while this option has its default value.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    }

    // Both directions are paced here, whatever the body's source; libcurl's limits stay as well.
    std::optional<Pacer::Clock::time_point> deadline;
    // A time-out beyond the clock's range (a configured "never") sets no deadline.
    using Clock = Pacer::Clock;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - began);
    if (timeout.count() > 0 && timeout < room) deadline = began + timeout;
    // Each direction has an allowance of its own, so a long upload takes nothing from the answer,
    // but both share the deadline.
    Pacer uploadPacer(uploadLimit, deadline);
    Pacer downloadPacer(downloadLimit, deadline);
    transfer.pacer = &downloadPacer;
    // Held by pointer because libcurl keeps the address of each source, which must not move when
    // the vector grows. Declared before the form, so the form is released first.
    std::vector<std::unique_ptr<BodySource>> sources;
    auto addSource = [&]() -> BodySource& {
        sources.push_back(std::make_unique<BodySource>());
        sources.back()->pacer = &uploadPacer;
        return *sources.back();
    };
    auto readWith = [&](BodySource& src) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &src);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekBody);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &src);
    };
    std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(nullptr, curl_mime_free);

    switch (action) {
        case kGet:
        case kDownloadFile:
        case kDownloadCallback: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
        case kHead: curl_easy_setopt(h, CURLOPT_NOBODY, 1L); break;
        // Changes the verb alone; a body set on the session is not sent with it.
        case kDelete: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
        case kPost:
        case kPut:
            if (multipart) {
                mime.reset(curl_mime_init(h));
                if (!mime) throw std::bad_alloc();
                for (const Part& p : *multipart) {
                    curl_mimepart* part = curl_mime_addpart(mime.get());
                    if (!part) throw std::bad_alloc();
                    // Each part gets its own source and offset, while all of them draw on the one
                    // upload pacer.
                    BodySource& src = addSource();
                    std::string fileName = p.fileName;
                    if (p.kind == Part::Kind::File) {
                        // Non-blocking so that a pipe without a writer is refused below, not waited on.
                        src.fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                        struct stat st {};
                        // The open descriptor is examined, not the path, so type and size belong
                        // to the very file that is read. The source already owns the descriptor
                        // and closes it on the early returns.
                        if (src.fd < 0 || ::fstat(src.fd, &st) != 0)
                            return transportError(address, CURLE_READ_ERROR,
                                                  "Cannot open " + p.path.string() + ": " + std::strerror(errno));
                        if (!S_ISREG(st.st_mode))
                            return transportError(address, CURLE_READ_ERROR,
                                                  p.path.string() + " is not a regular file.");
                        src.size = st.st_size;
                        if (fileName.empty()) fileName = p.path.filename().string();
                    } else {
                        // A view into the session's own part, which stays in place during the
                        // transfer.
                        src.memory = p.value;
                        src.size = static_cast<std::int64_t>(p.value.size());
                    }
                    CURLcode rc = curl_mime_name(part, p.name.c_str());
                    // With the size given, libcurl can announce the length of the form; readBody
                    // then has to deliver exactly that much.
                    if (rc == CURLE_OK)
                        rc = curl_mime_data_cb(part, static_cast<curl_off_t>(src.size), readBody, seekBody, nullptr,
                                               &src);
                    if (rc == CURLE_OK && p.kind != Part::Kind::Text) rc = curl_mime_filename(part, fileName.c_str());
                    if (rc == CURLE_OK && !p.contentType.empty()) rc = curl_mime_type(part, p.contentType.c_str());
                    if (rc != CURLE_OK) return transportError(address, rc, {});
                }
                curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
                // libcurl sends a form as POST, so for PUT just the verb is replaced.
                if (action == kPut) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            } else if (read) {
                BodySource& src = addSource();
                src.callback = &read;
                src.size = readLength;
                readWith(src);
                if (action == kPut) {
                    // Uploading already means PUT to libcurl, so no verb has to be set here.
                    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
                    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(readLength));
                } else {
                    curl_easy_setopt(h, CURLOPT_POST, 1L);
                    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(readLength));
                }
            } else {
                BodySource& src = addSource();
                // Without a body the view stays empty, and the request goes out with a declared
                // length of 0.
                if (body) src.memory = *body;
                src.size = static_cast<std::int64_t>(src.memory.size());
                readWith(src);
                curl_easy_setopt(h, CURLOPT_POST, 1L);
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(src.size));
                if (action == kPut) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            }
            break;
    }

    int fd = -1;
    // Opened last, since opening empties the file: a request refused by the checks above leaves an
    // existing file as it was. Once the transfer has begun, the file keeps whatever arrived, even
    // when the request fails.
    if (action == kDownloadFile) {
        fd = ::open(downloadFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return transportError(address, CURLE_WRITE_ERROR,
                                  "Cannot open " + downloadFile->string() + ": " + std::strerror(errno));
        transfer.fd = fd;
    } else if (action == kDownloadCallback) {
        transfer.write = downloadCallback;
    }

    CURLcode rc = curl_easy_perform(h);
    // A write error may show up only on closing, so it counts as a failure when the transfer
    // itself went well.
    if (fd >= 0 && ::close(fd) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
    std::string readFailure;
    // The first source with a recorded reason gives the message, in the order of the form's parts.
    for (const auto& src : sources) {
        if (!src->failure.empty()) {
            readFailure = src->failure;
            break;
        }
        // A streamed body cannot be sent again, so libcurl must not call one complete that fell short.
        if (rc == CURLE_OK && src->callback && src->offset < src->size) readFailure = "The body was not sent whole.";
    }

    long status = 0;
    // Stays 0 when no answer arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status_code = status;
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    // The address after redirects; copied because the text belongs to the handle, which is gone on
    // return.
    response.url = effective ? effective : address;
    // The causes noted by the callbacks are tested before libcurl's code, because libcurl would
    // report them as a general abort or write error. A response can therefore hold both a status
    // and an error.
    if (transfer.redirectRefused) {
        response.error.code = static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL);
        response.error.message =
            "A redirect to another machine is refused: only https, or http to a loopback host, is allowed.";
    } else if (uploadPacer.timedOut() || downloadPacer.timedOut()) {
        response.error.code = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
        response.error.message =
            "The transfer did not finish within " + std::to_string(timeout.count()) + " ms at the speed limit.";
    } else if (!readFailure.empty()) {
        response.error.code = static_cast<int>(CURLE_READ_ERROR);
        response.error.message = readFailure;
    } else if (transfer.stalled) {
        response.error.code = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
        response.error.message =
            "The transfer stalled: no data was received or sent for " + std::to_string(stall.count()) + " s.";
    } else if (rc != CURLE_OK) {
        response.error.code = static_cast<int>(rc);
        // libcurl does not fill the buffer for every error, so the general text of the code is the
        // fallback.
        response.error.message = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(rc));
        // libcurl's wording of a broken connection names no party; say what happened first.
        if (rc == CURLE_PARTIAL_FILE)
            response.error.message =
                "The server closed the connection before the whole answer arrived (" + response.error.message + ").";
        else if (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR)
            response.error.message = "The connection to the server was broken (" + response.error.message + ").";
    }
    return response;
}

Session::Session() : impl_(std::make_unique<Impl>()) { globalInit(); }
Session::~Session() = default;
// A session moved from holds no Impl, so it may just be destroyed or assigned to.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

void Session::setUrl(std::string url) { impl_->url = std::move(url); }
const std::string& Session::url() const noexcept { return impl_->url; }
void Session::setParameters(Parameters parameters) { impl_->parameters = std::move(parameters); }
const Parameters& Session::parameters() const noexcept { return impl_->parameters; }

std::string Session::fullUrl() const { return withQuery(impl_->url, impl_->parameters); }

void Session::setHeader(Header header) { impl_->header = std::move(header); }
void Session::updateHeader(const Header& header) {
    for (const auto& [name, value] : header) {
        // Erased first because emplace leaves an existing entry alone; this way the new spelling
        // of the name is taken over too, and headers not named here stay.
        impl_->header.erase(name);
        impl_->header.emplace(name, value);
    }
}
const Header& Session::header() const noexcept { return impl_->header; }

void Session::setTimeout(std::chrono::milliseconds timeout) { impl_->timeout = timeout; }
std::chrono::milliseconds Session::timeout() const noexcept { return impl_->timeout; }
void Session::setStallTimeout(std::chrono::seconds stall) {
    // Compared with the steady clock's nanoseconds: a longer watch could not be counted.
    constexpr std::chrono::seconds longest(std::numeric_limits<std::int64_t>::max() / 1000000000);
    // Zero or less turns the watch off. The cap is 9223372036 s, the most whole seconds that
    // 64-bit nanoseconds can hold.
    impl_->stall = stall.count() > 0 ? std::min(stall, longest) : std::chrono::seconds(0);
}
std::chrono::seconds Session::stallTimeout() const noexcept { return impl_->stall; }
void Session::setLimitRate(std::int64_t upload, std::int64_t download) {
    // Values below 0 are stored as 0, so that perform can test for exactly 0 when it chooses the
    // larger download buffer.
    impl_->uploadLimit = upload > 0 ? upload : 0;
    impl_->downloadLimit = download > 0 ? download : 0;
}
std::int64_t Session::uploadLimit() const noexcept { return impl_->uploadLimit; }
std::int64_t Session::downloadLimit() const noexcept { return impl_->downloadLimit; }
void Session::setUserAgent(std::string userAgent) { impl_->userAgent = std::move(userAgent); }
const std::string& Session::userAgent() const noexcept { return impl_->userAgent; }
void Session::setBearer(std::string token) { impl_->bearer = std::move(token); }
bool Session::hasBearer() const noexcept { return impl_->bearer.has_value(); }

void Session::setBody(std::string body) {
    impl_->body = std::move(body);
    // A session has one body at a time, so the latest of the three body setters wins.
    impl_->multipart.reset();
    impl_->read = nullptr;
}
void Session::setMultipart(Multipart parts) {
    impl_->multipart = std::move(parts);
    impl_->body.reset();
    impl_->read = nullptr;
}
void Session::setReadCallback(ReadCallback read, std::int64_t length) {
    if (length < 0) throw std::invalid_argument("The length of a streamed body cannot be negative.");
    impl_->read = std::move(read);
    impl_->readLength = length;
    impl_->body.reset();
    impl_->multipart.reset();
}
void Session::setProgressCallback(ProgressCallback progress) { impl_->progress = std::move(progress); }
void Session::setFollowRedirects(bool follow) { impl_->followRedirects = follow; }

void Session::addInterceptor(std::shared_ptr<Interceptor> interceptor) {
    // A null pointer is dropped here because proceedChain calls each entry without a test.
    if (interceptor) impl_->interceptors.push_back(std::move(interceptor));
}

// Runs the chain for the session's first request only. The flag is set before the chain starts, so
// a request that an interceptor makes on the same session goes straight to perform and does not
// enter the chain again. What interceptors set on the session, such as the user agent, remains for
// later requests.
Response Session::start(int action) {
    impl_->action = action;
    if (impl_->firstRequestDone) return impl_->perform();
    impl_->firstRequestDone = true;
    impl_->nextInterceptor = 0;
    return proceedChain();
}

// Each interceptor that calls proceed comes back here for the next one: with two, the calls run
// first, second, transfer, and the responses return in reverse. One that does not call proceed
// ends the chain with its own response.
Response Session::proceedChain() {
    if (impl_->nextInterceptor < impl_->interceptors.size()) {
        // The copy keeps the interceptor alive and reachable even if the list changes while it
        // runs.
        auto interceptor = impl_->interceptors[impl_->nextInterceptor++];
        return interceptor->intercept(*this);
    }
    return impl_->perform();
}

// Gives derived interceptors a way to the session's chain.
Response Interceptor::proceed(Session& session) { return session.proceedChain(); }

Response Session::Get() { return start(kGet); }
Response Session::Head() { return start(kHead); }
Response Session::Post() { return start(kPost); }
Response Session::Put() { return start(kPut); }
Response Session::Delete() { return start(kDelete); }

Response Session::Download(const std::filesystem::path& file) {
    // The path is borrowed, which is enough because the whole transfer ends before this method
    // returns.
    impl_->downloadFile = &file;
    Response r = start(kDownloadFile);
    impl_->downloadFile = nullptr;
    return r;
}

Response Session::Download(WriteCallback write) {
    // Points at the parameter, which lives until the return; cleared afterwards so that no pointer
    // to it remains.
    impl_->downloadCallback = &write;
    Response r = start(kDownloadCallback);
    impl_->downloadCallback = nullptr;
    return r;
}

}  // namespace bw::bm::http
