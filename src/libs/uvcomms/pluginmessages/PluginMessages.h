#pragma once
// The JSON messages of the plug-in pipes: validation of a received payload and the questions the
// plug-in servers route by.
#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::plugin_messages {

// The payload as JSON, or std::runtime_error "Invalid JSON" (not JSON), "Invalid JSON, nested more
// than 64 levels deep" (utils::kMaxJsonDepth, anywhere in the message), "Invalid JSON, no recipient
// in header", "Recipient not recognised" or "Invalid JSON, recipient missing.". The recipient test
// is lenient ("TRAY" passes); the predicates below compare exactly.
nlohmann::json parse(const char* text, std::size_t length);
nlohmann::json parse(const std::string& text);

// Predicates never throw: a JSON error on the way (a header or body that is not an object, a
// recipient that is not a string where one is read as text) writes "Exception: <text>" to
// standard error and gives false.
bool isCommand(const nlohmann::json& message, const std::string& name);
bool hasTrayRecipient(const nlohmann::json& message);
bool isUILaunch(const nlohmann::json& message);
bool isUIShutdown(const nlohmann::json& message);
bool isNavigationRequest(const nlohmann::json& message);
bool isAddressedToUI(const nlohmann::json& message);
bool isAddressedToTray(const nlohmann::json& message);
// body.command or body.type is "asset_update_check" (plug-ins send either).
bool isAssetUpdateCheck(const nlohmann::json& message);

// The routing rules of the plug-in servers, in the order they are tried.
enum class Rule {
    None,
    UILaunch,
    AssetUpdateCheck,
    UIShutdown,
    NavigationRequest,
    AddressedToUI,
    AddressedToTray,
};

// The first rule that matches a parsed message, or Rule::None (the message is then dropped).
Rule route(const nlohmann::json& message);

const char* ruleName(Rule rule) noexcept;

}  // namespace bw::bm::plugin_messages
