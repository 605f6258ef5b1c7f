// The package-store hooks: no plug-in file is written or removed under a running host application.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "bmcore/app/BmCoreApp.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/store/PackageStore.h"
#include "bmcore/zep/store/StoreHooks.h"
#include "detector/HostAppInstance.h"

namespace bw::bm {

namespace {

const char* const kDisallowRunningHostAppHook = "disallow-running-host-app";

}  // namespace

// The hooks hold the application's bare address, so the store must not run them once the
// application is gone; teardown ends the scheduler's worker before the members go.
void BmCoreApp::registerZEPHooks() {
    BmCoreApp* const app = this;
    mPackageStore->createBeforeHooks.push_back(
        {kDisallowRunningHostAppHook,
         [app](const zep::OnBeforeCreate::Args& args) { app->disallowRunningHostApp(args.requirements); }});
    mPackageStore->installBeforeHooks.push_back(
        {kDisallowRunningHostAppHook,
         [app](const zep::OnBeforeInstall::Args& args) { app->disallowRunningHostApp(args.requirements); }});
    mPackageStore->removeBeforeHooks.push_back(
        {kDisallowRunningHostAppHook, [app](const zep::OnBeforeRemove::Args& args) {
             // Files that stay on disk are not touched under the running host.
             if (args.request.keep_files) return;
             app->disallowRunningHostApp(args.requirements);
         }});
}

// Each requirement that is present narrows the match, and an absent one matches every instance.
// With only "host.id" given, one running instance of that family is enough to throw; adding
// "host.locale" = "de_DE" skips instances whose found locales lack it.
void BmCoreApp::disallowRunningHostApp(const zep::Requirements& requirements) {
    const auto hostId = requirements.lookup("host.id");
    // Returning before detection lets requirements that name no host pass even when detection
    // would fail.
    if (!hostId) return;
    const auto instanceId = requirements.lookup("host.instance_id");
    const auto locale = requirements.lookup("host.locale");
    // A detection failure propagates to the hook's caller, so an unknown running state does not
    // count as "not running".
    const auto detected = detectHostAppInstances();
    for (const auto& instance : detected->instances()) {
        if (!instance || instance->familyId() != *hostId) continue;
        if (instanceId && *instanceId != instance->neutralInstanceId()) continue;
        if (locale) {
            const auto& locales = instance->foundLocales();
            if (std::find(locales.begin(), locales.end(), *locale) == locales.end()) continue;
        }
        // Asked last, so only instances that passed every filter are checked.
        if (instance->isRunning()) throw std::runtime_error("Host app must not be running.");
    }
}

}  // namespace bw::bm
