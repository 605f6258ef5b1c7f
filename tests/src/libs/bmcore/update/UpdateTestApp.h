/*
 * Gives update jobs an application context whose inputs a test sets and whose results it can read
 * back. Constructing one makes it the current instance, and destroying it clears the instance. A
 * test sets the products, adds schedules and runs their setup; the jobs then reach the scheduler
 * through a weak pointer, ask for the products and report their answers. Products and answers sit
 * behind one mutex, so the test thread can poll while another thread writes.
 */
#pragma once
// A core application for the update jobs: the real action scheduler and journal coordinator, the
// schedule list, and the installed products and product-update answers in plain members.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bmcore/app/context/CoreAppContext.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/schedule/ActionScheduler.h"
#include "bmcore/schedule/Schedule.h"
#include "bmcore/transactional/Coordinator.h"
#include "bmcore/transactional/Transaction.h"
#include "detector/Products.h"

namespace bw::bm::updatetest {

class TestUpdateApp : public CoreAppContext {
public:
    // The coordinator may be null for tests that start no transaction; startTransaction then
    // throws.
    TestUpdateApp(std::shared_ptr<Configuration> config, std::unique_ptr<transactional::Coordinator> coordinator)
            : config_(std::move(config)),
              coordinator_(std::move(coordinator)),
              scheduler_(std::make_shared<ActionScheduler>()) {
        setInstance(this);
    }
    // The core application's teardown order.
    ~TestUpdateApp() override {
        // Set first, so that an answer arriving during the teardown is dropped instead of
        // recorded.
        closing_ = true;
        // The schedules go while the scheduler still exists.
        schedules.clear();
        scheduler_.reset();
        setInstance(nullptr);
    }

    bool closing() const override { return closing_; }
    const Configuration& configuration() const override { return *config_; }
    void handleAlreadyLoggedIn() override {}
    AuthStatus checkLoginStatus() override { return AuthStatus::LoggedIn; }
    void emitCppAuthenticatedAccessDenied() override {}
    // Callers get no ownership, so a job that outlives the application finds the pointer expired.
    std::weak_ptr<ActionScheduler> actionSchedulerWeak() const override { return scheduler_; }
    transactional::Transaction startTransaction() override {
        if (!coordinator_) throw std::logic_error("No coordinator.");
        return coordinator_->startTransaction();
    }
    void notifyProductUpdateAvailable(bool available) override {
        if (closing_) return;
        std::lock_guard lock(mutex_);
        answers_.push_back(available);
    }
    // Counts each request for the products and hands out the shared set itself, not a copy.
    std::shared_ptr<entities::ProductSet> installedProducts() override {
        std::lock_guard lock(mutex_);
        ++detections_;
        return products_;
    }
    // The update jobs use none of these.
    std::weak_ptr<zep::PackageStore> packageStoreWeak() const override { return {}; }
    void notifyPlugins(bool, const nlohmann::json&) override {}
    void triggerUsageDataUpload() override {}
    void attemptAutomatedLogUpload() override {}

    void setProducts(std::shared_ptr<entities::ProductSet> products) {
        std::lock_guard lock(mutex_);
        products_ = std::move(products);
    }
    // Returns a copy made under the lock, so the caller can compare it while further answers come
    // in.
    std::vector<bool> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    int detections() const {
        std::lock_guard lock(mutex_);
        return detections_;
    }
    // Ends the scheduler early while the application lives on; scheduler() must not be called
    // after this, as it dereferences the pointer.
    void releaseScheduler() { scheduler_.reset(); }
    ActionScheduler& scheduler() { return *scheduler_; }

    // Filled by the tests, which call setup on the entry they have just added.
    std::vector<Schedule> schedules;

private:
    std::shared_ptr<Configuration> config_;
    std::unique_ptr<transactional::Coordinator> coordinator_;
    std::shared_ptr<ActionScheduler> scheduler_;
    // Atomic because it is read without the mutex.
    std::atomic<bool> closing_{false};
    // Guards the products, the answers and the detection count.
    mutable std::mutex mutex_;
    // Starts as an empty set, so a job that runs before setProducts gets a valid pointer.
    std::shared_ptr<entities::ProductSet> products_ = std::make_shared<entities::ProductSet>();
    std::vector<bool> answers_;
    int detections_ = 0;
};

// A product with instances of the given titles and versions.
inline std::shared_ptr<entities::Product> productWith(
    const std::string& id, const std::vector<std::pair<std::string, std::string>>& instances) {
    auto product = std::make_shared<entities::Product>(id);
    int n = 0;
    for (const auto& [title, version] : instances) {
        // Instance ids count from 1 in the order given: the first instance of "PA" becomes "PA-1",
        // the next "PA-2".
        auto instance = std::make_shared<entities::ProductInstance>(id + "-" + std::to_string(++n));
        instance->setTitle(title);
        // The parse result is dereferenced unchecked, so callers must pass a version that parses,
        // such as "1.0".
        instance->setVersion(*BW::Deft::Data::Version::fromString(version));
        // The link is made in both directions: the instance knows its product, and the product
        // lists the instance.
        instance->setProduct(product);
        product->addInstance(instance);
    }
    return product;
}

}  // namespace bw::bm::updatetest
