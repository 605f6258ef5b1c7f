/*
 * Reads package revisions from a loopback package service and uploads files to it, and checks the
 * JSON conversions behind both, the choice of deployment mode and the forcing of permissions on a
 * plan. The network tests build a ServiceHarness, register canned answers by path, call the client
 * functions, then compare the result and the requests the server recorded. A route has to be
 * registered before the call that hits it, and the request log grows over the whole test, so the
 * order of calls matters wherever requests are counted. Many failures are compared by their text,
 * so rewording an error breaks these tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcore/config/Configuration.h"
#include "bmcore/network/Network.h"
#include "bmcore/zep/fscompat/SystemQueries.h"
#include "bmcore/zep/revision/DeploymentModeResolution.h"
#include "bmcore/zep/revision/PackageService.h"
#include "bmcore/zep/revision/RevisionContentAdaptor.h"
#include "bmcore/zep/store/Requests.h"
#include "common/ExceptionText.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace zep = bw::bm::zep;
using nlohmann::json;

// Sets just these three members and leaves the rest of HttpAnswer at their defaults. Designated
// initializers have to follow the order in which the members are declared.
bw::test::HttpAnswer serviceAnswer(int status, std::string body, std::string contentType) {
    return bw::test::HttpAnswer{.status = status, .body = std::move(body), .contentType = std::move(contentType)};
}

// A loopback stand-in as the package service, with a logged-in account.
struct ServiceHarness {
    bw::test::HttpTestServer server;
    std::shared_ptr<bw::bm::Configuration> config = bw::bm::Configuration::createDefault();

    // Both members are built before the body runs, so the server's address is known and stands in
    // the configuration before Network::setup receives it. The lambda supplies the logged-in
    // account, whose token the revision read must send as a bearer header and the upload must not
    // send at all.
    ServiceHarness() {
        config->putString("serverorigin.zep", server.url(""));
        bw::bm::Network::setup(*config, [] {
            return std::optional<bw::bm::Account>(bw::bm::Account{"tok-42", "u", "e"});
        });
    }
};

// The whole text of a failure with its causes, as the page and the logs get it.
template <class F>
std::string describedFailureOf(F&& f) {
    // A call that returns normally yields "no failure", which then shows up in the comparison as
    // the actual text. Only exceptions derived from std::exception are turned into text; others
    // pass through to the test framework.
    try {
        f();
    } catch (const std::exception& e) {
        return bw::bm::utils::describeException(e);
    }
    return "no failure";
}

}  // namespace

TEST(PackageServiceReaders, IdsFormatsAndPathSegments) {
    // The leading "!" lets one string column hold both outcomes: "12" is an expected result,
    // "!Unexpected Id format." an expected error once its first character is cut off.
    struct IdCase {
        json value;
        std::string expected;  // "!" + error text for a failure
    };
    // Strings pass unchanged and integers become decimal text. The largest unsigned 64-bit value
    // is here because a detour through a signed integer would print it as -1. 1.5 is refused
    // rather than cut to 1, and null, booleans and arrays are no ids either.
    const std::vector<IdCase> ids = {{"abc", "abc"},
                                     {12, "12"},
                                     {-3, "-3"},
                                     {18446744073709551615ull, "18446744073709551615"},
                                     {1.5, "!Unexpected Id format."},
                                     {nullptr, "!Unexpected Id format."},
                                     {true, "!Unexpected Id format."},
                                     {json::array(), "!Unexpected Id format."}};
    for (const auto& c : ids) {
        SCOPED_TRACE(c.value.dump());
        if (c.expected[0] == '!') {
            // The conversion runs twice: once to check the exception's type, where a class derived
            // from std::logic_error would pass too, and once to check its text.
            EXPECT_THROW(zep::idToString(c.value), std::logic_error);
            EXPECT_EQ(bw::test::failureOf([&] { zep::idToString(c.value); }), c.expected.substr(1));
        } else {
            EXPECT_EQ(zep::idToString(c.value), c.expected);
        }
    }

    EXPECT_EQ(json("archive").get<zep::RevisionFormat>(), zep::RevisionFormat::archive);
    EXPECT_EQ(json("file-reference").get<zep::RevisionFormat>(), zep::RevisionFormat::fileReference);
    EXPECT_THROW(json("zip").get<zep::RevisionFormat>(), std::logic_error);
    EXPECT_EQ(bw::test::failureOf([] { json("zip").get<zep::RevisionFormat>(); }), "Unknown RevisionFormat.");

    // Letters, digits and the marks - _ . ~ stay as they are in a path segment.
    EXPECT_EQ(zep::packageServicePathSegment("pkg-1_a.b~"), "pkg-1_a.b~");
    // The slash becomes %2F, so an id cannot add a level to the path; the dots inside a longer
    // segment can then stay. The question mark and the hash are encoded because they would
    // otherwise end the path.
    EXPECT_EQ(zep::packageServicePathSegment("a b/../c?d#e"), "a%20b%2F..%2Fc%3Fd%23e");
    // Encoding cannot help with these: dots are left alone by it, and a segment that is only "."
    // or ".." is resolved away by URL handling, while an empty one names nothing. They have to be
    // refused instead.
    for (const char* bad : {"", ".", ".."})
        EXPECT_THROW(zep::packageServicePathSegment(bad), std::invalid_argument) << bad;
}

TEST(PackageServiceReaders, UploadFlowsAndHeaderValues) {
    struct FlowCase {
        const char* name;
        json document;
        std::string failure;  // empty: read succeeds
        bw::bm::Network::Method method = bw::bm::Network::Method::PUT;
        std::vector<std::pair<std::string, std::string>> headers;
        // True where the headers could not be read to the end: the flow is still returned, with
        // the headers gathered so far, and the problem only goes to the log.
        bool headerErrorLogged = false;
    };
    // Has no "headers" member on purpose, so a case that uses it unpatched and reads successfully
    // must log the header error.
    const json base = {{"flow", "http-single"}, {"url", "https://store.example/up"}, {"method", "PUT"}};
    // Works on a copy, so cases do not influence one another. A merge patch replaces the members
    // it names and keeps the others; a null in the patch would delete the member instead of
    // setting it to null.
    auto with = [&](json patch) {
        json j = base;
        j.merge_patch(patch);
        return j;
    };
    // Array elements are joined with commas and fractions get six decimals, so ["1", 2, 2.5] reads
    // as "1,2,2.500000". The JSON library walks an object in key order, and capitals sort before
    // small letters: "X-Dup" comes before "x-dup" and its value wins, as the names differ only in
    // case. In the bad-value case "a" is taken, the object under "b" stops the reading and "c" is
    // never reached.
    const std::vector<FlowCase> cases = {
        {"mixed array",
         with({{"headers", {{"x-list", {"1", 2, 2.5}}, {"x-one", 7}}}}),
         "",
         bw::bm::Network::Method::PUT,
         {{"x-list", "1,2,2.500000"}, {"x-one", "7"}}},
        {"empty array adds nothing",
         with({{"headers", {{"x-empty", json::array()}, {"x-s", "v"}}}}),
         "",
         bw::bm::Network::Method::PUT,
         {{"x-s", "v"}}},
        {"same name twice keeps the first",
         with({{"headers", {{"X-Dup", "first"}, {"x-dup", "second"}}}}),
         "",
         bw::bm::Network::Method::PUT,
         {{"X-Dup", "first"}}},
        {"missing headers", base, "", bw::bm::Network::Method::PUT, {}, true},
        {"bad value keeps what came before",
         with({{"headers", {{"a", "1"}, {"b", {{"o", 1}}}, {"c", "3"}}}}),
         "",
         bw::bm::Network::Method::PUT,
         {{"a", "1"}},
         true},
        {"POST", with({{"method", "POST"}, {"headers", json::object()}}), "", bw::bm::Network::Method::POST, {}},
        {"unknown method", with({{"method", "PATCH"}}), "Unknown network method value.", {}, {}, false},
        {"unknown flow", with({{"flow", "multipart"}}), "Unknown UploadFlow.", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that an error logged by an earlier case cannot satisfy or
        // spoil the check at the end of this one.
        bw::test::LogCapture log;
        if (!c.failure.empty()) {
            EXPECT_EQ(bw::test::failureOf([&] { c.document.get<zep::UploadFlow>(); }), c.failure);
            // Without a flow there is nothing further to compare, so the header and log columns of
            // a failing case are not looked at.
            continue;
        }
        const auto flow = c.document.get<zep::UploadFlow>();
        const auto& target = std::get<zep::HttpTargetSingle>(flow);
        EXPECT_EQ(target.url, "https://store.example/up");
        EXPECT_EQ(target.method, c.method);
        // Copied into a vector so that the comparison covers the order of the headers as well as
        // their names and values.
        std::vector<std::pair<std::string, std::string>> headers(target.headers.begin(), target.headers.end());
        EXPECT_EQ(headers, c.headers);
        // Compares in both directions: the message must be there when headers were given up, and
        // must be absent when they were read completely, including the case of an empty header
        // object.
        EXPECT_EQ(log.contains("[zep] Unable to get headers for http target. "), c.headerErrorLogged);
    }
    EXPECT_THROW(zep::jsonToHeaderValue(json(nullptr)), std::invalid_argument);
    EXPECT_EQ(zep::jsonToHeaderValue(json(-5)), "-5");
    // 1e20 is beyond the 64-bit integers and is still written out in full, without an exponent.
    EXPECT_EQ(zep::jsonToHeaderValue(json(1e20)), "100000000000000000000.000000");
}

TEST(PackageServiceRevisionRead, AddressesQueryAndReplies) {
    ServiceHarness h;
    // A manifest of one file, serialized by the library's own conversion. The reads below parse it
    // back, so the expected replies depend on writing and reading agreeing.
    zep::Manifest fixtureManifest;
    fixtureManifest.files[zep::PatternSingular("${app}/a.txt")] = {{}, std::string(64, 'a'), 3};
    const std::string manifest = json(fixtureManifest).dump();
    struct ReplyCase {
        const char* name;
        std::string data;  // the "data" object
        // When false, the "manifest" member is left out of the body altogether, not sent as null
        // or empty.
        bool withManifest = true;
        std::string failure;
        std::string id, timestamp;
        zep::RevisionFormat format = zep::RevisionFormat::archive;
    };
    // "updated_at" wins over "created_at", and with neither the timestamp is empty. A stamp
    // follows the rules for ids: an integer becomes decimal text, but a null that is present is an
    // error, unlike a missing member. A missing manifest or format surfaces as the JSON library's
    // own missing-key error, of which only the stable code is compared.
    const std::vector<ReplyCase> cases = {
        {"both stamps",
         R"({"id":"r1","revision_format":"archive","updated_at":"u","created_at":"c"})",
         true,
         "",
         "r1",
         "u",
         {}},
        {"created only", R"({"id":42,"revision_format":"file-reference","created_at":"c"})", true, "", "42", "c",
         zep::RevisionFormat::fileReference},
        {"no stamp", R"({"id":"r3","revision_format":"archive"})", true, "", "r3", "", {}},
        {"integer stamp",
         R"({"id":"r4","revision_format":"archive","updated_at":1700000000})",
         true,
         "",
         "r4",
         "1700000000",
         {}},
        {"fractional id", R"({"id":4.2,"revision_format":"archive"})", true, "Unexpected Id format.", "", "", {}},
        {"unknown format", R"({"id":"r5","revision_format":"zip"})", true, "Unknown RevisionFormat.", "", "", {}},
        {"stamp of another type",
         R"({"id":"r6","revision_format":"archive","updated_at":null})",
         true,
         "Unexpected Id format.",
         "",
         "",
         {}},
        {"no manifest",
         R"({"id":"r7","revision_format":"archive"})",
         false,
         "[json.exception.out_of_range.403]",
         "",
         "",
         {}},
        {"no format", R"({"id":"r8"})", true, "[json.exception.out_of_range.403]", "", "", {}},
        {"a member nested 100,000 deep",
         R"({"id":"r10","revision_format":"archive","tags":)" + std::string(100000, '[') + std::string(100000, ']') +
             "}",
         true,
         "The service's answer is nested too deeply to be read.\nDetails: [json.exception.parse_error.101] parse "
         "error at byte 118: nested deeper than 64 levels",
         "",
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "data" has to come first for the nested case, whose expected error names a byte. The 55
        // bytes before its first bracket open two levels, so the bracket at byte 56 opens the
        // third; the 65th level, one past the 64 allowed, opens at byte 118.
        const std::string body = "{\"data\":" + c.data + (c.withManifest ? ",\"manifest\":" + manifest : "") + "}";
        // The route is spelled with a plain space although the address carries it encoded.
        // Registering the path again must replace the previous case's answer, as each read expects
        // its own.
        h.server.route("/cpp/zep/packages/pkg 1/latest", serviceAnswer(200, body, "application/json"));
        // Without a revision id the read asks for "latest"; the empty requirements add no query to
        // the address.
        zep::RevisionReadRequest request{h.server.url(""), "pkg 1", {}, std::nullopt};
        if (!c.failure.empty()) {
            // Searches for a part of the text, because the failure can hold more than the expected
            // words, such as the rest of a library message.
            const std::string failure = describedFailureOf([&] { zep::readRemoteRevision(request); });
            EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
            continue;
        }
        const auto reply = zep::readRemoteRevision(request);
        EXPECT_EQ(reply.revisionId, c.id);
        EXPECT_EQ(reply.timestamp, c.timestamp);
        EXPECT_EQ(reply.format, c.format);
        // Has to be an ASSERT: with an empty map, the next check would dereference its end
        // iterator.
        ASSERT_EQ(reply.manifest.files.size(), 1u);
        EXPECT_EQ(reply.manifest.files.begin()->first.text(), "${app}/a.txt");
    }

    // An answer cut short is no JSON: words first, then the JSON library's own text.
    const std::string whole =
        "{\"data\":{\"id\":\"r1\",\"revision_format\":\"archive\"},\"manifest\":" + manifest + "}";
    h.server.route("/cpp/zep/packages/pkg-1/latest",
                   serviceAnswer(200, whole.substr(0, whole.size() / 2), "application/json"));
    // The reverse search from position 0 can match only at the very start, so the plain words must
    // lead. The rest, with the position of the error, is left open because it depends on where the
    // body was cut.
    const std::string cut = describedFailureOf([&] { zep::readRemoteRevision({h.server.url(""), "pkg-1", {}, {}}); });
    EXPECT_EQ(
        cut.rfind("The service's answer is not valid JSON.\nDetails: [json.exception.parse_error.101] parse error", 0),
        0u)
        << cut;

    // A named revision and requirements: the path and the encoded query, in iteration order.
    const std::string body = R"({"data":{"id":"r9","revision_format":"archive"},"manifest":)" + manifest + "}";
    h.server.route("/cpp/zep/packages/pkg-1/r9", serviceAnswer(200, body, "application/json"));
    // The keys and values are chosen to need encoding: the space in "x y" becomes %20, and the &
    // in "1&2" becomes %26, without which the value would end at 1 and a second parameter would
    // begin.
    zep::RevisionReadRequest named{h.server.url(""), "pkg-1", zep::Requirements({{"host.id", "a"}}, {{"x y", "1&2"}}),
                                   std::string("r9")};
    EXPECT_EQ(
        zep::revisionReadAddress(named),
        h.server.url("/cpp/zep/packages/pkg-1/r9?constraints%5Bhost.id%5D%5B%5D=a&constraints%5Bx%20y%5D%5B%5D=1%262"));
    EXPECT_EQ(zep::readRemoteRevision(named).revisionId, "r9");
    const auto requests = h.server.requests();
    const auto& last = requests.back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.path, "/cpp/zep/packages/pkg-1/r9");
    // The server reports the query decoded, so the brackets, the space and the ampersand must be
    // back in place, in the same order as in the address.
    const std::vector<std::pair<std::string, std::string>> query = {{"constraints[host.id][]", "a"},
                                                                    {"constraints[x y][]", "1&2"}};
    EXPECT_EQ(last.query, query);
    EXPECT_EQ(last.header("Authorization"), "Bearer tok-42");
    EXPECT_EQ(last.header("accept"), "*/*");  // libcurl's own; the read adds none
    // The first recorded request belongs to the first reply case, which had no requirements.
    EXPECT_TRUE(requests.front().query.empty());

    // A failed status is the network layer's exception; an empty revision id names no revision
    // (it is not the latest) and is refused before anything is sent, like an unusable package id.
    h.server.route("/cpp/zep/packages/pkg-1/latest", serviceAnswer(404, R"({"message":"gone"})", "application/json"));
    EXPECT_THROW(zep::readRemoteRevision({h.server.url(""), "pkg-1", {}, std::nullopt}), bw::bm::NetworkException);
    // Counted after the 404 read, which did reach the server. The count must not move during the
    // refusals that follow, which shows that the ids are checked before a connection is used.
    const std::size_t sent = h.server.requests().size();
    // An optional holding an empty string is not the same as no revision: the former is refused,
    // while std::nullopt with a usable package id would read the latest.
    for (const auto& [package, revision] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"pkg-1", std::string()}, {"pkg-1", std::string("..")}, {"..", std::nullopt}, {"", std::nullopt}}) {
        SCOPED_TRACE(package + " / " + revision.value_or("(none)"));
        EXPECT_THROW(zep::readRemoteRevision({h.server.url(""), package, {}, revision}), std::invalid_argument);
    }
    EXPECT_EQ(h.server.requests().size(), sent);
}

