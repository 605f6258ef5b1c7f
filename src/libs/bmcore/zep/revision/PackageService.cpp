/*
 * Builds the requests to the package service and turns its replies into typed values. Reading a
 * revision goes from the address through a size-limited download to the parser, which checks the
 * limits again and then fills the reply. Uploading starts from a batch object, whose entries
 * become targets with address, method and headers, and each target then takes one file as a
 * stream. The two ways differ in trust: the revision request carries the account's authorisation,
 * while an upload goes to an address taken from a reply, which is checked before the file is
 * opened.
 */
#include "bmcore/zep/revision/PackageService.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/store/Requests.h"

namespace bw::bm::zep {

namespace {

bool packageServiceIsUnreserved(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes several escapes. "/" is 0x2F: the high half
// gives "2", the low half "F", hence "%2F", which cannot start a new path segment.
std::string packageServicePercentEncode(std::string_view text) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // std::isalnum is undefined for negative values other than EOF, and a plain char above
        // 0x7F may be negative.
        const auto c = static_cast<unsigned char>(ch);
        if (packageServiceIsUnreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hexDigits[c >> 4]);
            out.push_back(hexDigits[c & 0x0F]);
        }
    }
    return out;
}

// https anywhere; plain http only to this machine, as the HTTP layer allows it.
bool packageServiceUploadAddressAllowed(const std::string& url) {
    const std::string origin = http::originOf(url);
    if (origin.rfind("https://", 0) == 0) return true;
    if (origin.rfind("http://", 0) != 0) return false;
    std::string host = origin.substr(7);
    // An IPv6 host has colons of its own, so its brackets are handled before the search for a
    // port: "[::1]:8080" has its closing bracket at 4 and gives "::1".
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return http::isLoopbackHost(host);
}

}  // namespace

std::string packageServicePathSegment(std::string_view id) {
    // Dots are unreserved and pass the encoder unchanged, so "." and ".." would still act as steps
    // in the path; an empty id would leave an empty segment.
    if (id.empty() || id == "." || id == "..")
        throw std::invalid_argument("Invalid identifier for a package service address.");
    return packageServicePercentEncode(id);
}

std::string jsonToHeaderValue(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Must stand before the signed test, which is true for unsigned numbers too: a value above the
    // int64 maximum would otherwise come out wrong.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) {
        // Room for the longest finite double: about 309 digits before the point, six after it, the
        // point and a sign. 1.5 becomes "1.500000".
        char buffer[512];
        const int written = std::snprintf(buffer, sizeof buffer, "%f", value.get<double>());
        if (written < 0 || static_cast<std::size_t>(written) >= sizeof buffer)
            throw std::invalid_argument("Invalid json/header value.");
        return std::string(buffer, static_cast<std::size_t>(written));
    }
    throw std::invalid_argument("Invalid json/header value.");
}

void from_json(const nlohmann::json& j, UploadFlow& flow) {
    if (j.at("flow").get_ref<const std::string&>() != "http-single") throw std::runtime_error("Unknown UploadFlow.");
    HttpTargetSingle target;
    target.url = j.at("url").get<std::string>();
    Network::parseMethod(j.at("method"), target.method);
    // Missing or malformed headers do not refuse the destination: the target goes on with those
    // placed up to that point.
    try {
        const nlohmann::json& headers = j.at("headers");
        if (!headers.is_object()) throw std::invalid_argument("\"headers\" is not an object.");
        for (const auto& [name, value] : headers.items()) {
            // Names compare without case, so "Accept" and "accept" count as one header and the
            // first one met stays.
            if (target.headers.count(name) != 0) continue;
            if (value.is_array()) {
                // An empty list gives no header at all, not one with an empty value.
                if (value.empty()) continue;
                std::string joined;
                for (const auto& element : value) {
                    // ["a", "b"] becomes "a,b"; the comma depends on the text so far, so empty
                    // elements at the front leave none.
                    if (!joined.empty()) joined.push_back(',');
                    joined += jsonToHeaderValue(element);
                }
                target.headers.emplace(name, std::move(joined));
            } else {
                target.headers.emplace(name, jsonToHeaderValue(value));
            }
        }
    } catch (const std::exception& e) {
        LOG(error) << "[zep] Unable to get headers for http target. " << e.what();
    }
    flow = std::move(target);
}

