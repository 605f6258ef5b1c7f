#pragma once
// The bridge's messages: one compact JSON object per pipe message, typed by "type".
//
// Page to program: "method" {name, uid, args}, "notification" {name, args}, "export" {names}.
// Program to page: "success"/"failure" {result, uid}, "promise_success"/"promise_failure"
// {result, uid = promise id}, "notification" {args, name}. Objects are written with their keys
// sorted, without spaces and with UTF-8 unescaped.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace bw::bm::jcpp {

using BridgeMessage = nlohmann::json;

namespace kind {
inline constexpr const char* kMethod = "method";
inline constexpr const char* kNotification = "notification";
inline constexpr const char* kExport = "export";
inline constexpr const char* kSuccess = "success";
inline constexpr const char* kFailure = "failure";
inline constexpr const char* kPromiseSuccess = "promise_success";
inline constexpr const char* kPromiseFailure = "promise_failure";
}  // namespace kind

// Compact text; a string that is not valid UTF-8 throws the library's type error 316.
std::string dumpStrict(const nlohmann::json& value);
// Compact text; invalid UTF-8 is written as U+FFFD (for texts that must go out whatever they hold).
std::string dumpReplacing(const nlohmann::json& value);

// The JSON library's type error 302 with `text` (no value of the message in it).
[[noreturn]] void throwTypeError(const std::string& text);

// A call's uid: an integer as it is (a negative one modulo 2^64), a floating-point number in
// [0, 2^64) truncated; anything else, an out-of-range or non-finite number included, is a type error.
std::uint64_t readUid(const nlohmann::json& value);

// A floating-point value truncated towards zero, checked to lie in [low, highExclusive); a type
// error outside. Bounds are powers of two, exact as doubles, so the caller's cast is defined.
double truncateChecked(double value, double low, double highExclusive, const char* typeName);

}  // namespace bw::bm::jcpp
