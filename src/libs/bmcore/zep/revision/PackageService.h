#pragma once
// The requests made below "/cpp/zep/packages/" on the package service: reading a revision,
// creating one, reading upload batches, sending files to the destinations the service hands out,
// and the readers of the replies.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/network/Network.h"
#include "bmcore/network/http/Session.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PackageTypes.h"

namespace bw::bm::zep {

// Declared with the store's requests (bmcore/zep/store/Requests.h): archive 0, fileReference 1.
enum class RevisionFormat : std::uint32_t;

// Defined with the store's request forms (bmcore/zep/store/RequestJson.h).
// A JSON string as it is, an integer in decimal; anything else is std::logic_error
// "Unexpected Id format.".
std::string idToString(const nlohmann::json& value);
// "archive" or "file-reference"; any other value is std::logic_error "Unknown RevisionFormat.".
void from_json(const nlohmann::json& j, RevisionFormat& format);

// A package or revision identifier as one percent-encoded path segment (letters, digits and
// "-._~" kept). std::invalid_argument "Invalid identifier for a package service address." for an
// empty identifier, "." and "..".
std::string packageServicePathSegment(std::string_view id);

// One upload destination handed out by the service.
struct HttpTargetSingle {
    std::string url;
    http::Header headers;  // names compared without case
    Network::Method method = Network::Method::GET;
};
// The flows the program knows: only "http-single".
using UploadFlow = std::variant<HttpTargetSingle>;

// "flow" must be "http-single" (std::runtime_error "Unknown UploadFlow."); "url" and "method"
// are required; header values that cannot be read are logged and left out.
void from_json(const nlohmann::json& j, UploadFlow& flow);
// A string as it is, an integer in decimal, a floating-point number as "%f"; anything else is
// std::invalid_argument "Invalid json/header value.".
std::string jsonToHeaderValue(const nlohmann::json& value);

// File key (a manifest path pattern's text) to its destination, in key order.
using BatchTargets = std::map<std::string, UploadFlow>;
// Reads the "files" object of a batch object; errors of the JSON library and of the flow reader
// reach the caller.
BatchTargets readBatchTargets(const nlohmann::json& batch);

// Bytes sent so far, bytes to send.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;
// Streams the file to the destination with its method (POST or PUT; GET and DELETE are
// std::runtime_error "Invalid request method." before anything is sent), its headers, then
// "accept: */*" and "content-type: application/octet-stream", the length declared up front,
// never with the account's authorisation. Only https destinations are taken (plain http to a
// loopback host too); any other scheme is std::runtime_error "Invalid upload destination." before
// the file is opened. An unreadable file is std::runtime_error "Unable to open stream for upload.";
// a failed reply is NetworkException.
void uploadToTarget(const HttpTargetSingle& target, const std::filesystem::path& file, unsigned timeoutSeconds,
                    const UploadProgress& progress);

// ---- Reading a revision -------------------------------------------------------------------------

struct RevisionReadRequest {
    std::string serverOrigin;  // `serverorigin.zep`
    std::string packageId;
    Requirements requirements;              // one "constraints[name][]" parameter each, in iteration order
    std::optional<std::string> revisionId;  // none: the latest revision; an empty id is refused
};

struct RevisionReadReply {
    std::string revisionId;
    Manifest manifest;
    RevisionFormat format{};
    std::string timestamp;  // "updated_at", else "created_at", else empty
};

// The address, "{origin}/cpp/zep/packages/{package}/{revision}" or ".../{package}/latest", with the
// requirements as the percent-encoded query "constraints%5B{name}%5D%5B%5D={value}&...".
// std::invalid_argument for an empty, "." or ".." identifier.
std::string revisionReadAddress(const RevisionReadRequest& request);
// Far above real packages (a large plug-in lists a few thousand files): a revision past either
// is refused before it is read whole, as it would be held many times over on its way to the
// deployment.
inline constexpr std::size_t maxRevisionReplyBytes = 32 * 1024 * 1024;
inline constexpr std::size_t maxManifestEntries = 100'000;

// Reads a reply body. A body over maxRevisionReplyBytes, or a manifest of more than
// maxManifestEntries files and folders, throws std::runtime_error saying so and naming the limit.
// Errors of the JSON library (missing "data", "id", "manifest", "revision_format", wrong types),
// of the manifest reader, "Unexpected Id format." and "Unknown RevisionFormat." reach the caller.
RevisionReadReply parseRevisionReadReply(std::string_view body);
// GET with the account's authorisation on a configured session. NetworkException for a failed
// transfer or a status of 400 to 599; then the reader's errors. The caller wraps what it needs.
RevisionReadReply readRemoteRevision(const RevisionReadRequest& request);

}  // namespace bw::bm::zep