// All or nothing: one entry that cannot be read throws, and no targets are returned.
BatchTargets readBatchTargets(const nlohmann::json& batch) {
    BatchTargets targets;
    for (const auto& [key, value] : batch.at("files").items()) targets.emplace(key, value.get<UploadFlow>());
    return targets;
}

void uploadToTarget(const HttpTargetSingle& target, const std::filesystem::path& file, unsigned timeoutSeconds,
                    const UploadProgress& progress) {
    if (target.method != Network::Method::POST && target.method != Network::Method::PUT)
        throw std::runtime_error("Invalid request method.");
    if (!packageServiceUploadAddressAllowed(target.url)) throw std::runtime_error("Invalid upload destination.");

    // No authInterceptor is added here, unlike in readRemoteRevision; it must stay so, as the
    // address comes from a reply.
    http::Session session = Network::configureSession();
    session.setUrl(target.url);
    // Widened before the multiplication: 5,000,000 seconds times 1000 would overflow 32 bits.
    session.setTimeout(std::chrono::milliseconds(static_cast<std::int64_t>(timeoutSeconds) * 1000));
    session.updateHeader(target.headers);
    // Followed, a redirect would send a GET to the new address and its answer pass for the upload.
    session.setFollowRedirects(false);
    session.setProgressCallback(
        [&progress](std::int64_t, std::int64_t, std::int64_t uploadTotal, std::int64_t uploadNow) {
            // Negative counts are raised to 0 first, since the cast to unsigned would make them
            // huge.
            if (progress)
                progress(static_cast<std::uint64_t>(std::max<std::int64_t>(uploadNow, 0)),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(uploadTotal, 0)));
            return true;
        });

    std::ifstream stream(file, std::ios::binary);
    if (!stream.is_open()) throw std::runtime_error("Unable to open stream for upload.");
    // Only badbit throws: the last read normally comes up short and sets eofbit and failbit, which
    // must not end the upload.
    stream.exceptions(std::ios::badbit);
    stream.seekg(0, std::ios::end);
    const std::streamoff length = stream.tellg();
    stream.seekg(0, std::ios::beg);
    // tellg answers -1 when the position cannot be told; such a length must not be declared.
    if (length < 0) throw std::runtime_error("Unable to open stream for upload.");

    session.updateHeader({{"accept", "*/*"}, {"content-type", "application/octet-stream"}});
    // `size` comes in as the room in the buffer and goes out as the bytes read: a 10-byte file
    // with room for 8 gives 8, then 2, then 0. The stream is held by reference and outlives the
    // request below.
    session.setReadCallback(
        [&stream](char* buffer, std::size_t& size) {
            stream.read(buffer, static_cast<std::streamsize>(size));
            size = static_cast<std::size_t>(stream.gcount());
            return true;
        },
        static_cast<std::int64_t>(length));

    const http::Response response = target.method == Network::Method::POST ? session.Post() : session.Put();
    Network::throwIfFailed(response);
    // Only a 2xx answer took the file; a redirect or any other answer did not.
    if (response.status_code < 200 || response.status_code > 299) throw NetworkException(response);
}

