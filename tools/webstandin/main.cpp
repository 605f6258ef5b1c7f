// bm-webstandin: a development and demonstration program that stands in for the maker's web
// services on 127.0.0.1 at a free port, so that a sandboxed run or a test never reaches real
// services. With a catalogue it serves the web application and every route the programs call;
// without one only the few answers the older tests configure. Usage: --help and README.md.
#include <unistd.h>

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "SampleHost.h"
#include "Services.h"
#include "common/FileIo.h"

namespace {

namespace fs = std::filesystem;
namespace ws = bw::webstandin;

// Reads the command line and then prints the help, works on a catalogue or the sample host and
// exits, or serves HTTP until stopped. One reader turns the options into a name-to-value map,
// which the commands and the serving path check before they act. Serving registers its routes in
// order of precedence, binds a port, announces it and blocks. Handlers run on the server's worker
// threads and share a mutex for the files they append to, an atomic flag for the open-in-browser
// answer and a thread-local mark of the request already recorded.
constexpr const char* kStandInUsage =
    R"(bm-webstandin - stands in for the maker's web services, for development and demonstration only.
It listens on 127.0.0.1 at a free port, prints http://127.0.0.1:<port> and serves until SIGINT,
SIGTERM or SIGHUP. It holds no secret, key or account of the real services.

Usage:
  bm-webstandin [options]                      serve
  bm-webstandin seed --catalogue DIR --samples DIR
                                               add the sample packages of DIR (each <package>/ with
                                               package.json and one folder per revision, in name
                                               order) to a catalogue that lacks them
  bm-webstandin add-revision --catalogue DIR --package ID --from FOLDER --install-folder NAME
                             [--name TEXT] [--description TEXT]
                                               a new revision of ID from the files below FOLDER,
                                               installed into <plug-ins folder>/NAME; prints its id
  bm-webstandin sample-host                    lays out the sample host application where this
                                               environment's BM_SYSTEM_ROOT and XDG folders say
  bm-webstandin --help                         this text

Serving with a catalogue (the web application and the services):
  --catalogue DIR        the package catalogue (made when missing)
  --uploads DIR          where log and usage uploads are kept (default DIR/.uploads)
  --password-file FILE   the demo account's password; a new one is written there when missing
  --site DIR             serve the web application from DIR instead of the built-in copy
  --faults FILE          read at each request: {"mode": "500" | "garbage" | "stall", "seconds": N}
                         makes every route but the page's own files fail
  --client-version V     the program version /bm/version offers (default 0.0.0: nothing new)
  --token-seconds N      how long a sign-in lasts (default 28800)

Serving for tests, with or without a catalogue:
  --port-file FILE       the port, written aside and renamed into FILE
  --log FILE             one JSON line per request: {"method", "path", "body", "time_ms"}
  --open-in-browser 0|1  what GET /api/user/open-in-browser answers first
  --delay-ms N           delays the open-in-browser answers
  --invalid-json         answers open-in-browser with cut JSON
  --serve PATH FILE      answers GET and POST of PATH with FILE's content at that moment
  --app-folder DIR       serves DIR/index.html at / and plain files beside it, instead of the
                         web application
  --results FILE         POST /test/results appends its JSON object to FILE
  --cookie NAME=VALUE    set with the HTML answers of --app-folder
)";

// Route handlers keep references to this object, so it must outlive the server. An empty path
// switches its feature off: no page, no log, no port file. Without a results file, posted results
// are refused with 400.
struct StandInOptions {
    std::string appFolder;
    std::string resultsFile;
    std::string cookie;  // NAME=VALUE, set by the page's answer
    bool openInBrowser = false;
    int delayMs = 0;
    bool invalidJson = false;
    std::string portFile;
    std::string logFile;
    // A map holds one file per path, so when --serve names a path twice the later file replaces
    // the earlier one.
    std::map<std::string, std::string> served;  // path -> file answered for it
    // Set only when --catalogue is given; while it is unset no catalogue routes are installed.
    std::optional<ws::ServiceOptions> services;
};

// The request the serving thread recorded last; cleared when its answer has gone.
thread_local const httplib::Request* standInRecorded = nullptr;

// Returns the exit status 2, which callers pass straight on, so a wrong command line can be told
// from a failure while running, which exits with 1.
int standInUsageError(const std::string& line) {
    std::cerr << "bm-webstandin: " << line << "\n\n" << kStandInUsage;
    return 2;
}

