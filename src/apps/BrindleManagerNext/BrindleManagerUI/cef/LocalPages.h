#pragma once
// The program's own pages under https://local/: the loading page and the connection-error page,
// carried inside the executable and served to the browser on its IO thread.
#include <cstddef>
#include <string>

#include "bmcef/CefBrowser.h"

namespace bw::bm::cfu {

inline constexpr const char* kLocalUrlPrefix = "https://local/";

// Adds the page provider for kLocalUrlPrefix to `manager` (order 999). IO thread only.
void addBinaryResourceProvider(bw::bmcef::CefRefPtr<bw::bmcef::CefResourceManager> manager);

namespace impl {

inline constexpr int kLoadingPageId = 1001;
inline constexpr int kNoConnectionPageId = 1002;

// The page's resource id: 1001 "bm-loading.html", 1002 "no-connection.html", else 0. Exact,
// case-sensitive names.
int resourceIdForPage(const std::string& page);

// The bytes of resource `id`; false for an unknown id or an empty resource. The bytes live as long
// as the process.
bool loadResource(int id, std::size_t& size, const void*& data);

class BinaryResourceProvider : public bw::bmcef::CefResourceManager::Provider {
public:
    // A non-empty `resourcePrefix` gets a trailing "/" when it has none.
    BinaryResourceProvider(std::string urlPrefix, std::string resourcePrefix);

    // False for a URL outside the prefix (the next provider is asked); otherwise answers at once,
    // with the page or with no handler.
    bool OnRequest(bw::bmcef::CefRefPtr<bw::bmcef::CefResourceManager::Request> request) override;
    // Every answer is given at once: nothing is pending.
    void OnRequestCanceled(bw::bmcef::CefRefPtr<bw::bmcef::CefResourceManager::Request>) override {}

private:
    const std::string urlPrefix_;
    std::string resourcePrefix_;
};

}  // namespace impl
}  // namespace bw::bm::cfu
