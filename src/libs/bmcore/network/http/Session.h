#pragma once
// A thin HTTP session over libcurl: one request per session, interceptors around the first
// request, downloads into a file or a callback, multipart forms and streamed uploads.
// Plain http is allowed to loopback hosts only and TLS is always verified.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::bm::http {

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
};
using Header = std::map<std::string, std::string, CaseInsensitiveLess>;

struct Parameter {
    std::string key;
    std::string value;
};
// Sent in the order given, each key and value percent-encoded.
using Parameters = std::vector<Parameter>;

struct Error {
    int code = 0;  // CURLcode
    std::string message;
    explicit operator bool() const noexcept { return code != 0; }
};

struct Response {
    long status_code = 0;
    std::string status_line;  // the final answer's first header line, without CR LF
    std::string text;
    Header header;
    std::string url;  // the final address after redirects
    Error error;
};

// One part of a multipart form. Text parts carry `value`; file parts carry either a path on
// disk or bytes in memory, with the file name to announce.
struct Part {
    static Part text(std::string name, std::string value, std::string contentType = {});
    static Part file(std::string name, std::filesystem::path path, std::string fileName = {},
                     std::string contentType = {});
    static Part buffer(std::string name, std::string bytes, std::string fileName, std::string contentType = {});

    enum class Kind { Text, File, Buffer };
    Kind kind = Kind::Text;
    std::string name;
    std::string value;  // text or buffer bytes
    std::filesystem::path path;
    std::string fileName;
    std::string contentType;
};
using Multipart = std::vector<Part>;

// Returns false to abort the transfer.
using WriteCallback = std::function<bool(std::string_view data)>;
// Fills at most `length` bytes and sets `length` to the count given (0 at the end); false aborts.
using ReadCallback = std::function<bool(char* buffer, std::size_t& length)>;
using ProgressCallback = std::function<bool(std::int64_t downloadTotal, std::int64_t downloadNow,
                                            std::int64_t uploadTotal, std::int64_t uploadNow)>;

class Session;

class Interceptor {
public:
    virtual ~Interceptor() = default;
    virtual Response intercept(Session& session) = 0;

protected:
    // Runs the next interceptor, or the transfer itself.
    static Response proceed(Session& session);
};

class Session {
public:
    Session();
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void setUrl(std::string url);
    const std::string& url() const noexcept;
    void setParameters(Parameters parameters);
    const Parameters& parameters() const noexcept;
    // The URL followed, when there are parameters, by "?" and the encoded parameters.
    std::string fullUrl() const;

    void setHeader(Header header);
    // Adds or replaces (names compared without regard to case).
    void updateHeader(const Header& header);
    const Header& header() const noexcept;

    void setTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds timeout() const noexcept;
    // A transfer that moves no byte either way for this long fails, whatever its time-out;
    // 0 or less watches nothing. Whole seconds: an idle transfer is looked at once a second.
    void setStallTimeout(std::chrono::seconds stall);
    std::chrono::seconds stallTimeout() const noexcept;
    // Bytes per second; 0 or less sets none.
    void setLimitRate(std::int64_t upload, std::int64_t download);
    std::int64_t uploadLimit() const noexcept;
    std::int64_t downloadLimit() const noexcept;
    void setUserAgent(std::string userAgent);
    const std::string& userAgent() const noexcept;
    void setBearer(std::string token);
    bool hasBearer() const noexcept;

    void setBody(std::string body);
    void setMultipart(Multipart parts);
    // Streamed body of exactly `length` bytes; fewer bytes fail the request.
    void setReadCallback(ReadCallback read, std::int64_t length);
    void setProgressCallback(ProgressCallback progress);
    // On by default. Off, a redirect is the request's answer: a streamed upload must not turn
    // into a GET of the new address and pass for sent.
    void setFollowRedirects(bool follow);

    // Interceptors take part in the first request only, the first added outermost.
    void addInterceptor(std::shared_ptr<Interceptor> interceptor);

    Response Get();
    Response Head();
    Response Post();
    Response Put();
    Response Delete();
    // The body goes into the file (created or truncated), never whole into memory.
    Response Download(const std::filesystem::path& file);
    Response Download(WriteCallback write);

private:
    friend class Interceptor;
    struct Impl;
    Response start(int action);
    Response proceedChain();
    std::unique_ptr<Impl> impl_;
};

// Lower-case "scheme://host[:port]" of an address with the default port left out; empty when
// the address cannot be read.
std::string originOf(std::string_view url);
// True for localhost, 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);
// The run-time libcurl version text, "0" when libcurl gives none.
std::string curlVersion();

}  // namespace bw::bm::http