// Reads "--name value" pairs into `values`; flags (no value) are listed in `flags`. Returns the
// first problem, or an empty text.
std::string readStandInArguments(const std::vector<std::string>& args, const std::vector<std::string>& flags,
                                 std::multimap<std::string, std::string>& values) {
    // An option that is not a flag takes the next argument whatever it looks like: "--site --log"
    // gives --site the value "--log". Names are not checked here, so an unknown option still needs
    // a value and is refused later by the caller that knows the names.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.rfind("--", 0) != 0) return "unexpected argument \"" + arg + "\"";
        if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
            values.emplace(arg, "");
            continue;
        }
        if (i + 1 >= args.size()) return "the option " + arg + " needs a value";
        values.emplace(arg, args[++i]);
        // --serve is the one option with two values. The second goes under the made-up key
        // --serve-file, so each --serve adds one entry to both keys.
        if (arg == "--serve") {
            if (i + 1 >= args.size()) return "--serve needs a path and a file";
            values.emplace("--serve-file", args[++i]);
        }
    }
    return {};
}

// An absent option and one given as empty text both come back empty. Callers that must tell them
// apart, for instance to keep a default, ask values.count first.
std::string standInValue(const std::multimap<std::string, std::string>& values, const std::string& name) {
    const auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

// Fills the options and returns the first problem as text, or an empty text on success. After a
// problem the options may be partly filled and must not be used.
std::string parseServeOptions(const std::vector<std::string>& args, StandInOptions& options) {
    static const std::vector<std::string> known = {
        "--app-folder",    "--results", "--cookie", "--open-in-browser", "--delay-ms",
        "--port-file",     "--serve",   "--log",    "--catalogue",       "--uploads",
        "--password-file", "--site",    "--faults", "--client-version",  "--token-seconds"};
    std::multimap<std::string, std::string> values;
    if (auto problem = readStandInArguments(args, {"--invalid-json"}, values); !problem.empty()) return problem;
    std::vector<std::string> servePaths, serveFiles;
    // A multimap keeps entries with equal keys in the order they were inserted. The two lists
    // therefore line up: the n-th path belongs to the n-th file.
    for (const auto& [name, value] : values) {
        if (name == "--serve")
            servePaths.push_back(value);
        else if (name == "--serve-file")
            serveFiles.push_back(value);
        else if (name != "--invalid-json" && std::find(known.begin(), known.end(), name) == known.end())
            return "unknown option " + name;
    }
    for (std::size_t i = 0; i < servePaths.size(); ++i) {
        if (servePaths[i].empty() || servePaths[i][0] != '/') return "--serve needs a path beginning with /";
        options.served[servePaths[i]] = serveFiles[i];
    }
    options.appFolder = standInValue(values, "--app-folder");
    options.resultsFile = standInValue(values, "--results");
    options.cookie = standInValue(values, "--cookie");
    options.openInBrowser = standInValue(values, "--open-in-browser") == "1";
    // atoi gives 0 for missing or non-numeric text, and the delay applies only above 0, so such
    // values mean no delay.
    options.delayMs = std::atoi(standInValue(values, "--delay-ms").c_str());
    options.invalidJson = values.count("--invalid-json") > 0;
    options.portFile = standInValue(values, "--port-file");
    options.logFile = standInValue(values, "--log");
    if (values.count("--catalogue")) {
        ws::ServiceOptions services;
        services.catalogue = standInValue(values, "--catalogue");
        services.uploads = standInValue(values, "--uploads");
        services.passwordFile = standInValue(values, "--password-file");
        services.site = standInValue(values, "--site");
        services.faults = standInValue(values, "--faults");
        // Copied only when given; an unconditional copy would replace the default "0.0.0" with an
        // empty text.
        if (values.count("--client-version")) services.clientVersion = standInValue(values, "--client-version");
        if (values.count("--token-seconds")) {
            // Text that is not a number becomes 0 here and is refused together with 0 and negative
            // values. Without the option the default of 8 * 3600 = 28800 seconds stays.
            services.tokenSeconds = std::atoi(standInValue(values, "--token-seconds").c_str());
            if (services.tokenSeconds <= 0) return "--token-seconds needs a positive number";
        }
        options.services = std::move(services);
    } else {
        // These options are read only by the catalogue services, so without a catalogue they are
        // reported rather than silently ignored.
        for (const char* name :
             {"--uploads", "--password-file", "--site", "--faults", "--client-version", "--token-seconds"})
            if (values.count(name)) return std::string(name) + " needs --catalogue";
    }
    return {};
}

// The bridge test page of end-to-end runs: the web application at "/" (DIR/index.html) and the
// plain files beside it, and the page's results, appended one JSON object a line.
void bridgeTestPage(httplib::Server& server, const StandInOptions& options, std::mutex& lock,
                    const std::function<void(const httplib::Request&)>& record) {
    if (!options.appFolder.empty()) {
        // The whole path must match: "/" alone, or one name of letters, digits, "_" and "-" with
        // one of the three extensions. "/app.js" matches; "/js/app.js" and "/app.min.js" do not
        // and go on to the later routes.
        server.Get(R"(/([A-Za-z0-9_-]+\.(html|js|json))?)",
                   [&options, record](const httplib::Request& req, httplib::Response& res) {
                       record(req);
                       const std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
                       // Opened anew at each request, so edits in the folder show without a
                       // restart.
                       std::ifstream in(options.appFolder + "/" + name, std::ios::binary);
                       if (!in) {
                           res.status = 404;
                           return;
                       }
                       const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                       const bool html = name.ends_with(".html");
                       res.set_content(content, html                    ? "text/html; charset=utf-8"
                                                : name.ends_with(".js") ? "text/javascript; charset=utf-8"
                                                                        : "application/json");
                       if (html && !options.cookie.empty()) res.set_header("Set-Cookie", options.cookie + "; Path=/");
                   });
    }
    // Registered even without a page folder. Anything but a JSON object gets 400 and leaves the
    // results file untouched.
    server.Post("/test/results", [&options, &lock, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // With exceptions off, malformed text yields a discarded value instead of throwing; that
        // value is not an object, so the check below refuses it too.
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (options.resultsFile.empty() || !body.is_object()) {
            res.status = 400;
            return;
        }
        // The same mutex guards the request log. Holding it while appending keeps results posted
        // at the same time from mixing within a line. The dump has no indentation, so each object
        // takes exactly one line.
        std::lock_guard guard(lock);
        std::ofstream(options.resultsFile, std::ios::app) << body.dump() << "\n" << std::flush;
        res.set_content("{}", "application/json");
    });
}

int serveStandIn(const StandInOptions& options) {
    // The ending signals are taken by one thread, which stops the server.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before any thread starts, because new threads inherit the mask. A thread with these
    // signals unblocked could receive one and end the process by the default action, and sigwait
    // needs them blocked.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::mutex lock;
    std::atomic<bool> openInBrowser{options.openInBrowser};
    // Bodies are cut short: an archive upload would fill the log.
    const auto recordWith = [&](const httplib::Request& req, bool withBody) {
        // Marked before the early return and before any answer is made, so the error handler can
        // recognise this request if its route then fails.
        standInRecorded = &req;
        if (options.logFile.empty()) return;
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::string body = withBody ? req.body : std::string();
        // A body of 5000 bytes is logged as its first 4096 followed by "...". The cut counts bytes
        // and can split a UTF-8 character.
        if (body.size() > 4096) body = body.substr(0, 4096) + "...";
        nlohmann::json line{{"method", req.method}, {"path", req.path}, {"body", body}, {"time_ms", now}};
        std::lock_guard guard(lock);
        // Opened and closed for each line under the lock, so lines from several worker threads
        // stay whole and a reader finds each one once its request has been recorded.
        std::ofstream log(options.logFile, std::ios::app);
        // The replace handler substitutes invalid UTF-8, which binary uploads and the cut above
        // can produce. The default handler would throw and the line would be lost.
        log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    };
    const auto record = [&](const httplib::Request& req) { recordWith(req, true); };
    // Shared by GET and POST of open-in-browser. The delay comes first, so it holds back the cut
    // JSON as well. The flag is read after the delay, so a change made meanwhile by another
    // request shows in the answer.
    const auto answer = [&](httplib::Response& res) {
        if (options.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
        if (options.invalidJson) {
            res.set_content("{\"open_in_browser\": ", "application/json");
            return;
        }
        res.set_content(nlohmann::json{{"open_in_browser", openInBrowser.load()}}.dump(), "application/json");
    };

    // Declared after the mutex, the flag and the recording lambdas that its handlers refer to, so
    // it is destroyed before them. Handlers are tried in the order they are registered and the
    // first match answers, which makes the order of the blocks below matter.
    httplib::Server server;
    // Answers read from their files at each request, so that a test can change or remove one;
    // they come first, ahead of the built-in routes.
    for (const auto& [path, file] : options.served) {
        // The handler outlives this loop, so it holds its own copy of the file name; the other
        // captures are references to things that live as long as the server.
        const auto serve = [&, file = file](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                res.status = 404;
                return;
            }
            std::ostringstream body;
            body << in.rdbuf();
            // The length check comes first because size() - 4 would wrap around for a shorter
            // name. For "a.xml", 5 characters long, the comparison starts at position 1.
            const bool xml = file.size() >= 4 && file.compare(file.size() - 4, 4, ".xml") == 0;
            res.set_content(body.str(), xml ? "application/xml" : "application/json");
        };
        server.Get(path, serve);
        server.Post(path, serve);
    }
    // Placed ahead of the services, so the page folder's "/" and plain files win over catalogue
    // routes for the same paths.
    bridgeTestPage(server, options, lock, record);
    std::unique_ptr<ws::Services> services;
    if (options.services) {
        // Takes recordWith rather than record, so each route can choose whether its body goes into
        // the log. The object is kept until this function returns.
        services = std::make_unique<ws::Services>(*options.services, recordWith);
        services->install(server);
    }
    server.Get("/api/user/open-in-browser", [&](const httplib::Request& req, httplib::Response& res) {
        record(req);
        answer(res);
    });
    server.Post("/api/user/open-in-browser", [&](const httplib::Request& req, httplib::Response& res) {
        record(req);
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        // The type is checked before the value is read, since get<bool> would throw on another
        // type. A refused request leaves the flag unchanged and is not delayed.
        if (!body.is_object() || !body.contains("open_in_browser") || !body["open_in_browser"].is_boolean()) {
            res.status = 400;
            return;
        }
        openInBrowser.store(body["open_in_browser"].get<bool>());
        answer(res);
    });
    // Every other request is recorded and refused, so that a test sees what the program asked.
    // The error handler also sees the routes' own failures, which they recorded already.
    server.set_error_handler([&](const httplib::Request& req, httplib::Response&) {
        // The handler runs for any answer with an error status. For a 400 from the POST route
        // above, the mark already points to this request and nothing is added; for a path without
        // a route the mark is null, so it is logged here.
        if (standInRecorded != &req) record(req);
    });
    // The logger runs once the answer is written. Without this reset, a later request on the same
    // thread could be placed at the same address, be taken for the recorded one and go missing
    // from the log.
    server.set_logger([](const httplib::Request&, const httplib::Response&) { standInRecorded = nullptr; });

    // Binding is separate from listening so that the chosen port can be announced before the call
    // that blocks.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "bm-webstandin: cannot bind a loopback port\n";
        return 1;
    }
    if (!options.portFile.empty()) {
        const std::string temporary = options.portFile + ".tmp";
        // The temporary stream closes at the end of this statement, so the number is fully written
        // before the rename. Whoever waits for the port file sees either no new file or a complete
        // one.
        std::ofstream(temporary) << port << "\n";
        std::rename(temporary.c_str(), options.portFile.c_str());
    }
    // endl flushes, so a program reading this through a pipe gets the address before the server
    // blocks.
    std::cout << "http://127.0.0.1:" << port << std::endl;
    // Waits in an ordinary thread instead of a signal handler, where stopping the server and its
    // locking would not be allowed. After stop(), listen_after_bind returns on the main thread.
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        server.stop();
    });
    server.listen_after_bind();
    // listen_after_bind ended by itself (not by a signal): wake the stopper.
    pthread_kill(stopper.native_handle(), SIGTERM);
    // The stopper uses the local signal set and server, so it must end before they go; destroying
    // a thread that was not joined would also terminate the program.
    stopper.join();
    return 0;
}

