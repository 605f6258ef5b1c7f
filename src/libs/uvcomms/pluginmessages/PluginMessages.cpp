/*
 * Parses a payload into JSON and sorts the result under one routing rule. parse comes first and
 * throws on a bad payload; route then asks the predicates in a fixed order and takes the first
 * that holds. The predicates keep no state and do their lookups inside reporting, which turns an
 * exception into false. parse is more lenient about the recipient than the predicates are, so an
 * accepted message can still end as Rule::None.
 */
#include "uvcomms/pluginmessages/PluginMessages.h"

#include "common/JsonParse.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bw::bm::plugin_messages {

using nlohmann::json;

namespace {

void report(const json::exception& e) { std::cerr << "Exception: " << e.what() << std::endl; }

// `key` of `message`'s member `part` equals `value`. A missing part or key is false; a part
// that is not an object throws the JSON library's type error.
bool memberEquals(const json& message, const char* part, const char* key, const char* value) {
    if (!message.contains(part)) return false;
    const json& object = message.at(part);
    // A part that is not an object passes this test, so that at() below throws its type error
    // instead of the mismatch ending as a quiet false.
    if (object.is_object() && !object.contains(key)) return false;
    // The comparison is exact in type and case: neither a number nor "UI" equals "ui".
    return object.at(key) == value;
}

template <typename F>
bool reporting(F&& f) noexcept {
    try {
        return f();
    } catch (const json::exception& e) {
        report(e);
    } catch (...) {}
    return false;
}

}  // namespace

json parse(const char* text, std::size_t length) {
    json value;
    try {
        value = utils::parseJson(std::string_view(text, length));
    } catch (const json::parse_error& e) {
        // The handlers copy, print and record whole messages, once per level: a deep one is refused here.
        if (utils::isNestingError(e))
            throw std::runtime_error("Invalid JSON, nested more than " + std::to_string(utils::kMaxJsonDepth) +
                                     " levels deep");
        throw std::runtime_error("Invalid JSON");
    }
    if (value.is_object() && value.contains("header")) {
        const json& header = value.at("header");
        if (!header.contains("recipient")) throw std::runtime_error("Invalid JSON, no recipient in header");
        const json& recipient = header.at("recipient");
        // dump gives the JSON text, so a recipient that is not a string is searched too: ["Tray"]
        // becomes ["tray"] and passes. The replace handler keeps invalid UTF-8 from throwing here.
        std::string dumped = recipient.dump(-1, ' ', false, json::error_handler_t::replace);
        std::transform(dumped.begin(), dumped.end(), dumped.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool tray = dumped.size() > 3 && dumped.find("tray") != std::string::npos;
        const bool ui = dumped.size() > 1 && dumped.find("ui") != std::string::npos;
        if (!tray && !ui) throw std::runtime_error("Recipient not recognised");
        return value;
    }
    // Without a header, a top-level recipient only has to exist; its value is not looked at.
    if (!value.is_object() || !value.contains("recipient"))
        throw std::runtime_error("Invalid JSON, recipient missing.");
    return value;
}

json parse(const std::string& text) { return parse(text.data(), text.size()); }

bool isCommand(const json& message, const std::string& name) {
    return reporting([&] { return memberEquals(message, "body", "command", name.c_str()); });
}

bool hasTrayRecipient(const json& message) {
    return reporting([&] {
        if (!message.contains("header")) return false;
        // A missing header was a quiet false above, but a header without a recipient, or with one
        // that is not a string, throws here and is reported.
        return message.at("header").at("recipient").get<std::string>() == "tray";
    });
}

bool isUILaunch(const json& message) {
    // The recipient is read whatever the command, as the plug-ins have always seen it.
    const bool tray = hasTrayRecipient(message);
    return isCommand(message, "uilaunch") && tray;
}

bool isUIShutdown(const json& message) {
    const bool tray = hasTrayRecipient(message);
    return isCommand(message, "uishutdown") && tray;
}

bool isNavigationRequest(const json& message) {
    return reporting([&] { return memberEquals(message, "body", "type", "navigation_request"); });
}

bool isAddressedToUI(const json& message) {
    return reporting([&] { return memberEquals(message, "header", "recipient", "ui"); });
}

bool isAddressedToTray(const json& message) {
    return reporting([&] { return memberEquals(message, "header", "recipient", "tray"); });
}

bool isAssetUpdateCheck(const json& message) {
    return reporting([&] {
        // A body that is not an object throws in the first test, so it is reported once and the
        // second test does not run.
        return memberEquals(message, "body", "command", "asset_update_check") ||
               memberEquals(message, "body", "type", "asset_update_check");
    });
}

Rule route(const json& message) {
    // The order decides when several rules hold: a uilaunch for "tray" also satisfies
    // isAddressedToTray, and a navigation request for "ui" also satisfies isAddressedToUI, so the
    // specific rules must come first. A message without a header can match only the asset update
    // check or the navigation request.
    if (isUILaunch(message)) return Rule::UILaunch;
    if (isAssetUpdateCheck(message)) return Rule::AssetUpdateCheck;
    if (isUIShutdown(message)) return Rule::UIShutdown;
    if (isNavigationRequest(message)) return Rule::NavigationRequest;
    if (isAddressedToUI(message)) return Rule::AddressedToUI;
    if (isAddressedToTray(message)) return Rule::AddressedToTray;
    return Rule::None;
}

const char* ruleName(Rule rule) noexcept {
    switch (rule) {
        case Rule::UILaunch: return "uilaunch";
        case Rule::AssetUpdateCheck: return "asset_update_check";
        case Rule::UIShutdown: return "uishutdown";
        case Rule::NavigationRequest: return "navigation_request";
        case Rule::AddressedToUI: return "recipient ui";
        case Rule::AddressedToTray: return "recipient tray";
        // Rule::None and a value outside the enumeration both end at "none".
        case Rule::None: break;
    }
    return "none";
}

}  // namespace bw::bm::plugin_messages
