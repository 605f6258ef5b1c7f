#pragma once
// The core application object: owns the configuration, the action scheduler, the schedule list
// and the usage-record roller, and is the one `instance` that work crossing threads checks
// before acting.
//
// Destruction order: `closing` is set, the schedule list is destroyed, the scheduler is released
// (a running job finishes, queued ones are dropped), `instance` is cleared; then the rest goes.
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "bmcore/config/Configuration.h"
#include "bmcore/network/Account.h"
#include "bmcore/schedule/Schedule.h"

namespace bw::bm {

class ActionScheduler;
class JsonRoller;

namespace detector {
class InstallDetector;
}
namespace entities {
class ProductSet;
}

class BmCoreApp {
public:
    // Keeps a copy of `configuration`, makes the action scheduler, becomes `instance` and binds
    // the web-service requests to this application's account.
    explicit BmCoreApp(const Configuration& configuration);
    virtual ~BmCoreApp();
    BmCoreApp(const BmCoreApp&) = delete;
    BmCoreApp& operator=(const BmCoreApp&) = delete;

    // The current application, or null before construction and from the end of the destructor.
    static BmCoreApp* instance() noexcept;

    const Configuration& configuration() const noexcept { return configuration_; }
    // Valid until the destructor releases the scheduler.
    ActionScheduler& actionScheduler();
    std::weak_ptr<ActionScheduler> actionSchedulerWeak() const;

    std::weak_ptr<JsonRoller> jsonRoller() const;
    // The application owns the roller from now on; the one held before is released.
    void setJsonRoller(std::shared_ptr<JsonRoller> roller);

    // A new reader of the installation database ("deployment.database-path").
    std::shared_ptr<detector::InstallDetector> makeInstallDetector() const;
    // The installed products, read afresh: the product-update check's source.
    std::shared_ptr<entities::ProductSet> installedProducts() const;
    // Whether a verified, newer client update waits in the update folder (stale ones are removed).
    bool isClientUpdateReady() const;

    // The logged-in account, copied; empty when none is logged in. The account issue fills it.
    virtual std::optional<Account> account() const;

    // One usage upload pass when usage reporting is on; logs "{} of {} uploads successful.".
    // Runs to its end on the calling thread (the main thread). A missing configuration key throws.
    virtual void triggerUsageDataUpload();
    // Asks the log service whether it wants this installation's logs and sends them. Runs to its
    // end on the calling thread; the log-upload issue fills it (here it only logs).
    virtual void attemptAutomatedLogUpload();

    // Set first thing by the destructor; late work on the main thread returns without acting.
    std::atomic<bool> closing{false};
    // The periodic jobs; main thread only.
    std::vector<Schedule> schedules;

private:
    const Configuration configuration_;
    std::shared_ptr<ActionScheduler> actionScheduler_;
    std::shared_ptr<JsonRoller> jsonRoller_;
};

}  // namespace bw::bm