// Can be run again on the same catalogue, since packages that have revisions are passed over. A
// missing or malformed package.json throws, which main reports with exit status 1.
int seedCatalogue(const std::vector<std::string>& args) {
    std::multimap<std::string, std::string> values;
    if (auto problem = readStandInArguments(args, {}, values); !problem.empty()) return standInUsageError(problem);
    const std::string catalogueDir = standInValue(values, "--catalogue"), samples = standInValue(values, "--samples");
    if (catalogueDir.empty() || samples.empty()) return standInUsageError("seed needs --catalogue and --samples");
    ws::Catalogue catalogue(catalogueDir);
    std::vector<fs::path> packages;
    for (const auto& entry : fs::directory_iterator(samples))
        if (entry.is_directory()) packages.push_back(entry.path());
    // Directory iteration has no defined order, so sorting makes the result repeatable.
    std::sort(packages.begin(), packages.end());
    for (const auto& folder : packages) {
        const std::string id = folder.filename().string();
        // A package that is known but has no revisions is not skipped: it is described again and
        // filled.
        if (const auto known = catalogue.package(id); known && !known->revisions.empty()) continue;
        std::ifstream in(folder / "package.json");
        // This overload throws on bad input, and at() throws when "name" is missing; only the
        // description may be left out.
        const auto described = nlohmann::json::parse(in);
        catalogue.describe(id, described.at("name").get<std::string>(), described.value("description", std::string()));
        std::vector<fs::path> revisions;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.is_directory()) revisions.push_back(entry.path());
        // Revisions are added in the order of their names compared as text, not as numbers: "1.10"
        // comes before "1.9". Folder names need padding where the order matters.
        std::sort(revisions.begin(), revisions.end());
        for (const auto& revision : revisions) {
            const auto r = catalogue.addFromFolder(id, revision, described.at("install_folder").get<std::string>());
            std::cout << id << " " << r.id << " (" << r.fileCount << " files)\n";
        }
    }
    return 0;
}

