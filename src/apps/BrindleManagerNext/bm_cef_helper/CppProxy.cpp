/*
 * Carries calls and answers between the page's bridge objects and the bridge connections of
 * IPCWorker. CppInterface owns one CppProxy per object and routes a page call by index to Execute,
 * which checks it against the entries and sends the page's ready-made message on. Answers enter
 * through messageArrived, are matched with pendingCalls_ or promiseValues_, and go to the page's
 * dispatcher through toPage. A proxy must be owned by a shared_ptr, filled with entries and
 * connected before install lets calls through. A connectionId_ of 0 means not connected, and a
 * null context_ means the page is gone.
 */
#include "BrindleManagerNext/bm_cef_helper/CppProxy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "BrindleManagerNext/bm_cef_helper/IPCWorker.h"
#include "bmcore/logging/Log.h"
#include "jcpp/BridgeMembers.h"

namespace bw::bm::cefhelper {

namespace {

// A call or promise identifier: a number that fits 64 unsigned bits (fractions cut off).
std::optional<std::uint64_t> proxyIdentifierOf(const nlohmann::ordered_json& v) {
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and those above the signed range must not pass through int64.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The limit is 2^64, the first value that no longer fits; converting it or more would be
        // undefined. So 7.9 gives 7, while -0.5 and NaN give nothing.
        if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// Invalid UTF-8 is replaced rather than making dump throw, and ordered_json keeps the keys in the
// order they arrived.
std::string proxyTextOf(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

template <std::size_t N>
void proxyFillEntries(CppProxy& proxy, const std::array<jcpp::BridgeMember, N>& members) {
    for (const auto& m : members) proxy.addEntry(static_cast<MethodKind>(m.kind), std::string(m.name));
}

}  // namespace

CppProxy::CppProxy(bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context, std::string objectName,
                   std::string bridgeName, int index, std::string dispatcher)
        : context_(std::move(context)),
          objectName_(std::move(objectName)),
          bridgeName_(std::move(bridgeName)),
          index_(index),
          dispatcher_(std::move(dispatcher)) {}

// disconnect() sets the id to 0, so this acts only for a proxy that is still connected. Exceptions
// are swallowed because one leaving a destructor would end the process.
CppProxy::~CppProxy() {
    if (connectionId_ == 0) return;
    try {
        (void)IPCWorker::instance().disconnect(connectionId_);
    } catch (const std::exception&) {}
}

// Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
// already. get() blocks until the connection is answered and rethrows a failure, which
// CppInterface's constructor handles.
void CppProxy::connectBridge() {
    connectionId_ = IPCWorker::instance().connect(bridgeName_, shared_from_this()).get();
    LOG(info) << "[helper] Bridge " << bridgeName_ << " connected as connection " << connectionId_ << ".";
}

void CppProxy::addEntry(MethodKind kind, std::string name) { entries_.emplace_back(std::move(name), kind); }

void CppProxy::install() { installed_ = true; }

// Blocks until the send is answered. Not being connected, a refused send and an exception all come
// back as false, so callers have one failure path.
bool CppProxy::sendText(const std::string& text) {
    if (connectionId_ == 0) return false;
    try {
        return IPCWorker::instance().send(connectionId_, text).get();
    } catch (const std::exception& e) {
        LOG(warning) << "[helper] A bridge message could not be sent: " << e.what();
        return false;
    }
}

// Puts the object's index in front, which the dispatcher expects first: {"exported", 3} on the UI
// proxy becomes [1, "exported", 3]. Without a context nothing is sent.
void CppProxy::toPage(nlohmann::json args) {
    args.insert(args.begin(), index_);
    if (context_)
        context_->CallFunction(dispatcher_, {args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

// Only a "call" has a promise waiting in the page, so only that sort is answered with rejectError;
// a faulty notification is dropped or logged.
void CppProxy::Execute(const nlohmann::json& call) {
    if (!context_ || !installed_ || !call.is_object()) return;
    const std::string k = call.value("k", std::string());
    if (k == "export") {
        exportFunctions(call);
        return;
    }
    const std::string name = call.value("n", std::string());
    const std::string message = call.value("m", std::string());
    const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == name; });
    const bool isMethod = k == "call";
    const auto uidField = call.find("uid");
    // A missing or unusable uid becomes 0, which matches no promise because the script counts from
    // 1.
    const std::uint64_t uid =
        uidField != call.end() && uidField->is_number_unsigned() ? uidField->get<std::uint64_t>() : 0;
    if (entry == entries_.end()) {
        const std::string text = "Error: method " + name + " not found in object " + objectName_;
        std::cout << text << std::endl;
        if (isMethod) toPage({"rejectError", uid, text});
        return;
    }
    // The page's sort of call must agree with the registered kind: a notification entry sent as
    // "call" is rejected, and a method sent as "notify" is dropped.
    if (isMethod != (entry->second == MethodKind::method)) {
        if (isMethod) toPage({"rejectError", uid, "Internal error: MethodKind value invalid"});
        return;
    }
    if (isMethod) {
        // A failed send rejects the promise at once and leaves no pending entry, so nothing waits
        // for an answer that cannot come.
        if (!sendText(message)) {
            toPage({"rejectError", uid, kBrokenChannelText});
            return;
        }
        pendingCalls_.push_back(std::make_shared<PromiseFunction>(PromiseFunction{connectionId_, uid, message, this}));
        return;
    }
    if (!sendText(message)) LOG(warning) << "[helper] A notification of " << objectName_ << " could not be sent.";
}

void CppProxy::exportFunctions(const nlohmann::json& call) {
    const auto token = call.find("token");
    const auto names = call.find("names");
    if (token == call.end() || names == call.end() || !names->is_array()) return;
    // The old names are cleared only after a successful send. On failure the previous export stays
    // in force here, and "exportFailed" makes the script drop its candidate, so both sides still
    // agree.
    if (!sendText(call.value("m", std::string()))) {
        LOG(warning) << "[helper] The export of " << objectName_ << " could not be sent.";
        toPage({"exportFailed", *token});
        return;
    }
    exportedFunctions_.clear();
    for (const auto& n : *names)
        if (n.is_string()) exportedFunctions_.insert(n.get<std::string>());
    toPage({"exported", *token});
}

// Finds the promises inside a result, looking only at its top-level keys. {"__p_size": 12, "name":
// "a"} gives the one pair ("__p_size", "12"); the script cuts the four-character prefix and puts a
// promise in value.size. Ids travel as text because a JavaScript number is exact only up to 2^53.
std::vector<std::pair<std::string, std::string>> CppProxy::decodeResult(const nlohmann::ordered_json& value) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!value.is_object()) return fields;
    for (const auto& [key, v] : value.items()) {
        if (!key.starts_with("__p_")) continue;
        const auto id = v.is_number() ? proxyIdentifierOf(v) : std::nullopt;
        if (!id) {
            LOG(warning) << "[helper] Unable to decode promise value - not a number.";
            continue;
        }
        // Remembered so that a later promise_success or promise_failure is accepted. A repeated id
        // is stored once, and the script settles all fields sharing it together.
        promiseValues_.insert(*id);
        fields.emplace_back(key, std::to_string(*id));
    }
    return fields;
}

void CppProxy::messageArrived(const std::string& text) {
    if (!context_) return;
    // With exceptions turned off, bad input yields a discarded value instead of a throw.
    const nlohmann::ordered_json m = nlohmann::ordered_json::parse(text, nullptr, false);
    if (m.is_discarded()) {
        LOG(warning) << "[helper] A message of " << bridgeName_ << " that is not JSON was dropped (" << text.size()
                     << " bytes).";
        return;
    }
    if (!m.is_object()) return;
    const auto typeField = m.find("type");
    if (typeField == m.end() || !typeField->is_string()) return;
    const std::string type = typeField->get<std::string>();
    const auto resultField = m.find("result");
    const bool hasResult = resultField != m.end();
    if (type == "success" || type == "failure") {
        LOG(info) << "[helper] Recieved MsgTypeFunction* message.";
        const auto uidField = m.find("uid");
        if (uidField == m.end() || !uidField->is_number()) return;
        const auto uid = proxyIdentifierOf(*uidField);
        if (!uid) return;
        const auto it =
            std::find_if(pendingCalls_.begin(), pendingCalls_.end(), [&](const auto& p) { return p->uid == *uid; });
        if (it == pendingCalls_.end()) return;
        // Removed before the page is told, so a second answer with the same uid is ignored.
        pendingCalls_.erase(it);
        nlohmann::json fields = nlohmann::json::array();
        if (hasResult)
            for (auto& [key, id] : decodeResult(*resultField)) fields.push_back({key, id});
        // No result and a null result differ: without one the page gets null and resolves with
        // undefined, while a result of null travels as the text "null" and is parsed back to null.
        if (type == "success")
            toPage({"resolve", *uid, hasResult ? nlohmann::json(proxyTextOf(*resultField)) : nlohmann::json(), fields});
        else if (hasResult)
            toPage({"reject", *uid, proxyTextOf(*resultField), fields});
        else
            toPage({"rejectError", *uid, kNoResultText});
    } else if (type == "promise_success" || type == "promise_failure") {
        LOG(info) << "[helper] Recieved MsgTypePromise* message.";
        const auto uidField = m.find("uid");
        if (uidField == m.end() || !uidField->is_number()) return;
        const auto id = proxyIdentifierOf(*uidField);
        // erase returns how many ids it removed, so one test both drops unknown or already settled
        // ids and uses up a valid one.
        if (!id || !promiseValues_.erase(*id)) return;
        const std::string key = std::to_string(*id);
        if (type == "promise_success")
            toPage({"value", key, hasResult ? nlohmann::json(proxyTextOf(*resultField)) : nlohmann::json()});
        else if (hasResult)
            toPage({"valueReject", key, proxyTextOf(*resultField)});
        else
            toPage({"valueError", key, kNoResultText});
    } else if (type == "notification") {
        const auto name = m.find("name");
        const auto args = m.find("args");
        // Only names from the latest successful export reach the page.
        if (name == m.end() || !name->is_string() || !exportedFunctions_.count(name->get<std::string>())) return;
        if (args == m.end() || !args->is_array()) return;
        toPage({"notify", name->get<std::string>(), proxyTextOf(*args)});
    }
}

// A notice for another connection is ignored, and so is 0, which would otherwise match a proxy
// that is not connected.
void CppProxy::connectionClosed(std::uint64_t id) {
    if (!context_ || id != connectionId_ || id == 0) return;
    LOG(warning) << "[helper] The bridge " << bridgeName_ << " closed; what waits for it is rejected.";
    // Cleared first so that later sends fail at once and no disconnect is sent for a connection
    // already closed. The "broken" message then makes the script reject everything it still holds.
    connectionId_ = 0;
    pendingCalls_.clear();
    promiseValues_.clear();
    toPage({"broken", kBrokenChannelText});
}

void CppProxy::disconnect() {
    // Dropped first: from here on Execute, messageArrived, connectionClosed and toPage do nothing.
    // A second call finds the id at 0 and changes nothing.
    context_ = nullptr;
    if (connectionId_ != 0) {
        try {
            (void)IPCWorker::instance().disconnect(connectionId_);
        } catch (const std::exception&) {}
        connectionId_ = 0;
    }
    pendingCalls_.clear();
    promiseValues_.clear();
    exportedFunctions_.clear();
}

// ---------------------------------------------------------------- the pair

std::shared_ptr<CppProxy> CppInterface::makeMainProxy(bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context,
                                                      const std::string& dispatcher) {
    // Index 0 is this object's place in the script's tables and in proxies_; the UI proxy below
    // uses 1.
    auto p = std::make_shared<CppProxy>(std::move(context), std::string(jcpp::kMainBridgeObject),
                                        std::string(jcpp::kMainBridgeEndpoint), 0, dispatcher);
    proxyFillEntries(*p, jcpp::kWebInterfaceMainMembers);
    p->connectBridge();
    return p;
}

std::shared_ptr<CppProxy> CppInterface::makeUIProxy(bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context,
                                                    const std::string& dispatcher) {
    auto p = std::make_shared<CppProxy>(std::move(context), std::string(jcpp::kUIBridgeObject),
                                        std::string(jcpp::kUIBridgeEndpoint), 1, dispatcher);
    proxyFillEntries(*p, jcpp::kWebInterfaceUIMembers);
    p->connectBridge();
    return p;
}

CppInterface::CppInterface(bw::bmcef::CefRefPtr<bw::bmcef::CefBrowser> browser,
                           bw::bmcef::CefRefPtr<bw::bmcef::CefFrame> frame,
                           bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context, std::string dispatcher)
        : browser_(std::move(browser)), frame_(std::move(frame)), context_(std::move(context)) {
    // If the second connection fails, the first is undone here, because the destructor does not
    // run for an object whose constructor throws. install comes after both have connected, so
    // neither proxy takes calls while the pair is incomplete.
    try {
        proxies_.push_back(makeMainProxy(context_, dispatcher));
        proxies_.push_back(makeUIProxy(context_, dispatcher));
    } catch (...) {
        for (auto& p : proxies_) p->disconnect();
        throw;
    }
    for (auto& p : proxies_) p->install();
}

CppInterface::~CppInterface() {
    // Disconnects explicitly rather than relying on the proxies' destructors, since each proxy
    // also handed out a shared_ptr to itself when connecting and may outlive this object.
    for (auto& p : proxies_) p->disconnect();
}

// "o" is the index the script gave the object; a missing, negative or too large one is ignored, so
// with two proxies 2 reaches nobody.
void CppInterface::pageCall(const nlohmann::json& call) {
    const auto o = call.find("o");
    if (o == call.end() || !o->is_number_unsigned()) return;
    const auto index = o->get<std::uint64_t>();
    if (index < proxies_.size()) proxies_[index]->Execute(call);
}

}  // namespace bw::bm::cefhelper
