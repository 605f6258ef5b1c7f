#pragma once
// The page's bridge objects, WebInterfaceMain and WebInterfaceUI, on the helper's side.
//
// The page script (BridgeScript.h) builds the objects, the messages and the promises, because
// that must happen synchronously in the page; it hands every call to the helper as a binding
// call. A `CppProxy` keeps what decides: the member table, the connection, the calls waiting for
// their reply, the promise fields waiting for their settlement and the exported names. What the
// page must see (a settlement, a promise field, a call of an exported function) goes back as a
// call of the page script's dispatcher, in arrival order. All on TID_RENDERER.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bmcef/CefRender.h"

namespace bw::bm::cefhelper {

enum class MethodKind : std::int32_t { method = 1, notification = 2 };

inline constexpr const char* kBrokenChannelText = "Cannot send an IPC message. IPC channel must be broken";
inline constexpr const char* kBrokenExportText = "Cannot send an IPC message. The IPC channel must be broken.";
inline constexpr const char* kNoResultText = "The program reported a failure without a result.";

class CppProxy;

// A method call sent and waiting for its reply.
struct PromiseFunction {
    std::uint64_t connectionId = 0;
    std::uint64_t uid = 0;
    std::string message;
    CppProxy* proxy = nullptr;
};

// A promise field waiting for its settlement; its identifier is its key in the proxy.
struct PromiseValue {
    std::uint64_t id = 0;
};

class CppProxy : public std::enable_shared_from_this<CppProxy> {
public:
    // `index`: the object's place in the page script (0 WebInterfaceMain, 1 WebInterfaceUI);
    // `dispatcher`: the page script's function declaration that takes one array of arguments.
    CppProxy(bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context, std::string objectName, std::string bridgeName,
             int index, std::string dispatcher);
    ~CppProxy();
    CppProxy(const CppProxy&) = delete;
    CppProxy& operator=(const CppProxy&) = delete;

    // Connects through the process's worker and waits; throws its error.
    void connectBridge();
    void addEntry(MethodKind kind, std::string name);
    // The page script made the object before the page's scripts ran; from here on it is served.
    void install();

    // One call from the page: {"k":"call","n":name,"uid":N,"m":text}, {"k":"notify","n":name,"m":text}
    // or {"k":"export","names":[...],"token":N,"m":text}.
    void Execute(const nlohmann::json& call);
    void exportFunctions(const nlohmann::json& call);
    // One message from the program (TID_RENDERER).
    void messageArrived(const std::string& text);
    // The promise fields of a result: [prefixed key, promise identifier], each registered.
    std::vector<std::pair<std::string, std::string>> decodeResult(const nlohmann::ordered_json& value);
    // The connection `id` ended: everything waiting is rejected with the broken-channel text.
    void connectionClosed(std::uint64_t id);
    void disconnect();

    const std::string& objectName() const { return objectName_; }
    std::uint64_t connectionId() const { return connectionId_; }
    const std::vector<std::pair<std::string, MethodKind>>& entries() const { return entries_; }
    std::size_t pendingCount() const { return pendingCalls_.size(); }

private:
    void toPage(nlohmann::json args);
    bool sendText(const std::string& text);

    bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context_;
    std::string objectName_;
    std::string bridgeName_;
    int index_;
    std::string dispatcher_;
    std::vector<std::pair<std::string, MethodKind>> entries_;
    std::uint64_t connectionId_ = 0;
    bool installed_ = false;
    std::vector<std::shared_ptr<PromiseFunction>> pendingCalls_;
    std::set<std::uint64_t> promiseValues_;
    std::set<std::string> exportedFunctions_;
};

// One main-frame context's pair of objects.
class CppInterface : public std::enable_shared_from_this<CppInterface> {
public:
    // Connects both bridges (WebInterfaceMain first) and serves them; throws the connect error,
    // after closing what was connected.
    CppInterface(bw::bmcef::CefRefPtr<bw::bmcef::CefBrowser> browser, bw::bmcef::CefRefPtr<bw::bmcef::CefFrame> frame,
                 bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context, std::string dispatcher);
    virtual ~CppInterface();

    static std::shared_ptr<CppProxy> makeMainProxy(bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context,
                                                   const std::string& dispatcher);
    static std::shared_ptr<CppProxy> makeUIProxy(bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context,
                                                 const std::string& dispatcher);

    bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context() const { return context_; }
    // A call from the page's script for object `index`.
    void pageCall(const nlohmann::json& call);
    const std::vector<std::shared_ptr<CppProxy>>& proxies() const { return proxies_; }

private:
    bw::bmcef::CefRefPtr<bw::bmcef::CefBrowser> browser_;
    bw::bmcef::CefRefPtr<bw::bmcef::CefFrame> frame_;
    bw::bmcef::CefRefPtr<bw::bmcef::CefV8Context> context_;
    std::vector<std::shared_ptr<CppProxy>> proxies_;
};

}  // namespace bw::bm::cefhelper