int addRevision(const std::vector<std::string>& args) {
    std::multimap<std::string, std::string> values;
    if (auto problem = readStandInArguments(args, {}, values); !problem.empty()) return standInUsageError(problem);
    const std::string catalogueDir = standInValue(values, "--catalogue"), id = standInValue(values, "--package"),
                      from = standInValue(values, "--from"), installFolder = standInValue(values, "--install-folder");
    if (catalogueDir.empty() || id.empty() || from.empty() || installFolder.empty())
        return standInUsageError("add-revision needs --catalogue, --package, --from and --install-folder");
    ws::Catalogue catalogue(catalogueDir);
    // A package already in the catalogue keeps its name and description unless --name is given. A
    // new one without --name uses its id as its name.
    if (values.count("--name") || !catalogue.package(id))
        catalogue.describe(id, values.count("--name") ? standInValue(values, "--name") : id,
                           standInValue(values, "--description"));
    const auto r = catalogue.addFromFolder(id, from, installFolder);
    // The id stands alone on standard output, so a script can capture it directly.
    std::cout << r.id << "\n";
    return 0;
}

int layOutSampleHost(const std::vector<std::string>& args) {
    if (!args.empty()) return standInUsageError("sample-host takes no options");
    const auto layout = ws::installSampleHost();
    // One line of JSON on standard output tells the caller where the host was laid out and which
    // ids it carries.
    std::cout << nlohmann::json{{"executable", layout.executable.string()},
                                {"plugins_folder", layout.pluginsFolder.string()},
                                {"host.id", layout.familyId},
                                {"host.instance_id", layout.instanceId}}
                     .dump()
              << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Looked for among all arguments before anything else, so --help wins even after a command or
    // beside wrong options.
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::cout << kStandInUsage;
            return 0;
        }
    }
    try {
        // A first argument that does not begin with "--" is a command; otherwise all arguments are
        // serving options. With no arguments at all it serves without a catalogue.
        if (!args.empty() && args[0].rfind("--", 0) != 0) {
            const std::string command = args[0];
            const std::vector<std::string> rest(args.begin() + 1, args.end());
            if (command == "seed") return seedCatalogue(rest);
            if (command == "add-revision") return addRevision(rest);
            if (command == "sample-host") return layOutSampleHost(rest);
            return standInUsageError("unknown command \"" + command + "\"");
        }
        StandInOptions options;
        if (auto problem = parseServeOptions(args, options); !problem.empty()) return standInUsageError(problem);
        return serveStandIn(options);
    } catch (const std::exception& e) {
        bw::bm::utils::writeLine(STDERR_FILENO, std::string("bm-webstandin: ") + e.what());
        return 1;
    }
}
