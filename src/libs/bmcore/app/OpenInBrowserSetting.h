#pragma once
// The open-in-browser setting: kept on the user-settings service, remembered here for when the
// service cannot be reached, and copied to the tray agent. A part the core application owns; the
// application's hooks are its only way back to it.
//
// Threads: any thread. The service's requests run on the caller's thread (the application's
// scheduler worker) and block on the network; the remembered value is read and written under its
// lock.
#include <functional>
#include <string>

#include "common/Mutex.h"
#include "common/ThreadAnnotations.h"

namespace bw::bm {

class OpenInBrowserSetting {
public:
    struct Hooks {
        std::function<std::string()> appUrl;  // the service's origin
        std::function<bool()> closing;        // the application is being torn down
        std::function<bool()> localValue;     // the tray agent's own copy; may throw
        std::function<void(bool)> apply;      // hands a value to the tray agent (queued, any thread)
    };
    explicit OpenInBrowserSetting(Hooks hooks);

    // The service's value (remembered), else the fallback: the remembered value while closing,
    // otherwise the local value. Throws no std::exception.
    bool fetch();
    // Remembers `value`, posts it to the service and then applies it whatever the service
    // answered. Throws no std::exception.
    void store(bool value);
    // fetch, then store what it gave.
    void sync();

    // Hands an "http://" or "https://" address (exact prefixes) to the desktop's handler. False
    // for any other address and when the launch failed.
    static bool open(const std::string& url);

private:
    const Hooks mHooks;
    Mutex mMutex;
    bool mValue BM_GUARDED_BY(mMutex) = false;
};

}  // namespace bw::bm
