/*
 * Keeps the process-wide pair of interceptors, prepares sessions from the configured limits and
 * turns failed responses into exceptions. setup comes first; configureSession then copies the
 * shared configuration interceptor under the mutex and works with that copy, so a later setup does
 * not take it from sessions already made. The authorising interceptor is not attached there but
 * handed out separately by authInterceptor. After a request, throwIfFailed judges the response and
 * parseAnswer reads a JSON body.
 */
#include "bmcore/network/Network.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "bmcore/config/Configuration.h"
#include "bmcore/logging/Log.h"
#include "common/JsonParse.h"

namespace bw::bm {
namespace {

// Guards both pointers below; it is held just long enough to copy or replace them.
std::mutex gMutex;
std::shared_ptr<AuthInterceptor> gAuth;
std::shared_ptr<ConfigInterceptor> gConfig;

// Takes a copy because it lowers the text in place. A search rather than a comparison also accepts
// types such as "application/problem+json; charset=utf-8".
bool containsJson(std::string value) {
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value.find("json") != std::string::npos;
}

bool failedStatus(long status) { return status >= 400 && status <= 599; }

}  // namespace

NetworkException::NetworkException(const http::Response& response)
        : std::runtime_error(response.error ? response.error.message : response.status_line) {
    // The qualified call is needed: this class's own what() returns message, which is still empty
    // here.
    message = std::runtime_error::what();
    url = response.url;
    errorCode = response.error ? response.error.code : 0;
    statusCode = failedStatus(response.status_code) ? static_cast<std::int32_t>(response.status_code) : 0;
    auto type = response.header.find("content-type");
    if (!response.text.empty() && type != response.header.end() && containsJson(type->second)) {
        const auto body = utils::parseJsonOrDiscarded(response.text);
        // An answer that is no object, or whose message is no string, leaves serverMessage empty
        // and the transport text or status line stands alone.
        if (body.is_object()) {
            auto m = body.find("message");
            if (m != body.end() && m->is_string()) serverMessage = m->get<std::string>();
        }
    }
    // For example "Quota exceeded" with the status line "HTTP/1.1 403 Forbidden" reads "Quota
    // exceeded (HTTP/1.1 403 Forbidden)".
    if (!serverMessage.empty()) message = serverMessage + " (" + message + ")";
}

namespace Network {

void setup(const Configuration& configuration, TokenProvider tokenProvider) {
    LOG(trace) << "[network] Network::setup";
    // Both are built before the lock is taken, so an exception here leaves the earlier pair in
    // place, and the two are replaced together.
    auto auth = std::make_shared<AuthInterceptor>(std::move(tokenProvider), configuration);
    auto config = std::make_shared<ConfigInterceptor>(configuration);
    std::lock_guard lock(gMutex);
    gAuth = std::move(auth);
    gConfig = std::move(config);
}

http::Session configureSession() {
    std::shared_ptr<ConfigInterceptor> config;
    {
        std::lock_guard lock(gMutex);
        config = gConfig;
    }
    if (!config) throw std::logic_error("Network::setup must run before a session is configured.");
    const Configuration& c = config->configuration();

    const std::int64_t seconds = c.getInteger("serverorigin.timeout-seconds");
    // The upper bound keeps the multiplication by 1000 below from overflowing. Zero passes and
    // means no time-out.
    if (seconds < 0 || seconds > std::numeric_limits<std::int64_t>::max() / 1000)
        throw std::runtime_error("serverorigin.timeout-seconds is out of range: " + std::to_string(seconds));

    const std::string speedText = c.getString("network.cpr_max_speed");
    std::uint64_t speed = 0;
    auto [end, ec] = std::from_chars(speedText.data(), speedText.data() + speedText.size(), speed);
    // Parsing must use up the whole text: "100k" stops at the k and is refused, as are an empty
    // text, a sign and a number too large for 64 bits.
    if (ec != std::errc() || end != speedText.data() + speedText.size())
        throw std::runtime_error("network.cpr_max_speed is not an unsigned number: " + speedText);

    // Absent from a configuration made before the key existed: the default holds.
    std::int64_t stall = kDefaultStallSeconds;
    if (const auto text = c.find("network.stall-timeout-seconds")) {
        auto [stallEnd, stallEc] = std::from_chars(text->data(), text->data() + text->size(), stall);
        // The type is signed, so "-5" parses and needs its own test; 0 is accepted and turns the
        // watch off.
        if (stallEc != std::errc() || stallEnd != text->data() + text->size() || stall < 0)
            throw std::runtime_error("network.stall-timeout-seconds is not a number of seconds: " + *text);
    }

    http::Session session;
    // Added first, so it runs before interceptors the caller adds, and its log lines enclose their
    // work.
    session.addInterceptor(config);
    session.setTimeout(std::chrono::milliseconds(seconds * 1000));
    session.setStallTimeout(std::chrono::seconds(stall));
    // 2^63 and above read as negative and set no limit.
    const auto asSigned = static_cast<std::int64_t>(speed);
    if (asSigned > 0) session.setLimitRate(asSigned, asSigned);
    return session;
}

std::shared_ptr<AuthInterceptor> authInterceptor() {
    std::lock_guard lock(gMutex);
    return gAuth;
}

void throwIfFailed(const http::Response& response) {
    if (response.error || failedStatus(response.status_code)) throw NetworkException(response);
}

// Names are matched exactly, in capitals. A value that is no string makes get_ref throw, and on
// either failure the method is left unchanged.
void parseMethod(const nlohmann::json& value, Method& method) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "GET")
        method = Method::GET;
    else if (text == "POST")
        method = Method::POST;
    else if (text == "PUT")
        method = Method::PUT;
    else if (text == "DELETE")
        method = Method::DELETE;
    else
        throw std::runtime_error("Unknown network method value.");
}

nlohmann::json parseAnswer(std::string_view body) {
    try {
        return utils::parseJson(body);
    } catch (const nlohmann::json::parse_error& e) {
        // Has to be called inside the handler, since it nests the exception being handled at that
        // moment.
        std::throw_with_nested(std::runtime_error(utils::isNestingError(e)
                                                      ? "The service's answer is nested too deeply to be read."
                                                      : "The service's answer is not valid JSON."));
    }
}

}  // namespace Network
}  // namespace bw::bm
