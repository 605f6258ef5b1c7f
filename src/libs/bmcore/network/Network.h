#pragma once
// Web-service requests: sessions prepared with the user agent, logging, time-out and speed
// limit, and the exception of a failed request.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bmcore/network/Interceptors.h"
#include "bmcore/network/http/Session.h"

namespace bw::bm {

class NetworkException : public std::runtime_error {
public:
    explicit NetworkException(const http::Response& response);
    const char* what() const noexcept override { return message.c_str(); }

    std::int32_t errorCode = 0;   // libcurl's CURLcode; 0 unless a transport error
    std::int32_t statusCode = 0;  // the HTTP status when 400 to 599, otherwise 0
    std::string message;
    std::string url;
    std::string serverMessage;  // "message" of a JSON error body; empty when there is none
};

namespace Network {

enum class Method { GET = 0, POST = 1, PUT = 2, DELETE = 3 };

// Seconds without a byte either way after which a request fails, unless
// "network.stall-timeout-seconds" says otherwise (0: never).
inline constexpr std::int64_t kDefaultStallSeconds = 30;

// Creates the process-wide interceptors; the configuration must outlive every session.
void setup(const Configuration& configuration, TokenProvider tokenProvider);
// A fresh session with the configuration interceptor, the time-out, the stall time-out and the
// speed limit.
// Throws std::logic_error before `setup`.
http::Session configureSession();
// Empty before `setup`.
std::shared_ptr<AuthInterceptor> authInterceptor();
// Throws NetworkException on a transport error or a status of 400 to 599.
void throwIfFailed(const http::Response& response);
void parseMethod(const nlohmann::json& value, Method& method);
// The JSON of a web service's answer. Text that is not JSON throws std::runtime_error "The
// service's answer is not valid JSON." (or, nested too deeply, "... is nested too deeply to be
// read.") with the JSON library's error nested, so that words come before the library's text.
nlohmann::json parseAnswer(std::string_view body);

}  // namespace Network
}  // namespace bw::bm
