/*
 * Answers the HTTP requests of the web page and of the desktop programs: sign-in, host
 * definitions, log uploads, and reading and publishing packages. Services::install registers the
 * routes, whose handlers share one State with the sessions, the open upload addresses and the
 * catalogue. Apart from the page's files and its events, routes go through guarded, which records
 * the request, may fail it on purpose and turns exceptions into error answers. Publishing takes
 * two steps: a POST announces a revision and hands out upload addresses, then the content is sent
 * to them.
 */
#include "Services.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Catalogue.h"
#include "SampleHost.h"
#include "SiteFiles.h"

namespace bw::webstandin {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Two digits a byte, high half first: 0xa7 becomes "a7", so 24 bytes give a token of 48
// characters. Throws when OpenSSL has no random bytes to give, rather than going on with the zeros
// the vector starts with.
std::string servicesRandomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes");
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : raw) {
        text.push_back(hexDigits[b >> 4]);
        text.push_back(hexDigits[b & 15]);
    }
    return text;
}

std::string servicesReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sent as it is: for a browser the library would compress with brotli at its slowest setting
// (about 90 ms for the page, a few for an answer) on every request, which on loopback buys nothing.
void sendAsIs(httplib::Response& res, std::string body, const std::string& type) {
    // Nothing to compress; and a provider of no length would be asked for more without end.
    if (body.empty()) {
        res.set_content(std::string(), type);
        return;
    }
    // The library calls the provider after the handler has returned, so the lambda shares
    // ownership of the text; a reference to body would dangle by then.
    auto shared = std::make_shared<const std::string>(std::move(body));
    res.set_content_provider(shared->size(), type,
                             [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(shared->data() + offset, length);
                             });
}

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    sendAsIs(res, body.dump(), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, status, json{{"message", message}});
}

// The scheme must be spelled exactly "Bearer " at the start. A missing header or another scheme
// gives an empty text, which accountOf takes as not signed in.
std::string bearerOf(const httplib::Request& req) {
    const std::string value = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    return value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : std::string();
}

// CRYPTO_memcmp looks at every byte wherever the first difference is, so the time taken does not
// tell how much of a guess was right. It needs two buffers of one length, hence the size check
// before it.
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string contentTypeOf(const std::string& name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    if (name.ends_with(".json")) return "application/json";
    return "application/octet-stream";
}

// Works on one character at a time in a single pass, so the ampersand that begins a replacement is
// not escaped again. Apostrophes pass unchanged, which suits element text and double-quoted
// attributes but not single-quoted ones.
std::string htmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

json revisionSummary(const RevisionInfo& r) {
    return {{"id", r.id},
            {"created_at", r.createdAt},
            {"file_count", r.fileCount},
            {"content_size", r.contentSize},
            {"revision_format", r.format},
            {"origin", r.origin}};
}

}  // namespace

