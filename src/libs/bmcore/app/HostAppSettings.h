#pragma once
// The configured host-application instances and how they are found: the set the page configures
// (replaced whole, never changed in place), its settings file ("application.host-instance-settings",
// replaced through a temporary file), and the detector built from the host definitions the server
// sends, cached for ten minutes. A part the core application owns.
//
// Threads: any thread. The configured set is swapped under its lock and handed out as a shared
// pointer; loading, saving and updating run on the application's scheduler worker, one at a time;
// detection runs on the thread that asks. Setting the detector's clock is for tests, before use.
#include <cstdint>
#include <functional>
#include <memory>

#include "common/Mutex.h"
#include "common/ThreadAnnotations.h"

namespace bw::bm {

class Configuration;

namespace detector {
class HostAppDetector;
}  // namespace detector
namespace entities {
class HostAppInstanceSet;
struct HostAppConfigUpdateResult;
}  // namespace entities
namespace zep {
template <class T>
class CachedObject;
}  // namespace zep

class HostAppSettings {
public:
    // `configuration` must outlive the object. Reads nothing and sends no request.
    explicit HostAppSettings(const Configuration& configuration);
    ~HostAppSettings();
    HostAppSettings(const HostAppSettings&) = delete;
    HostAppSettings& operator=(const HostAppSettings&) = delete;

    // Never null (an empty set before the settings are loaded).
    std::shared_ptr<entities::HostAppInstanceSet> configured() const;
    void publish(std::shared_ptr<entities::HostAppInstanceSet> set);
    // The instances found now, through the cached detector.
    std::shared_ptr<entities::HostAppInstanceSet> detect();
    // Reads the settings file; without one, saves what is detected now.
    void load();
    // Writes the settings file (0600, through a temporary file renamed over it), then publishes
    // `set`. Throws utils::UiFriendlyException "Cannot write ..." and keeps the old file and set.
    void save(std::shared_ptr<entities::HostAppInstanceSet> set);
    // Applies the page's settings to what is detected now; saves and publishes only on success.
    entities::HostAppConfigUpdateResult update(std::shared_ptr<entities::HostAppInstanceSet> incoming);
    // A detector of the host definitions the server sends now.
    std::shared_ptr<const detector::HostAppDetector> makeDetector();
    // A new, empty detector cache reading time (nanoseconds, steady) from `clock`.
    void setDetectorClock(std::function<std::int64_t()> clock);

private:
    const Configuration& mConfig;
    mutable Mutex mInstancesMutex;
    std::shared_ptr<entities::HostAppInstanceSet> mConfigured BM_GUARDED_BY(mInstancesMutex);
    std::unique_ptr<zep::CachedObject<std::shared_ptr<const detector::HostAppDetector>>> mDetectorCache;
};

}  // namespace bw::bm
