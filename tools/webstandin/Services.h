#pragma once
// The routes of the maker's services that the stand-in answers when it has a catalogue: the web
// application and its account and catalogue requests, the account service, the host definitions,
// the update checks, the package service with Make and Push uploads, and the log and usage uploads
// (kept in a folder). A faults file, read at each request, makes every route but the page's files
// fail on purpose.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace bw::webstandin {

struct ServiceOptions {
    std::filesystem::path catalogue;
    std::filesystem::path uploads;       // empty: <catalogue>/.uploads
    std::filesystem::path passwordFile;  // the demo account's password; made when missing
    std::string email = "demo@brindle.example";
    std::filesystem::path site;    // empty: the built-in web application
    std::filesystem::path faults;  // {"mode": "500" | "garbage" | "stall", "seconds": 30}
    std::string clientVersion = "0.0.0";
    int tokenSeconds = 8 * 3600;
};

using RequestRecorder = std::function<void(const httplib::Request&, bool withBody)>;

class Services {
public:
    Services(ServiceOptions options, RequestRecorder record);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // The demo account's password (read from, or written to, the password file).
    const std::string& password() const;
    void install(httplib::Server& server);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A random password of letters and digits.
std::string makeDemoPassword();

}  // namespace bw::webstandin
