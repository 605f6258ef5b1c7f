/*
 * Serves the pages built into the executable to the browser. A request under the URL prefix is cut
 * down to a page name, the name is turned into an id and the id into bytes, which a stream handler
 * then delivers. Requests outside the prefix are left to other providers.
 */
#include "BrindleManagerNext/BrindleManagerUI/cef/LocalPages.h"

#include <utility>

namespace bw::bm::cfu {

namespace impl {

// Written at build time from pages/*.html.
extern const unsigned char bmPage0[];
extern const std::size_t bmPage0Size;
extern const unsigned char bmPage1[];
extern const std::size_t bmPage1Size;

int resourceIdForPage(const std::string& page) {
    if (page == "bm-loading.html") return kLoadingPageId;
    if (page == "no-connection.html") return kNoConnectionPageId;
    return 0;
}

bool loadResource(int id, std::size_t& size, const void*& data) {
    switch (id) {
        case kLoadingPageId:
            data = bmPage0;
            size = bmPage0Size;
            break;
        case kNoConnectionPageId:
            data = bmPage1;
            size = bmPage1Size;
            break;
        default: return false;
    }
    // An empty page counts as a failure although both outputs are already set, so callers must go
    // by the result.
    return size != 0;
}

BinaryResourceProvider::BinaryResourceProvider(std::string urlPrefix, std::string resourcePrefix)
        : urlPrefix_(std::move(urlPrefix)), resourcePrefix_(std::move(resourcePrefix)) {
    if (!resourcePrefix_.empty() && resourcePrefix_.back() != '/') resourcePrefix_ += '/';
}

bool BinaryResourceProvider::OnRequest(bw::bmcef::CefRefPtr<bw::bmcef::CefResourceManager::Request> request) {
    using namespace bw::bmcef;
    const std::string url = request->url().ToString();
    if (!url.starts_with(urlPrefix_)) return false;
    CefRefPtr<CefResourceHandler> handler;
    // With kLocalUrlPrefix cut off, the rest is the bare page name, such as "bm-loading.html",
    // which gives id 1001.
    const std::string relative = url.substr(urlPrefix_.size());
    if (!relative.empty()) {
        std::size_t size = 0;
        const void* data = nullptr;
        if (const int id = resourceIdForPage(resourcePrefix_ + relative); id != 0 && loadResource(id, size, data)) {
            handler = new CefStreamResourceHandler(CefResourceManager::Request::GetMimeType(url),
                                                   CefStreamReader::CreateForData(data, size));
        }
    }
    // A missing page also gets here, with a null handler: returning true takes the request on, so
    // Continue must be called for it to proceed.
    request->Continue(handler);
    return true;
}

}  // namespace impl

void addBinaryResourceProvider(bw::bmcef::CefRefPtr<bw::bmcef::CefResourceManager> manager) {
    manager->AddProvider(new impl::BinaryResourceProvider(kLocalUrlPrefix, std::string()), 999, std::string());
}

}  // namespace bw::bm::cfu