std::string makeDemoPassword() {
    static constexpr char letters[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::vector<unsigned char> raw(14);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes");
    std::string password;
    // sizeof counts the closing zero byte too, so one is taken off to leave the 55 usable
    // characters; a byte of 57 gives index 2, the letter c.
    for (unsigned char b : raw) password.push_back(letters[b % (sizeof letters - 1)]);
    return password;
}

struct Services::State {
    // The deadline is on the steady clock, so setting the system's time neither ends nor prolongs
    // a session.
    struct Session {
        std::string email;
        Clock::time_point expires;
    };
    struct UploadSlot {
        std::string packageId;
        std::string revisionId;
        std::string key;  // empty: the archive
    };

    // Declared ahead of catalogue because members are initialised in this order, and catalogue is
    // built from options.catalogue once the options have been moved in.
    ServiceOptions options;
    RequestRecorder record;
    Catalogue catalogue;
    std::string password;
    // Guards sessions and uploads, as requests may run on several threads. It is not recursive, so
    // code holding it must not call accountOf, issueToken or uploadUrl, which lock it themselves.
    std::mutex lock;
    std::map<std::string, Session> sessions;
    std::map<std::string, UploadSlot> uploads;
    std::atomic<std::uint64_t> uploadCounter{0};

    State(ServiceOptions o, RequestRecorder r)
            : options(std::move(o)), record(std::move(r)), catalogue(options.catalogue) {
        // The leading dot keeps this folder from sharing a name with a package, as catalogue names
        // may not start with one.
        if (options.uploads.empty()) options.uploads = options.catalogue / ".uploads";
        if (!options.passwordFile.empty() && fs::exists(options.passwordFile)) {
            // Line ends at the end are dropped, so a file holding abc and a newline means the
            // password abc. A file with nothing else in it counts as having no password, and a new
            // one is made below.
            password = servicesReadFile(options.passwordFile);
            while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
        }
        if (password.empty()) {
            password = makeDemoPassword();
            // Written back so that the next start finds the same password; the newline added here
            // is what the loop above takes off. Without a password file each start makes its own.
            if (!options.passwordFile.empty()) {
                std::ofstream out(options.passwordFile, std::ios::trunc);
                out << password << "\n";
                out.close();
                fs::permissions(options.passwordFile, fs::perms::owner_read | fs::perms::owner_write);
            }
        }
    }

    // The random bytes are drawn before the lock is taken. The term of tokenSeconds counts from
    // now, and using the token does not extend it; a refresh gives a new token with a new term.
    std::string issueToken(const std::string& email) {
        const std::string token = servicesRandomHex(24);
        std::lock_guard guard(lock);
        sessions[token] = Session{email, Clock::now() + std::chrono::seconds(options.tokenSeconds)};
        return token;
    }

    // Gives nothing when the token is missing, unknown or past its time. An expired session is
    // removed when its token is next presented.
    std::optional<std::string> accountOf(const httplib::Request& req) {
        const std::string token = bearerOf(req);
        if (token.empty()) return std::nullopt;
        std::lock_guard guard(lock);
        const auto it = sessions.find(token);
        if (it == sessions.end()) return std::nullopt;
        if (Clock::now() >= it->second.expires) {
            sessions.erase(it);
            return std::nullopt;
        }
        return it->second.email;
    }

    // Fails the request on purpose when the faults file says so; true when it answered.
    bool fault(httplib::Response& res) {
        if (options.faults.empty() || !fs::exists(options.faults)) return false;
        json control;
        try {
            control = json::parse(servicesReadFile(options.faults));
        } catch (const std::exception&) {
            // A control file that does not parse, as when it is just being written, counts as no
            // fault.
            return false;
        }
        const std::string mode = control.value("mode", std::string());
        if (mode == "500") {
            res.status = 500;
            res.set_content("<html><body><h1>Internal Server Error</h1></body></html>", "text/html");
            return true;
        }
        if (mode == "garbage") {
            // The status says success and the body breaks off in the middle, so a client notices
            // only when it parses the text.
            res.status = 200;
            res.set_content("{\"data\": [\"garbage\", {\"id\": <<", "application/json");
            return true;
        }
        if (mode == "stall") {
            // 30 seconds unless the file says otherwise. Returning false afterwards lets the
            // handler run, so the answer comes late but is the ordinary one.
            std::this_thread::sleep_for(std::chrono::seconds(control.value("seconds", 30)));
            return false;
        }
        return false;
    }

    // Records the request, applies the faults and turns an exception into an answer.
    httplib::Server::Handler guarded(httplib::Server::Handler handler, bool withBody = true) {
        // The recorder comes first, so requests failed on purpose are recorded too. The lambda
        // goes on living in the server's route table, and the captured this has to stay valid as
        // long.
        return [this, handler = std::move(handler), withBody](const httplib::Request& req, httplib::Response& res) {
            record(req, withBody);
            if (fault(res)) return;
            // The first two types derive from std::exception, so they must be caught before it to
            // give 400 for a request that cannot be used; whatever else is thrown ends as 500.
            try {
                handler(req, res);
            } catch (const std::invalid_argument& e) {
                sendError(res, 400, e.what());
            } catch (const json::exception& e) {
                sendError(res, 400, std::string("The request cannot be read: ") + e.what());
            } catch (const std::exception& e) {
                sendError(res, 500, e.what());
            }
        };
    }

    bool requireAccount(const httplib::Request& req, httplib::Response& res) {
        if (accountOf(req)) return true;
        sendError(res, 401, "Sign in first: the token is missing, unknown or expired.");
        return false;
    }

    // Builds the address from the request's own Host header, so it leads back by the name and port
    // the client used. The token, 32 hexadecimal digits, fits the pattern of the upload routes.
    std::string uploadUrl(const httplib::Request& req, const UploadSlot& slot) {
        const std::string token = servicesRandomHex(16);
        {
            std::lock_guard guard(lock);
            uploads[token] = slot;
        }
        return "http://" + req.get_header_value("Host") + "/cpp/zep/uploads/" + token;
    }

    json uploadFlow(const httplib::Request& req, const UploadSlot& slot) {
        return {{"flow", "http-single"}, {"url", uploadUrl(req, slot)}, {"method", "PUT"}, {"headers", json::object()}};
    }

    // Every multipart part goes to <uploads>/<kind>/: files under their own name, the rest in one
    // JSON document beside them.
    void keepUpload(const std::string& kind, const httplib::Request& req) {
        const fs::path folder = options.uploads / kind;
        fs::create_directories(folder);
        const std::string stamp = std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        // For example 1700000000000-0: the time in milliseconds, then a counter that starts at 0
        // with each process and tells apart requests of the same millisecond. The files of one
        // request share the prefix, which shows what belongs together.
        const std::string prefix = stamp + "-" + std::to_string(uploadCounter++);
        json fields = json::object();
        for (const auto& [name, part] : req.files) {
            if (!part.filename.empty()) {
                // Only the last part of the client's name is used, so logs/today.txt is kept as
                // today.txt inside the folder. Names that stand for no file, empty or dots, become
                // upload.
                std::string safe = fs::path(part.filename).filename().string();
                if (safe.empty() || safe == "." || safe == "..") safe = "upload";
                std::ofstream(folder / (prefix + "-" + safe), std::ios::binary) << part.content;
                fields[name] = json{{"file", prefix + "-" + safe}, {"size", part.content.size()}};
            } else {
                fields[name] = part.content;
            }
        }
        if (req.files.empty() && !req.body.empty()) {
            std::ofstream(folder / (prefix + ".body"), std::ios::binary) << req.body;
            fields["body"] = json{{"file", prefix + ".body"}, {"size", req.body.size()}};
        }
        std::ofstream(folder / (prefix + ".json")) << fields.dump(2) << "\n";
    }
};

Services::Services(ServiceOptions options, RequestRecorder record)
        : state_(std::make_unique<State>(std::move(options), std::move(record))) {}

Services::~Services() = default;

const std::string& Services::password() const { return state_->password; }

// The handlers keep a reference to the State, so this object has to outlive the server's use of
// them. The order of registration carries no meaning, because no two routes of the same method
// match the same path.
void Services::install(httplib::Server& server) {
    State& s = *state_;

    // ---- the web application ----------------------------------------------------------------
    // A file of the web application, from the --site folder or the built-in copy.
    const auto siteFile = [&s](const std::string& name) -> std::optional<std::string> {
        // With a site folder set, a file missing from it is not looked for in the built-in copy.
        // It is read again on each request, so edits show on the next reload.
        if (!s.options.site.empty()) {
            const fs::path file = s.options.site / name;
            if (!fs::is_regular_file(file)) return std::nullopt;
            return servicesReadFile(file);
        }
        const SiteFile* file = findSiteFile(name);
        if (!file) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(file->data), file->size);
    };
    // Not behind guarded, so a fault switched on for testing leaves the page itself loading; the
    // request is therefore recorded here.
    const auto page = [&s, siteFile](const httplib::Request& req, httplib::Response& res) {
        s.record(req, false);
        const std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
        auto content = siteFile(name);
        if (!content) {
            res.status = 404;
            return;
        }
        // The page's style and script travel inside it: one answer less before it can start.
        if (name == "index.html") {
            // Each entry gives the tag to look for, the file to fetch and the element to wrap it
            // in. If the file is missing or the tag is written differently, that part of the page
            // keeps its own text.
            for (const auto& [tag, file, opening, closing] :
                 {std::tuple<std::string, std::string, std::string, std::string>{
                      "<link rel=\"stylesheet\" href=\"/app.css\">", "app.css", "<style>", "</style>"},
                  {"<script src=\"/app.js\"></script>", "app.js", "<script>", "</script>"}}) {
                const auto at = content->find(tag);
                const auto inner = siteFile(file);
                if (at != std::string::npos && inner) content->replace(at, tag.size(), opening + *inner + closing);
            }
        }
        sendAsIs(res, std::move(*content), contentTypeOf(name));
        res.set_header("Cache-Control", "no-store");
    };
    // The name may hold no slash and only the dot of its ending, so it names a direct child of the
    // site folder.
    server.Get(R"(/|/[A-Za-z0-9_-]+\.(html|js|css|svg))", page);

    // The page tells when it has shown something (for measurements and tests); nothing else.
    server.Post("/api/page-events", [&s](const httplib::Request& req, httplib::Response& res) {
        s.record(req, true);
        res.status = 204;
    });

    // ---- the account, as the page signs in ----------------------------------------------------
    server.Post("/api/session", s.guarded(
                                    [&s](const httplib::Request& req, httplib::Response& res) {
                                        // A body without email or password throws, and guarded
                                        // answers with 400. The false at the end of this route has
                                        // the recorder leave out the body, which carries the
                                        // password.
                                        const json body = json::parse(req.body);
                                        const std::string email = body.at("email").get<std::string>();
                                        const std::string password = body.at("password").get<std::string>();
                                        if (!sameText(email, s.options.email) || !sameText(password, s.password)) {
                                            sendError(res, 401, "The e-mail address or the password is not right.");
                                            return;
                                        }
                                        sendJson(
                                            res, 200,
                                            {{"token", s.issueToken(email)},
                                             {"expires_in", s.options.tokenSeconds},
                                             {"user", {{"login", "demo"}, {"email", email}, {"name", "Demo User"}}}});
                                    },
                                    false));
    server.Post("/api/session/refresh", s.guarded([&s](const httplib::Request& req, httplib::Response& res) {
        const auto email = s.accountOf(req);
        if (!email) {
            sendError(res, 401, "The session has ended; sign in again.");
            return;
        }
        {
            // The old token ends here, so a refresh replaces a session instead of adding one. The
            // block closes before issueToken is called, as that takes the same mutex.
            std::lock_guard guard(s.lock);
            s.sessions.erase(bearerOf(req));
        }
        sendJson(res, 200, {{"token", s.issueToken(*email)}, {"expires_in", s.options.tokenSeconds}});
    }));
    server.Get("/api/session", s.guarded([&s](const httplib::Request& req, httplib::Response& res) {
        const auto email = s.accountOf(req);
        if (!email) {
            sendError(res, 401, "The session has ended; sign in again.");
            return;
        }
        sendJson(res, 200, {{"user", {{"login", "demo"}, {"email", *email}, {"name", "Demo User"}}}});
    }));
    // Ending an unknown or missing session is no error: erase then finds nothing, and the answer
    // is 204 all the same.
    server.Delete("/api/session", s.guarded([&s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(s.lock);
        s.sessions.erase(bearerOf(req));
        res.status = 204;
    }));

    // ---- the account service of the programs ---------------------------------------------------
    server.Get("/auth", s.guarded([&s](const httplib::Request& req, httplib::Response& res) {
        if (!s.accountOf(req)) {
            sendError(res, 401, "Unauthenticated.");
            return;
        }
        res.status = 200;
    }));
    server.Get("/user", s.guarded([&s](const httplib::Request& req, httplib::Response& res) {
        const auto email = s.accountOf(req);
        if (!email) {
            sendError(res, 401, "Unauthenticated.");
            return;
        }
        sendJson(res, 200, {{"login", "demo"}, {"email", *email}, {"name", "Demo User"}});
    }));

    // ---- host definitions, updates, help articles ----------------------------------------------
    server.Get("/hosts/download", s.guarded([](const httplib::Request&, httplib::Response& res) {
        res.set_content(sampleHostDefinitions(), "application/xml");
    }));
    server.Get("/bm/version", s.guarded([&s](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, json(s.options.clientVersion));
    }));
    server.Get("/bm/download", s.guarded([](const httplib::Request&, httplib::Response& res) {
        sendError(res, 404, "This stand-in offers no update of the program.");
    }));
    server.Get("/products/max",
               s.guarded([](const httplib::Request&, httplib::Response& res) { sendJson(res, 200, json::object()); }));
    server.Get("/package/download", s.guarded([](const httplib::Request& req, httplib::Response& res) {
        sendError(res, 404,
                  "This stand-in offers no product package \"" + req.get_param_value("instance-id") +
                      "\"; its catalogue holds plug-in packages only.");
    }));
    server.Get(R"(/api/data-references/article/([A-Za-z0-9._~-]+))",
               s.guarded([](const httplib::Request& req, httplib::Response& res) {
                   sendJson(res, 200, {{"docs_article_id", std::string(req.matches[1])}});
               }));
    server.Get(R"(/permalink/([A-Za-z0-9._~-]+))", s.guarded([](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<!doctype html><meta charset=\"utf-8\"><title>Help</title><h1>Help article " +
                            htmlEscape(req.matches[1]) + "</h1><p>The stand-in has no help articles.</p>",
                        "text/html; charset=utf-8");
    }));

    // ---- log and usage uploads, kept to be looked at -------------------------------------------
    server.Post("/logs", s.guarded(
                             [&s](const httplib::Request& req, httplib::Response& res) {
                                 s.keepUpload("logs", req);
                                 sendJson(res, 200, {{"message", "Thank you: the logs arrived."}});
                             },
                             false));
    // The core program first asks (GET) whether an automated upload is wanted: never, here.
    server.Get("/logs/automated", s.guarded(
                                      [](const httplib::Request&, httplib::Response& res) {
                                          sendJson(res, 200, {{"log_types", json::array()}});
                                      },
                                      false));
    server.Post("/logs/automated", s.guarded(
                                       [&s](const httplib::Request& req, httplib::Response& res) {
                                           s.keepUpload("logs", req);
                                           sendJson(res, 200, {{"log_types", json::array()}});
                                       },
                                       false));
    server.Post("/usage/upload", s.guarded(
                                     [&s](const httplib::Request& req, httplib::Response& res) {
                                         s.keepUpload("usage", req);
                                         sendJson(res, 200, json::object());
                                     },
                                     false));

    // ---- the catalogue, as the page lists it ---------------------------------------------------
    server.Get("/api/catalogue", s.guarded([&s](const httplib::Request& req, httplib::Response& res) {
        if (!s.requireAccount(req, res)) return;
        json packages = json::array();
        for (const auto& p : s.catalogue.packages()) {
            json revisions = json::array();
            // Revisions come by sequence, so the last complete one seen is the newest: with r1 and
            // r2 complete and r3 still waiting, two are listed and latest is r2. A package with no
            // complete revision is left out of the answer.
            const RevisionInfo* latest = nullptr;
            for (const auto& r : p.revisions) {
                if (!r.complete) continue;
                revisions.push_back(revisionSummary(r));
                latest = &r;
            }
            if (!latest) continue;
            packages.push_back({{"id", p.id},
                                {"name", p.name},
                                {"description", p.description},
                                {"latest", revisionSummary(*latest)},
                                {"revisions", revisions}});
        }
        sendJson(res, 200, {{"packages", packages}});
    }));

    // The page names a package it published.
    server.Put(R"(/api/packages/([A-Za-z0-9._-]+))", s.guarded([&s](const httplib::Request& req,
                                                                    httplib::Response& res) {
        if (!s.requireAccount(req, res)) return;
        const std::string packageId = req.matches[1];
        // describe would make a missing package, so its absence is settled here first.
        if (!s.catalogue.package(packageId)) {
            sendError(res, 404, "No package \"" + packageId + "\".");
            return;
        }
        const json body = json::parse(req.body);
        s.catalogue.describe(packageId, body.at("name").get<std::string>(), body.value("description", std::string()));
        res.status = 204;
    }));

    // ---- the package service -------------------------------------------------------------------
    const std::string package = R"(/cpp/zep/packages/([A-Za-z0-9._-]+))";
    // Neither group admits a slash and a route has to match the whole path, so this pattern alone
    // does not catch the /download, /download-file and /batch paths below it.
    const std::string revision = package + R"(/([A-Za-z0-9._-]+))";
    server.Get(revision, s.guarded([&s](const httplib::Request& req, httplib::Response& res) {
        if (!s.requireAccount(req, res)) return;
        const std::string packageId = req.matches[1], revisionId = req.matches[2];
        const auto r = s.catalogue.revision(packageId, revisionId);
        if (!r) {
            sendError(res, 404, "No revision \"" + revisionId + "\" of the package \"" + packageId + "\".");
            return;
        }
        // From here on the resolved r->id is used instead of the id asked for. If that was latest,
        // a revision completed in between cannot pair one revision's data with another's manifest.
        sendJson(res, 200,
                 {{"data",
                   {{"id", r->id},
                    {"revision_format", r->format},
                    {"created_at", r->createdAt},
                    {"updated_at", r->createdAt},
                    {"constraints", r->constraints}}},
                  {"manifest", s.catalogue.manifest(packageId, r->id)}});
    }));
    server.Get(revision + "/download", s.guarded([&s](const httplib::Request& req, httplib::Response& res) {
        if (!s.requireAccount(req, res)) return;
        const std::string packageId = req.matches[1], revisionId = req.matches[2];
        const auto r = s.catalogue.revision(packageId, revisionId);
        if (!r || r->format != "archive") {
            sendError(res, 404, "No archive of the revision \"" + revisionId + "\".");
            return;
        }
        const fs::path archive = s.catalogue.archivePath(packageId, r->id);
        const auto size = fs::file_size(archive);
        // The lambda captures the path and opens the file anew for each block, so a large archive
        // is not held in memory. A block is at most 65536 bytes: an archive of 150000 goes out as
        // 65536, 65536 and 18928, the library passing the next offset each time.
        res.set_content_provider(size, "application/octet-stream",
                                 [archive](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::ifstream in(archive, std::ios::binary);
                                     in.seekg(static_cast<std::streamoff>(offset));
                                     std::vector<char> block(std::min<size_t>(length, 1 << 16));
                                     in.read(block.data(), static_cast<std::streamsize>(block.size()));
                                     const auto got = static_cast<size_t>(in.gcount());
                                     // Nothing read means the file is shorter than announced or
                                     // cannot be opened. Returning false ends the transfer; with
                                     // true the library would ask for the same offset again.
                                     if (got == 0) return false;
                                     return sink.write(block.data(), got);
                                 });
    }));
    server.Get(revision + "/download-file", s.guarded([&s](const httplib::Request& req, httplib::Response& res) {
        if (!s.requireAccount(req, res)) return;
        const std::string packageId = req.matches[1], revisionId = req.matches[2];
        // The header carries the manifest key, which the catalogue turns into the name under
        // files/.
        const auto file = s.catalogue.filePath(packageId, revisionId, req.get_header_value("X-ZEP-Filename"));
        if (!file) {
            sendError(res, 404, "No such file in the revision \"" + revisionId + "\".");
            return;
        }
        res.set_content(servicesReadFile(*file), "application/octet-stream");
    }));
    // Make and Push: the revision is announced with its manifest, then its content is sent.
    server.Post(package, s.guarded(
                             [&s](const httplib::Request& req, httplib::Response& res) {
                                 if (!s.requireAccount(req, res)) return;
                                 const std::string packageId = req.matches[1];
                                 if (!req.has_file("manifest")) {
                                     sendError(res, 400, "The request has no manifest.");
                                     return;
                                 }
                                 const json manifest = json::parse(req.get_file_value("manifest").content);
                                 // Zero stands for no archive announced. A size that does not
                                 // begin as a number makes std::stoull throw
                                 // std::invalid_argument, which guarded answers with 400.
                                 std::uint64_t archiveSize = 0;
                                 if (req.has_file("package[size]"))
                                     archiveSize = std::stoull(req.get_file_value("package[size]").content);
                                 json constraints = json::object();
                                 for (const auto& [name, part] : req.files) {
                                     const std::string prefix = "constraints[";
                                     // A part named constraints[host][] has 19 characters; less
                                     // the 12 of the prefix and the 3 of the ending, 4 are left,
                                     // the key host.
                                     if (name.rfind(prefix, 0) != 0 || !name.ends_with("][]")) continue;
                                     // The first push_back turns the new null entry into an array
                                     // and a repeated part adds to it, so a key holds a list even
                                     // for one value.
                                     constraints[name.substr(prefix.size(), name.size() - prefix.size() - 3)].push_back(
                                         part.content);
                                 }
                                 // Decided by the announced size alone: an upload that gives none,
                                 // or 0, is taken as file by file.
                                 const std::string format = archiveSize > 0 ? "archive" : "file-reference";
                                 const RevisionInfo r =
                                     s.catalogue.createPending(packageId, manifest, format, constraints, archiveSize);
                                 if (format == "archive") {
                                     // The empty key marks the slot as the archive's, for the
                                     // choice between storeArchive and storeFile when the content
                                     // arrives.
                                     sendJson(res, 200,
                                              {{"resource_package_revision_id", r.id},
                                               {"upload_to", s.uploadFlow(req, {packageId, r.id, ""})}});
                                     return;
                                 }
                                 // One batch of every file: the programs read further batches only when
                                 // told there are more.
                                 json files = json::object();
                                 for (const auto& [key, name] : r.fileNames)
                                     files[key] = s.uploadFlow(req, {packageId, r.id, key});
                                 sendJson(res, 200,
                                          {{"resource_package_revision_id", r.id},
                                           {"batch_count", 1},
                                           {"file_count", r.fileCount},
                                           {"file_size", r.contentSize},
                                           {"batch", {{"files", files}}}});
                             },
                             false));
    // Null for whatever number is asked, since the announcement has already handed out the
    // addresses of all files.
    server.Get(revision + R"(/batch/(\d+))", s.guarded([&s](const httplib::Request& req, httplib::Response& res) {
        if (!s.requireAccount(req, res)) return;
        sendJson(res, 200, {{"batch", nullptr}});
    }));
    const auto upload = s.guarded(
        [&s](const httplib::Request& req, httplib::Response& res) {
            // The random token in the address picks the slot. It is copied out because erase
            // destroys the stored one.
            State::UploadSlot slot;
            {
                std::lock_guard guard(s.lock);
                const auto it = s.uploads.find(req.matches[1]);
                if (it == s.uploads.end()) {
                    sendError(res, 404, "Unknown upload address.");
                    return;
                }
                slot = it->second;
                // An address works once: it is gone before the content is checked, so a second
                // request to it gets 404 and two at the same time cannot both store.
                s.uploads.erase(it);
            }
            // Done outside the lock, so writing a large body does not hold up sign-ins and other
            // uploads. An archive whose size is not the one announced throws std::runtime_error,
            // which guarded turns into a 500 in place of the 204 below.
            if (slot.key.empty())
                s.catalogue.storeArchive(slot.packageId, slot.revisionId, req.body);
            else
                s.catalogue.storeFile(slot.packageId, slot.revisionId, slot.key, req.body);
            res.status = 204;
        },
        false);
    server.Put(R"(/cpp/zep/uploads/([0-9a-f]+))", upload);
    server.Post(R"(/cpp/zep/uploads/([0-9a-f]+))", upload);
}

}  // namespace bw::webstandin
