// The plain value classes of the layer: strings, command lines, streams, menus, drags, URLs and
// the resource manager.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <boost/locale/encoding_utf.hpp>

#include "bmcef/CefApp.h"
#include "bmcef/CefBrowser.h"

namespace bw::bmcef {

// Converts UTF-16 to UTF-8. With skip, a malformed unit such as a lone surrogate is dropped
// instead of throwing, so the result can be shorter than the input.
CefString::CefString(const std::u16string& s)
        : s_(boost::locale::conv::utf_to_utf<char>(s, boost::locale::conv::skip)) {}

std::u16string CefString::ToString16() const {
    return boost::locale::conv::utf_to_utf<char16_t>(s_, boost::locale::conv::skip);
}

// ---- command line

CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine() { return new CefCommandLine(); }

// Replaces earlier switches and arguments, but keeps the old program when argc is 0. For {"app",
// "--a=b=c", "--x", "-v", "--", "--y"} the switches are a with value "b=c" and x with no value,
// and the arguments are "-v" and "--y".
void CefCommandLine::InitFromArgv(int argc, const char* const* argv) {
    switches_.clear();
    arguments_.clear();
    if (argc > 0) program_ = argv[0];
    bool onlyArguments = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The size test keeps a bare "--" out of the switch branch: it ends the switches and is
        // not stored as an argument.
        if (onlyArguments || !a.starts_with("--") || a.size() == 2) {
            if (a == "--")
                onlyArguments = true;
            else
                arguments_.push_back(a);
            continue;
        }
        // Only the first '=' splits, so a value may hold more of them. "--a=" stores an empty
        // value, which GetArgv writes back with its '=', while "--a" stores none.
        const auto eq = a.find('=');
        if (eq == std::string::npos)
            switches_.emplace_back(a.substr(2), std::nullopt);
        else
            switches_.emplace_back(a.substr(2, eq - 2), a.substr(eq + 1));
    }
}

bool CefCommandLine::HasSwitch(const CefString& name) const {
    return std::any_of(switches_.begin(), switches_.end(), [&](const auto& s) { return s.first == name.ToString(); });
}

// An absent switch and one without a value both give an empty string; HasSwitch tells them apart.
CefString CefCommandLine::GetSwitchValue(const CefString& name) const {
    // The last one wins, as Chromium reads them.
    for (auto it = switches_.rbegin(); it != switches_.rend(); ++it) {
        if (it->first == name.ToString()) return it->second.value_or("");
    }
    return {};
}

void CefCommandLine::AppendSwitch(const CefString& name) { switches_.emplace_back(name.ToString(), std::nullopt); }

void CefCommandLine::AppendSwitchWithValue(const CefString& name, const CefString& value) {
    switches_.emplace_back(name.ToString(), value.ToString());
}

void CefCommandLine::AppendArgument(const CefString& argument) { arguments_.push_back(argument.ToString()); }

// The program is not part of the result. Argument "run" with switches a="1" and b without a value
// gives "run", "--a=1", "--b".
std::vector<std::string> CefCommandLine::GetArgv() const {
    // Plain arguments first: a program that dispatches on its first argument keeps working.
    std::vector<std::string> out = arguments_;
    for (const auto& [name, value] : switches_) out.push_back(value ? "--" + name + "=" + *value : "--" + name);
    return out;
}

// ---- streams

CefRefPtr<CefStreamReader> CefStreamReader::CreateForData(const void* data, std::size_t size) {
    return new CefStreamReader(data, size);
}

std::size_t CefStreamReader::Read(void* out, std::size_t n) {
    // pos_ never passes size_, so the subtraction cannot wrap. At the end k is 0, which is how a
    // caller sees that the data is used up.
    const std::size_t k = std::min(n, size_ - pos_);
    // memcpy must not be given null pointers even for zero bytes, hence the test.
    if (k) std::memcpy(out, data_ + pos_, k);
    pos_ += k;
    return k;
}

void CefStreamResourceHandler::GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& response_length,
                                                  CefString& redirect_url) {
    (void)redirect_url;
    response->SetStatus(200);
    response->SetMimeType(mime_);
    // A length of -1 means unknown: the body is read until Read returns false.
    response_length = -1;
}

bool CefStreamResourceHandler::Read(void* data_out, int bytes_to_read, int& bytes_read) {
    // A handler without a stream behaves like one with an empty body: zero bytes and false on the
    // first read.
    bytes_read = stream_ ? static_cast<int>(stream_->Read(data_out, static_cast<std::size_t>(bytes_to_read))) : 0;
    return bytes_read > 0;
}

// ---- menus and drags

