// bm-webstandin: answers the core program's account requests on 127.0.0.1 at a free port, so
// that a sandboxed run or a test never reaches the real services. Usage and behaviour: README.md.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct StandInOptions {
    // The bridge test page of end-to-end runs and its results (bridgeTestPage below).
    std::string appFolder;
    std::string resultsFile;
    std::string cookie;  // NAME=VALUE, set by the page's answer
    bool openInBrowser = false;
    int delayMs = 0;
    bool invalidJson = false;
    std::string portFile;
    std::string logFile;
    std::map<std::string, std::string> served;  // path -> file answered for it
};

bool parseStandInOptions(int argc, char** argv, StandInOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--app-folder" || arg == "--results" || arg == "--cookie") {
            const char* v = value();
            if (!v) return false;
            (arg == "--app-folder" ? options.appFolder : arg == "--results" ? options.resultsFile : options.cookie) = v;
        } else if (arg == "--open-in-browser") {
            const char* v = value();
            if (!v) return false;
            options.openInBrowser = std::string(v) == "1";
        } else if (arg == "--delay-ms") {
            const char* v = value();
            if (!v) return false;
            options.delayMs = std::atoi(v);
        } else if (arg == "--invalid-json") {
            options.invalidJson = true;
        } else if (arg == "--port-file") {
            const char* v = value();
            if (!v) return false;
            options.portFile = v;
        } else if (arg == "--serve") {
            const char* path = value();
            const char* file = path ? value() : nullptr;
            if (!file || *path != '/') return false;
            options.served[path] = file;
        } else if (arg == "--log") {
            const char* v = value();
            if (!v) return false;
            options.logFile = v;
        } else {
            return false;
        }
    }
    return true;
}

// The bridge test page of end-to-end runs: the web application at "/" (DIR/index.html) and the
// plain files beside it, and the page's results, appended one JSON object a line.
void bridgeTestPage(httplib::Server& server, const StandInOptions& options, std::mutex& lock,
                    const std::function<void(const httplib::Request&)>& record) {
    if (!options.appFolder.empty()) {
        server.Get(R"(/([A-Za-z0-9_-]+\.(html|js|json))?)", [&options, record](const httplib::Request& req,
                                                                              httplib::Response& res) {
            record(req);
            const std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
            std::ifstream in(options.appFolder + "/" + name, std::ios::binary);
            if (!in) {
                res.status = 404;
                return;
            }
            const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            const bool html = name.ends_with(".html");
            res.set_content(content, html                     ? "text/html; charset=utf-8"
                                     : name.ends_with(".js") ? "text/javascript; charset=utf-8"
                                                             : "application/json");
            if (html && !options.cookie.empty()) res.set_header("Set-Cookie", options.cookie + "; Path=/");
        });
    }
    server.Post("/test/results", [&options, &lock, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (options.resultsFile.empty() || !body.is_object()) {
            res.status = 400;
            return;
        }
        std::lock_guard guard(lock);
        std::ofstream(options.resultsFile, std::ios::app) << body.dump() << "\n" << std::flush;
        res.set_content("{}", "application/json");
    });
}

}  // namespace

int main(int argc, char** argv) {
    StandInOptions options;
    if (!parseStandInOptions(argc, argv, options)) {
        std::cerr << "usage: " << argv[0]
                  << " [--open-in-browser 0|1] [--delay-ms N] [--invalid-json] [--port-file FILE] [--log FILE]"
                     " [--serve PATH FILE]...\n";
        return 2;
    }
    // The ending signals are taken by one thread, which stops the server.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::mutex lock;
    std::atomic<bool> openInBrowser{options.openInBrowser};
    const auto record = [&](const httplib::Request& req) {
        if (options.logFile.empty()) return;
        std::lock_guard guard(lock);
        std::ofstream log(options.logFile, std::ios::app);
        log << nlohmann::json{{"method", req.method}, {"path", req.path}, {"body", req.body}}.dump() << "\n";
    };
    const auto answer = [&](httplib::Response& res) {
        if (options.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
        if (options.invalidJson) {
            res.set_content("{\"open_in_browser\": ", "application/json");
            return;
        }
        res.set_content(nlohmann::json{{"open_in_browser", openInBrowser.load()}}.dump(), "application/json");
    };

    httplib::Server server;
    bridgeTestPage(server, options, lock, record);
    server.Get("/api/user/open-in-browser", [&](const httplib::Request& req, httplib::Response& res) {
        record(req);
        answer(res);
    });
    server.Post("/api/user/open-in-browser", [&](const httplib::Request& req, httplib::Response& res) {
        record(req);
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("open_in_browser") || !body["open_in_browser"].is_boolean()) {
            res.status = 400;
            return;
        }
        openInBrowser.store(body["open_in_browser"].get<bool>());
        answer(res);
    });
    // Answers read from their files at each request, so that a test can change or remove one.
    for (const auto& [path, file] : options.served) {
        const auto serve = [&, file = file](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                res.status = 404;
                return;
            }
            std::ostringstream body;
            body << in.rdbuf();
            const bool xml = file.size() >= 4 && file.compare(file.size() - 4, 4, ".xml") == 0;
            res.set_content(body.str(), xml ? "application/xml" : "application/json");
        };
        server.Get(path, serve);
        server.Post(path, serve);
    }
    // Every other request is recorded and refused, so that a test sees what the program asked.
    server.set_error_handler([&](const httplib::Request& req, httplib::Response&) { record(req); });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "cannot bind a loopback port\n";
        return 1;
    }
    if (!options.portFile.empty()) {
        const std::string temporary = options.portFile + ".tmp";
        std::ofstream(temporary) << port << "\n";
        std::rename(temporary.c_str(), options.portFile.c_str());
    }
    std::cout << "http://127.0.0.1:" << port << std::endl;
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        server.stop();
    });
    server.listen_after_bind();
    // listen_after_bind ended by itself (not by a signal): wake the stopper.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}
