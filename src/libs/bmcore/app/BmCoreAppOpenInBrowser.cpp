// The open-in-browser setting.
#include <memory>
#include <mutex>
#include <string>

#include "bmcore/app/BmCoreApp.h"

namespace bw::bm {

// Keeps one in-memory flag behind a mutex. The public getter and setter post their work as jobs
// and answer through futures, while the Impl methods hold the lock for the read or write itself.
void BmCoreApp::syncOpenInBrowserSetting() {}

boost::future<bool> BmCoreApp::getOpenInBrowserSetting() {
    return postFunction(coreapp_jobs::getOpenInBrowserSetting, [this] { return getOpenInBrowserSettingImpl(); });
}

bool BmCoreApp::getOpenInBrowserSettingImpl() {
    std::lock_guard lock(mOpenInBrowserMutex);
    return mOpenInBrowser;
}

boost::future<void> BmCoreApp::setOpenInBrowserSetting(bool value) {
    // The job shares the promise, which must outlive this call; the future turns ready only once
    // the value is stored.
    auto promise = std::make_shared<boost::promise<void>>();
    auto future = promise->get_future();
    postAction(coreapp_jobs::setOpenInBrowserSetting, [this, value, promise] {
        setOpenInBrowserSettingImpl(value);
        promise->set_value();
    });
    return future;
}

void BmCoreApp::setOpenInBrowserSettingImpl(bool value) {
    std::lock_guard lock(mOpenInBrowserMutex);
    mOpenInBrowser = value;
}

bool BmCoreApp::openInBrowser(const std::string&) { return false; }

}  // namespace bw::bm