bool CefMenuModel::RemoveAt(std::size_t index) {
    if (index >= ids_.size()) return false;
    ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

// Removes the first entry with this id only; a duplicate further down stays.
bool CefMenuModel::Remove(int command_id) {
    auto it = std::find(ids_.begin(), ids_.end(), command_id);
    if (it == ids_.end()) return false;
    ids_.erase(it);
    return true;
}

// Appends to what the caller's vector already holds. The result tells whether the drag itself has
// names, not whether the vector is filled.
bool CefDragData::GetFileNames(std::vector<CefString>& names) const {
    for (const auto& n : names_) names.emplace_back(n);
    return !names_.empty();
}

bool CefDragData::GetFilePaths(std::vector<CefString>& paths) const {
    for (const auto& p : paths_) paths.emplace_back(p);
    return !paths_.empty();
}

CefRefPtr<CefDragData> CefDragData::ForFiles(std::vector<std::string> paths) {
    std::vector<std::string> names;
    // The name is the last component of the path: "/tmp/a.txt" gives "a.txt".
    for (const auto& p : paths) names.push_back(std::filesystem::path(p).filename().string());
    return new CefDragData(std::move(names), std::vector<std::string>(paths.size()), std::move(paths));
}

// ---- URLs

bool CefParseURL(const CefString& url, CefURLParts& parts) {
    parts = CefURLParts();
    const std::string& u = url.ToString();
    const auto colon = u.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // A scheme starts with a letter; digits, '+', '-' and '.' may follow. "1a:x" is refused, and
    // so is "/a:b", whose colon belongs to a path.
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = u[i];
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                        (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
    }
    std::string scheme = u.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    parts.spec = u;
    parts.scheme = scheme;
    std::string rest = u.substr(colon + 1);
    // The fragment goes first because a '?' after '#' belongs to it: "/a#b?c" has the fragment
    // "b?c" and no query.
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest.resize(hash);
    }
    if (auto q = rest.find('?'); q != std::string::npos) {
        parts.query = rest.substr(q + 1);
        rest.resize(q);
    }
    if (rest.starts_with("//")) {
        rest.erase(0, 2);
        const auto slash = rest.find('/');
        std::string authority = rest.substr(0, slash);
        parts.path = slash == std::string::npos ? "/" : rest.substr(slash);
        // The last '@' ends the user part, so an '@' inside a password does not cut the host.
        if (auto at = authority.rfind('@'); at != std::string::npos) {
            std::string user = authority.substr(0, at);
            authority.erase(0, at + 1);
            const auto c2 = user.find(':');
            parts.username = user.substr(0, c2);
            if (c2 != std::string::npos) parts.password = user.substr(c2 + 1);
        }
        const auto pc = authority.rfind(':');
        // A ']' after the last colon means the colon is inside an IPv6 address: "[::1]" has no
        // port, while "[::1]:80" has port 80.
        if (pc != std::string::npos && authority.find(']', pc) == std::string::npos) {
            parts.port = authority.substr(pc + 1);
            authority.resize(pc);
        }
        parts.host = authority;
        parts.origin = scheme + "://" + authority + (parts.port.empty() ? "" : ":" + parts.port.ToString()) + "/";
    } else {
        // Without "//" there is no authority: "data:text/plain,x" has the path "text/plain,x", and
        // host and origin stay empty.
        parts.path = rest;
    }
    return true;
}

// ---- resource manager

struct CefResourceManager::Request::State {
    // One State is shared by the Requests of a load. Its references keep the manager, request and
    // callback alive until the last Request or posted answer is gone.
    CefRefPtr<CefResourceManager> manager;
    CefRefPtr<CefRequest> request;
    CefRefPtr<CefCallback> callback;
    std::vector<Provider*> providers;
    // Index of the provider to ask next, already past the one being asked, so that a resumed step
    // goes on with its successor.
    std::size_t next = 0;
    bool answered = false;  // guards against a second Continue/Stop
};

// The providers are kept sorted by order. A handler rests in answers between Continue, which
// supplies it, and GetResourceHandler, which collects it.
struct CefResourceManager::Impl {
    struct Entry {
        Provider* provider;
        int order;
        std::string identifier;
        std::size_t seq;
    };
    std::vector<Entry> providers;
    std::size_t seq = 0;
    // The key is the address of the request, so the handler is found only with the same request
    // object that OnBeforeResourceLoad was given.
    std::map<const CefRequest*, CefRefPtr<CefResourceHandler>> answers;
    void step(std::shared_ptr<Request::State> state);
};

CefResourceManager::CefResourceManager() : impl_(std::make_unique<Impl>()) {}

// The manager owns its providers from AddProvider on and deletes those not removed earlier.
CefResourceManager::~CefResourceManager() {
    for (auto& e : impl_->providers) delete e.provider;
}

