#pragma once
// What the periodic jobs need of the core application, so that they can be built and tested
// before it exists. The application derives from it and stores itself as the instance.
//
// Work that captured a CoreAppContext* on the main thread keeps its identity() beside it, checks
// isInstance(identity) and reads closing() before acting. A request on a thread of its own registers with the context
// first (registerRequest, on the main thread), so that teardown waits for it instead of freeing what it uses; teardown
// sets closing, clears the jobs, then calls waitForRequests.
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/app/context/AuthStatus.h"

namespace bw::bm {

class ActionScheduler;
class Configuration;

namespace entities {
class ProductSet;
}
namespace transactional {
class Transaction;
}
namespace zep {
class PackageStore;
}

class CoreAppContext {
public:
    CoreAppContext(const CoreAppContext&) = delete;
    CoreAppContext& operator=(const CoreAppContext&) = delete;

    // The process-wide application, or null while none exists. Any thread.
    static CoreAppContext* instance() noexcept;
    // A number of this object's own, never 0 and never given to another object of the process:
    // deferred work keeps it beside the address, as a later application may be made at the same
    // address.
    std::uint64_t identity() const noexcept { return identity_; }
    // True while the object numbered `identity` is the process-wide instance. Any thread.
    static bool isInstance(std::uint64_t identity) noexcept;

    // Set as the first step of teardown.
    virtual bool closing() const = 0;
    virtual const Configuration& configuration() const = 0;
    // Starts a login with the remembered token and returns at once; the outcome is handled on the
    // main thread.
    virtual void handleAlreadyLoggedIn() = 0;
    // Asks the account service (blocks for one request).
    virtual AuthStatus checkLoginStatus() = 0;
    // The forced logout; does nothing while closing.
    virtual void emitCppAuthenticatedAccessDenied() = 0;
    // Empty once the application has released its scheduler. Never fails.
    virtual std::weak_ptr<ActionScheduler> actionSchedulerWeak() const = 0;
    // A new transaction on the application's journal coordinator, with the actor loaders
    // "package_downloader" and the others the application registers.
    virtual transactional::Transaction startTransaction() = 0;
    // Main thread; does nothing while closing, else shows whether product updates exist.
    virtual void notifyProductUpdateAvailable(bool available) = 0;
    // The maker's installed products, read afresh (the product-update check's source).
    virtual std::shared_ptr<entities::ProductSet> installedProducts() = 0;
    // Empty once the application has released its package store. Any thread.
    virtual std::weak_ptr<zep::PackageStore> packageStoreWeak() const = 0;
    // Main thread; does nothing while closing, else hands `message` to the connected plug-ins.
    virtual void notifyPlugins(bool flag, const nlohmann::json& message) = 0;
    // One usage upload pass when usage reporting is on; main thread.
    virtual void triggerUsageDataUpload() = 0;
    // Worker thread; never throws for network errors.
    virtual void attemptAutomatedLogUpload() = 0;

    // Raised at each successful login and each logout; an answer that belongs to an older login
    // is dropped.
    std::uint64_t loginGeneration() const noexcept;

    // Keeps teardown waiting while it exists. Move-only; release on any thread.
    class RequestRegistration {
    public:
        RequestRegistration(RequestRegistration&&) noexcept = default;
        // Releases the registration it held before.
        RequestRegistration& operator=(RequestRegistration&& other) noexcept;
        RequestRegistration(const RequestRegistration&) = delete;
        RequestRegistration& operator=(const RequestRegistration&) = delete;
        ~RequestRegistration();

    private:
        friend class CoreAppContext;
        struct State;
        explicit RequestRegistration(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() noexcept;
        std::shared_ptr<State> state_;
    };
    // A registration for a request about to start; empty while closing or once teardown waits,
    // and then the request must not start.
    std::optional<RequestRegistration> registerRequest();

protected:
    CoreAppContext();
    virtual ~CoreAppContext();

    // Stores or clears the process-wide instance.
    static void setInstance(CoreAppContext* app) noexcept;
    void raiseLoginGeneration() noexcept;
    // Refuses new registrations and waits until every registered request has ended (each is
    // bounded by its time-out). Call after setting closing.
    void waitForRequests();

private:
    const std::uint64_t identity_;
    std::shared_ptr<RequestRegistration::State> requests_;
};

}  // namespace bw::bm
