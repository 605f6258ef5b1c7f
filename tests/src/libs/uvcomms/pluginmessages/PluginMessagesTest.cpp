/*
 * Follows plug-in messages through their two stages: parse turns text into JSON or throws a fixed
 * text, and route picks the one Rule that applies. The tables give, for each payload, the expected
 * outcome of parse and, where it succeeds, the expected rule. Predicates such as isAddressedToTray
 * do not throw on JSON of an unexpected shape; they write the error to standard error and answer
 * false, so the tests capture that stream too. The last test covers the nesting limit and NUL
 * characters, which need payloads with an explicit size.
 */
#include "uvcomms/pluginmessages/PluginMessages.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace bw::bm::plugin_messages {
namespace {

using nlohmann::json;

struct RouteCase {
    const char* payload;
    const char* parsed;  // "ok" or the text parse throws
    // Compared only when parse succeeds; rows that parse refuses carry None as a filler.
    Rule rule;
    bool exceptionLine;  // a predicate reports a JSON error on standard error
};

// The rows fix which rule wins when several could match. A tray message with both the command
// "uilaunch" and the type "navigation_request" gives UILaunch, so the command is preferred there.
// With recipient "ui", "uilaunch" and "uishutdown" fall through to AddressedToUI, yet the type
// "asset_update_check" still gives AssetUpdateCheck. A tray message that matches no specific rule
// ends as AddressedToTray, even when its body is missing or is a plain string.
TEST(PluginMessages, ParseAndRouteInRuleOrder) {
    // parse accepts more recipients than route can place: "TRAY", ["TRAY"] and {"ui":1} all get
    // through parse and then give None. The last two also leave an error line, because a predicate
    // needs the recipient to be a string.
    const RouteCase cases[] = {
        {R"({"header":{"recipient":"tray"},"body":{"command":"uilaunch"}})", "ok", Rule::UILaunch, false},
        {R"({"header":{"recipient":"ui"},"body":{"command":"uilaunch"}})", "ok", Rule::AddressedToUI, false},
        {R"({"header":{"recipient":"TRAY"},"body":{"command":"uilaunch"}})", "ok", Rule::None, false},
        {R"({"header":{"recipient":"tray"},"body":{"type":"navigation_request"}})", "ok", Rule::NavigationRequest,
         false},
        {R"({"header":{"recipient":"tray"},"body":{"command":"uilaunch","type":"navigation_request"}})", "ok",
         Rule::UILaunch, false},
        {R"({"header":{"recipient":"tray"},"body":{"command":"uishutdown"}})", "ok", Rule::UIShutdown, false},
        {R"({"header":{"recipient":"ui"},"body":{"command":"uishutdown"}})", "ok", Rule::AddressedToUI, false},
        {R"({"header":{"recipient":"tray"},"body":{"command":"asset_update_check"}})", "ok", Rule::AssetUpdateCheck,
         false},
        {R"({"header":{"recipient":"ui"},"body":{"type":"asset_update_check"}})", "ok", Rule::AssetUpdateCheck, false},
        {R"({"header":{"recipient":"tray"},"body":{"command":["uilaunch"]}})", "ok", Rule::AddressedToTray, false},
        {R"({"header":{"recipient":"tray"}})", "ok", Rule::AddressedToTray, false},
        {R"({"header":{"recipient":"ui"},"body":{}})", "ok", Rule::AddressedToUI, false},
        {R"({"header":{"recipient":"tray"},"body":"uilaunch"})", "ok", Rule::AddressedToTray, true},
        {R"({"header":{"recipient":["TRAY"]},"body":{"command":"uilaunch"}})", "ok", Rule::None, true},
        {R"({"header":{"recipient":{"ui":1}}})", "ok", Rule::None, true},
        {R"({"recipient":"tray"})", "ok", Rule::None, false},
        {R"({"header":{"to":"tray"}})", "Invalid JSON, no recipient in header", Rule::None, false},
        {R"({"header":"tray"})", "Invalid JSON, no recipient in header", Rule::None, false},
        {R"({"header":{"recipient":"nobody"}})", "Recipient not recognised", Rule::None, false},
        {R"({"header":{"recipient":"u"}})", "Recipient not recognised", Rule::None, false},
        {R"({"header":{"recipient":3}})", "Recipient not recognised", Rule::None, false},
        {R"([{"recipient":"tray"}])", "Invalid JSON, recipient missing.", Rule::None, false},
        {R"({"body":{"command":"uilaunch"}})", "Invalid JSON, recipient missing.", Rule::None, false},
        {R"("tray")", "Invalid JSON, recipient missing.", Rule::None, false},
        {"not json", "Invalid JSON", Rule::None, false},
        {"", "Invalid JSON", Rule::None, false},
        {R"({"header":{"recipient":"tray"})", "Invalid JSON", Rule::None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        json message;
        const std::string outcome = bw::test::failureOf([&] { message = parse(std::string(c.payload)); });
        EXPECT_EQ(outcome, std::string(c.parsed) == "ok" ? "no failure" : c.parsed);
        // When parse throws, message was never assigned and is still null, so there is nothing to
        // route.
        if (outcome != "no failure") continue;
        // The capture surrounds route alone, so that output from parse or from the test itself
        // cannot mix in. It must be fetched before the next one starts, as GoogleTest allows one
        // stderr capture at a time.
        testing::internal::CaptureStderr();
        const Rule rule = route(message);
        const std::string err = testing::internal::GetCapturedStderr();
        // Compared by name so that a mismatch prints readable text; the std::string on one side
        // makes sure that characters are compared, not addresses.
        EXPECT_EQ(ruleName(rule), std::string(ruleName(c.rule)));
        if (c.exceptionLine) {
            // rfind with position 0 tests for a prefix. The error number is left open because it
            // differs with the kind of mismatch, and the number of lines is not fixed either,
            // since more than one predicate may report.
            EXPECT_EQ(err.rfind("Exception: [json.exception.type_error.", 0), 0u) << err;
            EXPECT_EQ(err.back(), '\n');
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(PluginMessages, PredicatesReportJsonErrorsAndAnswerFalse) {
    // Built with json::parse because this module's parse refuses a numeric recipient, and the
    // predicates must cope with one on their own. Reading 5 as a string raises error 302.
    const json numberRecipient = json::parse(R"({"header":{"recipient":5},"body":{"command":"uilaunch"}})");
    // Here the header itself is an array, so looking up a key in it already fails, with error 304
    // instead of 302.
    const json arrayHeader = json::parse(R"({"header":["tray"],"body":{"command":"uishutdown"}})");
    const struct {
        const char* name;
        bool (*predicate)(const json&);
        const json& message;
        const char* line;
    } cases[] = {
        {"hasTrayRecipient", hasTrayRecipient, numberRecipient,
         "Exception: [json.exception.type_error.302] type must be string, but is number\n"},
        {"isAddressedToTray", isAddressedToTray, arrayHeader,
         "Exception: [json.exception.type_error.304] cannot use at() with array\n"},
        {"isAddressedToUI", isAddressedToUI, arrayHeader,
         "Exception: [json.exception.type_error.304] cannot use at() with array\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.predicate(c.message));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
    // The recipient is read whatever the command: its error shows even for another command.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(isUIShutdown(numberRecipient));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Exception: [json.exception.type_error.302] type must be string, but is number\n");
    // The same message does match on its command alone, so the false answer and the error above
    // come from reading the recipient.
    EXPECT_TRUE(isCommand(numberRecipient, "uilaunch"));
}

// A message whose body holds `inner` under `depth` levels in all: the message, the body and
// depth - 2 arrays.
std::string pluginDeepBody(std::size_t depth, const std::string& recipient = R"("tray")",
                           const std::string& inner = "1") {
    // For depth 64 this writes 62 arrays, which with the message and the body object make 64
    // levels. depth must be at least 2, because the subtraction is unsigned and would wrap.
    return R"({"header":{"recipient":)" + recipient + R"(},"body":{"x":)" + std::string(depth - 2, '[') + inner +
           std::string(depth - 2, ']') + "}}";
}

// The whole message counts, wherever its depth is: printing, copying or recording it later
// recurses once per level. NULs are text like any other character.
TEST(PluginMessages, DeepMessagesAreRefusedAndNulsStayText) {
    const std::string deep = "Invalid JSON, nested more than 64 levels deep";
    const struct {
        const char* label;
        std::string payload;
        std::string parsed;  // "ok" or the text parse throws
        Rule rule;
    } cases[] = {
        {"a body at the limit", pluginDeepBody(64), "ok", Rule::AddressedToTray},
        {"a body one level deeper", pluginDeepBody(65), deep, Rule::None},
        {"a body a hundred thousand levels deep", pluginDeepBody(100000), deep, Rule::None},
        {"a recipient one level too deep",
         R"({"header":{"recipient":)" + std::string(63, '[') + R"("tray")" + std::string(63, ']') + "}}", deep,
         Rule::None},
        {"a deep member beside header and body",
         R"({"header":{"recipient":"tray"},"body":{},"extra":)" + std::string(64, '[') + std::string(64, ']') + "}",
         deep, Rule::None},
        {"a deep message without a header",
         R"({"recipient":"tray","x":)" + std::string(70, '[') + std::string(70, ']') + "}", deep, Rule::None},
        {"an escaped NUL in the body", R"({"header":{"recipient":"tray"},"body":{"command":"uilaunch\u0000x"}})", "ok",
         Rule::AddressedToTray},
        {"an escaped NUL after the recipient", R"({"header":{"recipient":"tray\u0000"},"body":{"command":"uilaunch"}})",
         "ok", Rule::None},
        {"a raw NUL in a string",
         std::string(R"({"header":{"recipient":"tray"},"body":{"command":"a)") + '\0' + R"("}})", "Invalid JSON",
         Rule::None},
        {"a NUL after the message", std::string(R"({"header":{"recipient":"tray"}})") + '\0', "Invalid JSON",
         Rule::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        json message;
        // The size is passed along so that a NUL does not end the text early: the one after a
        // complete message has to reach the parser to be refused.
        const std::string outcome = bw::test::failureOf([&] { message = parse(c.payload.data(), c.payload.size()); });
        EXPECT_EQ(outcome, c.parsed == "ok" ? "no failure" : c.parsed);
        if (outcome == "no failure") EXPECT_EQ(ruleName(route(message)), std::string(ruleName(c.rule)));
    }
}

}  // namespace
}  // namespace bw::bm::plugin_messages