void CefResourceManager::AddProvider(Provider* provider, int order, const std::string& identifier) {
    if (!provider) return;
    impl_->providers.push_back({provider, order, identifier, impl_->seq++});
    // Lower orders are asked first. The stable sort keeps equal orders as they were added: A(5),
    // B(1), C(5) become B, A, C.
    std::stable_sort(impl_->providers.begin(), impl_->providers.end(),
                     [](const Impl::Entry& a, const Impl::Entry& b) { return a.order < b.order; });
}

void CefResourceManager::RemoveProviders(const std::string& identifier) {
    std::erase_if(impl_->providers, [&](const Impl::Entry& e) {
        if (e.identifier != identifier) return false;
        // Deleting inside the predicate works because erase_if applies it exactly once to each
        // element.
        delete e.provider;
        return true;
    });
}

// Asks providers in turn until one returns true, which means that it answers now or later through
// its Request. A false moves on at once. Continue without a handler comes back in here, so a chain
// of providers that pass can nest calls.
void CefResourceManager::Impl::step(std::shared_ptr<Request::State> state) {
    while (state->next < state->providers.size()) {
        Provider* p = state->providers[state->next++];
        // The flag is shared by the requests of the load and was set by the Continue that led
        // here, so it must be cleared or the next provider's answer would be ignored.
        state->answered = false;
        CefRefPtr<Request> r = new Request(state->request, state);
        if (p->OnRequest(r)) return;  // it answers through Continue or Stop
    }
    state->callback->Continue();  // nobody answered: no handler
}

// With a handler the search ends; with null the next provider is asked. The work runs directly on
// TID_IO and is posted there from other threads, so a provider may answer from any of them.
void CefResourceManager::Request::Continue(CefRefPtr<CefResourceHandler> handler) {
    auto state = state_;
    auto run = [state, handler] {
        if (state->answered) return;
        state->answered = true;
        if (handler) {
            // Stored before the callback runs, so that the handler is in place when
            // GetResourceHandler looks for it.
            state->manager->impl_->answers[state->request.get()] = handler;
            state->callback->Continue();
        } else {
            state->manager->impl_->step(state);
        }
    };
    if (CefCurrentlyOn(TID_IO))
        run();
    else
        CefPostTask(TID_IO, std::function<void()>(run));
}

// Cancels the load, so no later provider is asked. It shares the answered flag with Continue: the
// first of the two to run counts.
void CefResourceManager::Request::Stop() {
    auto state = state_;
    auto run = [state] {
        if (state->answered) return;
        state->answered = true;
        state->callback->Cancel();
    };
    if (CefCurrentlyOn(TID_IO))
        run();
    else
        CefPostTask(TID_IO, std::function<void()>(run));
}

CefString CefResourceManager::Request::GetMimeType(const CefString& url) {
    static const std::map<std::string, std::string> kTypes = {
        {"html", "text/html"},        {"htm", "text/html"},        {"js", "text/javascript"}, {"css", "text/css"},
        {"json", "application/json"}, {"svg", "image/svg+xml"},    {"png", "image/png"},      {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},        {"txt", "text/plain"},     {"woff2", "font/woff2"},
        {"ico", "image/x-icon"},      {"wasm", "application/wasm"}};
    std::string u = url.ToString();
    // Cut first, so that a dot or slash in a query such as "/page?f=a.png" does not decide the
    // type.
    u = u.substr(0, u.find_first_of("?#"));
    const auto dot = u.rfind('.');
    const auto slash = u.rfind('/');
    // A dot before the last slash belongs to a folder: "/v1.2/page" has no extension and counts as
    // a page.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "text/html";
    std::string ext = u.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = kTypes.find(ext);
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

cef_return_value_t CefResourceManager::OnBeforeResourceLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                            CefRefPtr<CefRequest> request,
                                                            CefRefPtr<CefCallback> callback) {
    (void)browser;
    (void)frame;
    auto state = std::make_shared<Request::State>();
    state->manager = this;
    state->request = request;
    state->callback = callback;
    // The list is copied, so a provider added while this load waits is not asked for it.
    for (const auto& e : impl_->providers) state->providers.push_back(e.provider);
    impl_->step(state);
    // Returned even when step has already called the callback, since a provider may answer within
    // OnRequest.
    return RV_CONTINUE_ASYNC;
}

CefRefPtr<CefResourceHandler> CefResourceManager::GetResourceHandler(CefRefPtr<CefBrowser> browser,
                                                                     CefRefPtr<CefFrame> frame,
                                                                     CefRefPtr<CefRequest> request) {
    (void)browser;
    (void)frame;
    auto it = impl_->answers.find(request.get());
    if (it == impl_->answers.end()) return nullptr;
    CefRefPtr<CefResourceHandler> h = it->second;
    // The answer is handed out once and its entry dropped. A null result means that no provider
    // supplied a handler for this request.
    impl_->answers.erase(it);
    return h;
}

}  // namespace bw::bmcef