std::string revisionReadAddress(const RevisionReadRequest& request) {
    // A named revision is always that one: an empty name is an error, never the latest.
    std::string address = request.revisionId ? fmt::format("{}/cpp/zep/packages/{}/{}", request.serverOrigin,
                                                           packageServicePathSegment(request.packageId),
                                                           packageServicePathSegment(*request.revisionId))
                                             : fmt::format("{}/cpp/zep/packages/{}/latest", request.serverOrigin,
                                                           packageServicePathSegment(request.packageId));
    // The first parameter gets "?", the later ones "&"; without requirements the address ends with
    // no "?".
    char separator = '?';
    for (const auto& [name, value] : request.requirements) {
        address.push_back(separator);
        address += packageServicePercentEncode(fmt::format("constraints[{}][]", name));
        address.push_back('=');
        address += packageServicePercentEncode(value);
        separator = '&';
    }
    return address;
}

namespace {

// For messages only: 33,554,432 bytes read "32.0 MB".
std::string packageServiceMegabytes(std::size_t bytes) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// The files and folders a manifest document lists, counted before they are read.
std::size_t packageServiceManifestEntries(const nlohmann::json& manifest) {
    const auto contents = manifest.find("contents");
    // Contents that are absent or not an object count as 0 here; judging their shape is left to
    // the manifest reader.
    return contents != manifest.end() && contents->is_object() ? contents->size() : 0;
}

}  // namespace

RevisionReadReply parseRevisionReadReply(std::string_view body) {
    // Checked before parsing, because the parsed document takes memory on top of the text. It also
    // covers callers that did not come through readRemoteRevision.
    if (body.size() > maxRevisionReplyBytes)
        throw std::runtime_error("The package's description is too large to be installed: it is " +
                                 packageServiceMegabytes(body.size()) + ", and at most " +
                                 packageServiceMegabytes(maxRevisionReplyBytes) + " is accepted.");
    const nlohmann::json document = Network::parseAnswer(body);
    const nlohmann::json& data = document.at("data");
    RevisionReadReply reply;
    reply.revisionId = idToString(data.at("id"));
    const nlohmann::json& manifest = document.at("manifest");
    // Stands before get_to, so an oversized list is never turned into a Manifest; exactly 100,000
    // entries still pass.
    if (const std::size_t entries = packageServiceManifestEntries(manifest); entries > maxManifestEntries)
        throw std::runtime_error(fmt::format(
            "The package is too large to be installed: its manifest lists {} files and folders, and at most {} are "
            "accepted.",
            entries, maxManifestEntries));
    manifest.get_to(reply.manifest);
    if (data.contains("updated_at"))
        reply.timestamp = idToString(data.at("updated_at"));
    else if (data.contains("created_at"))
        reply.timestamp = idToString(data.at("created_at"));
    data.at("revision_format").get_to(reply.format);
    return reply;
}

RevisionReadReply readRemoteRevision(const RevisionReadRequest& request) {
    http::Session session = Network::configureSession();
    session.setUrl(revisionReadAddress(request));
    if (auto auth = Network::authInterceptor()) session.addInterceptor(auth);
    // Taken in pieces and given up one piece past the limit: an answer of any size costs no more
    // memory than the limit, and is refused as soon as it passes it.
    std::string body;
    // Returning false stops the transfer; this flag tells that stop from a failure of the network.
    bool tooLarge = false;
    http::Response response = session.Download([&body, &tooLarge](std::string_view piece) {
        if (body.size() + piece.size() > maxRevisionReplyBytes) {
            tooLarge = true;
            return false;
        }
        body.append(piece);
        return true;
    });
    // Comes before throwIfFailed so that the refusal names the limit. An oversized answer with
    // another status is left to the usual failure check.
    if (tooLarge && response.status_code >= 200 && response.status_code <= 299)
        throw std::runtime_error("The package's description is too large to be installed: it is more than " +
                                 packageServiceMegabytes(maxRevisionReplyBytes) + ", the most that is accepted.");
    // The pieces went to the callback, so the text is put back for throwIfFailed and the parser to
    // find.
    response.text = std::move(body);
    Network::throwIfFailed(response);
    return parseRevisionReadReply(response.text);
}

}  // namespace bw::bm::zep
