/*
 * Decides which pages get the bridge objects and ties each such page to its CppInterface. The
 * scripts are registered once with the allowed origins and a random dispatcher name; after that,
 * every new main-frame context of an allowed origin gets an interface, which is kept until the
 * context is released. Calls from the page come in through Execute and are matched to their
 * interface by context.
 */
#include "BrindleManagerNext/bm_cef_helper/RenderApp.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/bm_cef_helper/BridgeScript.h"
#include "bmcore/logging/Log.h"
#include "common/JsonParse.h"

namespace bw::bm::cefhelper {

namespace {

std::atomic<bool> g_renderAppExtensionRegistered{false};

// Twelve random bytes become 24 hex digits behind the 11-character prefix, 35 characters in all;
// std::random_device steps in when the device file cannot be read.
std::string renderAppDispatcherKey() {
    unsigned char bytes[12] = {};
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    std::string key = "__bmBridge_";
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        key += hex;
    }
    return key;
}

}  // namespace

RenderApp::RenderApp(std::vector<std::string> origins) : origins_(std::move(origins)), key_(renderAppDispatcherKey()) {}

std::vector<std::string> RenderApp::originsFrom(const std::string& switchValue) {
    std::vector<std::string> out;
    std::stringstream in(switchValue);
    for (std::string item; std::getline(in, item, ',');) {
        while (!item.empty() && item.back() == '/') item.pop_back();
        if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    }
    if (out.empty()) out.push_back("https://local");
    return out;
}

void RenderApp::OnWebKitInitialized() {
    // exchange returns the earlier value, so a second call in this process registers nothing.
    if (g_renderAppExtensionRegistered.exchange(true)) return;
    bw::bmcef::CefRegisterExtension("bwbmcpphelper", cppHelperExtensionSource(), nullptr);
    // Passing this as the handler is what brings the page's binding calls to Execute.
    bw::bmcef::CefRegisterExtension(kBridgeBinding, bridgeScriptSource(origins_, key_), this);
}

void RenderApp::OnBrowserCreated(bw::bmcef::CefRefPtr<bw::bmcef::CefBrowser>) {
    LOG(info) << "[helper] OnBrowserCreated";
}

void RenderApp::OnBrowserDestroyed(bw::bmcef::CefRefPtr<bw::bmcef::CefBrowser>) {
    LOG(info) << "[helper] OnBrowserDestroyed";
}

void RenderApp::OnContextCreated(bw::bmcef::CefRefPtr<bw::bmcef::CefBrowser> browser,
                                 bw::bmcef::CefRefPtr<bw::bmcef::CefFrame> frame,
                                 bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context) {
    const std::string url = frame ? frame->GetURL().ToString() : std::string();
    LOG(info) << "[helper] RENDERER " << ::getpid() << " created V8 context for URL " << url;
    if (!frame || !frame->IsMain()) return;
    const std::string origin = context->GetOrigin().ToString();
    if (std::find(origins_.begin(), origins_.end(), origin) == origins_.end()) {
        LOG(info) << "[helper] The page of origin " << origin << " gets no bridge objects.";
        return;
    }
    try {
        // The constructor connects both bridges and may throw; nothing is stored then, so later
        // calls from this page find no interface and are dropped.
        interfaces_.push_back(std::make_shared<CppInterface>(browser, frame, context, dispatcherDeclaration(key_)));
    } catch (const std::exception& e) {
        LOG(warning) << "[helper] The bridge objects of " << url << " were removed: " << e.what();
        // The key is the one given to the page script at registration, so this reaches the
        // dispatcher even though no proxy exists.
        context->CallFunction(dispatcherDeclaration(key_), {nlohmann::json::array({0, "failed", e.what()}).dump()});
    }
}

void RenderApp::OnContextReleased(bw::bmcef::CefRefPtr<bw::bmcef::CefBrowser>,
                                  bw::bmcef::CefRefPtr<bw::bmcef::CefFrame>,
                                  bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context) {
    const auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                                 [&](const auto& i) { return i->context()->IsSame(context); });
    if (it == interfaces_.end()) return;
    // Keeps the interface alive past the erase, so its destructor runs when the list no longer
    // contains it.
    std::shared_ptr<CppInterface> gone = *it;
    interfaces_.erase(it);
}

void RenderApp::Execute(const bw::bmcef::CefString&, bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context,
                        const bw::bmcef::CefString& text) {
    const auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                                 [&](const auto& i) { return i->context()->IsSame(context); });
    if (it == interfaces_.end()) return;
    const nlohmann::json call = utils::parseJsonOrDiscarded(text.ToString());
    // Text that is not JSON, or is JSON but not an object, is ignored without an answer to the
    // page.
    if (call.is_object()) (*it)->pageCall(call);
}

}  // namespace bw::bm::cefhelper