// A revision far larger than any real package is refused in words that name the limit, before its
// manifest is read: an answer too long, or a manifest of too many files and folders.
TEST(PackageServiceRevisionRead, ARevisionPastTheLimitsIsRefusedInWords) {
    ServiceHarness h;
    zep::Manifest small;
    small.files[zep::PatternSingular("${app}/a.txt")] = {{}, std::string(64, 'a'), 3};
    json many = json(small);
    // One valid entry is reused for all the added paths, so that only their number can be the
    // reason for the refusal.
    const json entry = many.at("contents").begin().value();
    // Adds exactly the permitted number on top of the one entry already present: 100000 + 1 =
    // 100001, the count in the expected text. The serialized document must itself stay under the
    // 32.0 MB limit, or the refusal for length would come first; keep this in mind when
    // lengthening the paths or the entry.
    for (std::size_t i = 0; i < zep::maxManifestEntries; ++i)
        many["contents"]["${app}/many/" + std::to_string(i) + ".txt"] = entry;
    const std::string data = R"({"data":{"id":"r1","revision_format":"archive"},"manifest":)";
    // The two oversized answers give only a byte count, so the table holds no such bodies. 2048 *
    // 1024 * 1024 is 2^31, one more than a 32-bit int can hold, hence the wide suffix.
    const struct {
        const char* name;
        bw::test::HttpAnswer answer;
        std::string failure;
    } cases[] = {
        {"an answer of 40 MB",
         {.status = 200, .contentType = "application/json", .generatedBytes = 40u * 1024 * 1024},
         "The package's description is too large to be installed: it is more than 32.0 MB, the most that is "
         "accepted."},
        // Given up at the limit: never held whole, whatever its size.
        {"an answer of 2 GB",
         {.status = 200, .contentType = "application/json", .generatedBytes = 2048ull * 1024 * 1024},
         "The package's description is too large to be installed: it is more than 32.0 MB, the most that is "
         "accepted."},
        {"one entry more than the limit", serviceAnswer(200, data + many.dump() + "}", "application/json"),
         "The package is too large to be installed: its manifest lists 100001 files and folders, and at most 100000 "
         "are accepted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.server.route("/cpp/zep/packages/big/latest", c.answer);
        // Compares the whole description, causes included, so nothing may be added after the
        // sentence about the limit.
        EXPECT_EQ(describedFailureOf([&] {
                      zep::readRemoteRevision({h.server.url(""), "big", {}, std::nullopt});
                  }),
                  c.failure);
    }
}

TEST(PackageServiceUpload, ForcedHeadersDeclaredLengthAndRefusals) {
    ServiceHarness h;
    const fs::path file = bw::test::makeTempDir("upload") / "payload.bin";
    std::string bytes;
    // Running numbers make the content differ from place to place, so a block that is lost,
    // repeated or swapped during sending changes the body. The loop stops once 200000 bytes are
    // reached, which may overshoot slightly; later checks therefore use bytes.size().
    for (int i = 0; bytes.size() < 200000; ++i) bytes += std::to_string(i) + ",";
    bw::test::writeFile(file, bytes);
    h.server.route("/upload/put", serviceAnswer(200, "", "text/plain"));
    h.server.route("/upload/fail", serviceAnswer(403, "{}", "application/json"));

    zep::HttpTargetSingle target;
    target.url = h.server.url("/upload/put?sig=1");
    target.method = bw::bm::Network::Method::PUT;
    // The first two must lose against the values the upload sets itself, and the third must go
    // through unchanged.
    target.headers = {{"Content-Type", "text/plain"}, {"Accept", "text/html"}, {"x-meta", "m"}};
    std::uint64_t lastSent = 0, lastTotal = 0;
    // Each call overwrites the values, so what remains is the last report, which must state the
    // full size both as sent and as total.
    zep::uploadToTarget(target, file, 30, [&](std::uint64_t sent, std::uint64_t total) {
        lastSent = sent;
        lastTotal = total;
    });
    auto requests = h.server.requests();
    // Stops the test here if the count is wrong, since the next step takes the first element.
    ASSERT_EQ(requests.size(), 1u);
    const auto& put = requests[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, "/upload/put");
    EXPECT_EQ(put.body, bytes);
    // Shows that the target's content type was replaced: a header merely added would be counted
    // twice.
    EXPECT_EQ(put.headerCount("content-type"), 1u);
    EXPECT_EQ(put.header("content-type"), "application/octet-stream");
    EXPECT_EQ(put.header("accept"), "*/*");
    EXPECT_EQ(put.header("x-meta"), "m");
    EXPECT_EQ(put.header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(put.headerCount("Authorization"), 0u);  // the account is logged in, yet nothing is sent
    EXPECT_EQ(lastSent, bytes.size());
    EXPECT_EQ(lastTotal, bytes.size());

    struct Refusal {
        const char* name;
        std::string url;
        bw::bm::Network::Method method;
        fs::path file;
        std::string failure;
    };
    // Only PUT and POST may carry an upload. The destination is judged by scheme and host
    // together: plain http works for the loopback server above but not for another host, and ftp
    // is refused even on loopback. The last case has a valid method and address, so the file that
    // cannot be opened is what stops it.
    const std::vector<Refusal> refusals = {
        {"GET", h.server.url("/upload/put"), bw::bm::Network::Method::GET, file, "Invalid request method."},
        {"DELETE", h.server.url("/upload/put"), bw::bm::Network::Method::DELETE, file, "Invalid request method."},
        {"file scheme", "file:///etc/passwd", bw::bm::Network::Method::PUT, file, "Invalid upload destination."},
        {"ftp scheme", "ftp://127.0.0.1/x", bw::bm::Network::Method::POST, file, "Invalid upload destination."},
        {"plain http elsewhere", "http://192.0.2.1/x", bw::bm::Network::Method::POST, file,
         "Invalid upload destination."},
        {"missing file", h.server.url("/upload/put"), bw::bm::Network::Method::PUT, file.parent_path() / "none",
         "Unable to open stream for upload."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        zep::HttpTargetSingle t;
        t.url = r.url;
        t.method = r.method;
        // An empty progress callback is passed, so a caller need not supply one.
        EXPECT_EQ(bw::test::failureOf([&] { zep::uploadToTarget(t, r.file, 30, {}); }), r.failure);
    }
    EXPECT_EQ(h.server.requests().size(), 1u);  // none of the refusals reached the server

    target.url = h.server.url("/upload/fail");
    target.method = bw::bm::Network::Method::POST;
    EXPECT_THROW(zep::uploadToTarget(target, file, 30, {}), bw::bm::NetworkException);
}

TEST(DeploymentModeResolution, PrefixesAndModes) {
    const fs::path pf(zep::programFilesFolder().string());
    struct PrefixCase {
        fs::path prefix, path;
        bool expected;
    };
    // Paths are compared component by component, not as text: the sibling ending in " (x86)"
    // begins with the same characters but is not inside the folder. A folder is a prefix of
    // itself, an empty prefix fits every path, a prefix longer than the path never fits, and case
    // matters.
    const std::vector<PrefixCase> prefixes = {
        {pf, pf, true},
        {pf, pf / "Maker" / "a.dll", true},
        {"", "/x", true},
        {pf / "Maker", pf, false},
        {fs::path(pf.string() + " (x86)"), pf / "a", false},
        {pf, fs::path(pf.string() + " (x86)") / "a", false},
        {"/A/b", "/a/b/c", false},
    };
    for (const auto& c : prefixes)
        EXPECT_EQ(zep::isPathPrefix(c.prefix, c.path), c.expected) << c.prefix << " " << c.path;

    struct ModeCase {
        const char* name;
        zep::DeploymentMode mode;
        std::set<fs::path> paths;
        zep::DeploymentMode expected;
    };
    const fs::path home = bw::test::makeTempDir("dest");
    // A sibling of the program files folder; where that folder is called "opt", the two differ
    // only in case.
    fs::path upper = pf.parent_path() / "OPT";
    // In auto mode a single path under the program files folder is enough for the service, even if
    // others lie elsewhere; with none, or with no paths at all, the default mode results. Any
    // other mode is returned as given, whatever the paths say.
    const std::vector<ModeCase> modes = {
        {"all under", zep::DeploymentMode::auto_, {pf / "a", pf / "b/c"}, zep::DeploymentMode::service},
        {"none under", zep::DeploymentMode::auto_, {home / "a"}, zep::DeploymentMode::default_},
        {"some under", zep::DeploymentMode::auto_, {home / "a", pf / "a"}, zep::DeploymentMode::service},
        {"empty", zep::DeploymentMode::auto_, {}, zep::DeploymentMode::default_},
        {"the folder itself", zep::DeploymentMode::auto_, {pf}, zep::DeploymentMode::service},
        {"sibling", zep::DeploymentMode::auto_, {fs::path(pf.string() + "2") / "a"}, zep::DeploymentMode::default_},
        {"other case", zep::DeploymentMode::auto_, {upper / "a"}, zep::DeploymentMode::default_},
        {"default stays", zep::DeploymentMode::default_, {pf / "a"}, zep::DeploymentMode::default_},
        {"direct stays", zep::DeploymentMode::direct, {pf / "a"}, zep::DeploymentMode::direct},
        {"service stays", zep::DeploymentMode::service, {home / "a"}, zep::DeploymentMode::service},
    };
    for (const auto& c : modes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zep::resolveDeploymentMode(c.mode, c.paths), c.expected);
        zep::DeploymentPlan::StepMap steps;
        // Indexing creates the path with an empty list of steps, which is enough because this
        // overload is expected to decide by the paths alone.
        for (const auto& p : c.paths) steps[p];
        // The overload for steps takes no mode and decides as auto does, so the rows with a fixed
        // mode say nothing about it.
        if (c.mode == zep::DeploymentMode::auto_) EXPECT_EQ(zep::resolveDeploymentMode(steps), c.expected);
    }
}

TEST(ForcePermissions, OnlyTheLastAddingOrModifyingStepOfEachPath) {
    using Plan = zep::DeploymentPlan;
    Plan plan;
    // The two sets differ in their access bits, 0600 against 0750, and forced also names an owner,
    // so every comparison below can tell which one a step carries.
    zep::FilePermissions old;
    old.access = 0600;
    zep::FilePermissions forced;
    forced.owner = zep::FileOwner::user;
    forced.access = 0750;
    // Removed, then added again: the add is the last step, so it gets the forced permissions while
    // the removal keeps the old ones.
    plan.steps["/a"].push_back({"/a", Plan::RemoveFile{old, "h"}, 0});
    plan.steps["/a"].push_back({"/a", Plan::AddFile{Plan::FilesystemSource{"/s"}, old, "h"}, 1});
    // The opposite order: the path ends in a removal, so nothing is forced, not even on the
    // earlier add.
    plan.steps["/b"].push_back({"/b", Plan::AddFile{Plan::FilesystemSource{"/s"}, old, "h"}, 0});
    plan.steps["/b"].push_back({"/b", Plan::RemoveFile{old, "h"}, 1});
    plan.steps["/c"].push_back({"/c", Plan::ModifyDirectory{old}, 0});
    plan.steps["/d"].push_back({"/d", Plan::ModifyFile{Plan::FilesystemSource{"/s"}, old, old, "h", "h"}, 0});
    plan.steps["/e"].push_back({"/e", Plan::AddDirectory{old}, 0});
    plan.steps["/f"];  // a path without steps is skipped
    // This removal is built without permissions, so a plan holding one must get through the call
    // without an error.
    plan.steps["/g"].push_back({"/g", Plan::RemoveDirectory{}, 0});
    zep::forcePermissions(plan, forced);
    EXPECT_EQ(std::get<Plan::RemoveFile>(plan.steps["/a"][0].operation).permissions, old);
    EXPECT_EQ(plan.steps["/a"][1].permissions(), forced);
    EXPECT_EQ(plan.steps["/b"][0].permissions(), old);
    EXPECT_EQ(std::get<Plan::RemoveFile>(plan.steps["/b"][1].operation).permissions, old);
    EXPECT_EQ(plan.steps["/c"][0].permissions(), forced);
    EXPECT_EQ(plan.steps["/d"][0].permissions(), forced);
    // Only the permissions the step will set are replaced; those recorded as the previous state
    // must survive.
    EXPECT_EQ(std::get<Plan::ModifyFile>(plan.steps["/d"][0].operation).previousPermissions, old);
    EXPECT_EQ(plan.steps["/e"][0].permissions(), forced);
    EXPECT_TRUE(plan.steps["/f"].empty());
}

TEST(PackageServiceUpload, ARedirectedUploadIsNotTakenForSent) {
    ServiceHarness h;
    const fs::path file = bw::test::makeTempDir("upload") / "payload.bin";
    bw::test::writeFile(file, "payload");
    // A destination that sends the upload elsewhere: following it would turn a POST into a GET of
    // the new address, whose 200 would pass for the upload.
    h.server.route("/upload/moved", serviceAnswer(200, "", "text/plain"));
    // The target of the redirect answers 200, so a client that followed it would return normally
    // and leave a request for the other path in the log.
    h.server.route("/upload/redirect", bw::test::HttpAnswer{.redirectTo = h.server.url("/upload/moved")});
    // Both upload methods are tried, because clients commonly treat them differently on a
    // redirect: a POST may be turned into a GET, while a PUT is usually repeated as it is.
    for (const auto method : {bw::bm::Network::Method::POST, bw::bm::Network::Method::PUT}) {
        SCOPED_TRACE(static_cast<int>(method));
        zep::HttpTargetSingle target;
        target.url = h.server.url("/upload/redirect");
        target.method = method;
        EXPECT_THROW(zep::uploadToTarget(target, file, 30, {}), bw::bm::NetworkException);
    }
    // Looks at the requests of both rounds together; one for the new address would mean that the
    // redirect was followed, even if an exception came afterwards.
    for (const auto& r : h.server.requests()) EXPECT_EQ(r.path, "/upload/redirect") << r.method;
}
