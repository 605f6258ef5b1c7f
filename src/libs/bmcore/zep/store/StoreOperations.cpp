// The store's operation bookkeeping: guards and the running list, hooks and callbacks.
#include <algorithm>
#include <stdexcept>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

// Members are initialised before the body runs, so lock_ takes operationsMutex_ first: an
// operation still waiting for its turn is not yet listed as running. `source` must not be null, as
// it is dereferenced here and by currentOperations.
OperationGuard::OperationGuard(PackageStore& store, std::shared_ptr<EventSource> source)
        : store_(store), lock_(store.operationsMutex_), source_(std::move(source)) {
    {
        // Held in a scope of its own, for the push alone, so that currentOperations need not wait
        // for the whole operation.
        std::lock_guard listLock(store_.runningOperationsMutex_);
        store_.runningOperations_.push_back(source_);
    }
    LOG(trace) << "[zep] Starting operation: " << source_->async_id << " - " << source_->trigger;
}

// The body runs before the members are destroyed, so the source leaves the list while lock_ is
// still held, and the next operation cannot start beside a stale entry.
OperationGuard::~OperationGuard() {
    bool found = false;
    {
        std::lock_guard listLock(store_.runningOperationsMutex_);
        auto& running = store_.runningOperations_;
        // By identity: another operation's source may hold equal values.
        const auto it = std::find(running.begin(), running.end(), source_);
        if (it != running.end()) {
            running.erase(it);
            found = true;
        }
    }
    // Logged and not thrown: an exception leaving a destructor would end the program.
    if (!found) LOG(error) << "[zep] Unable to remove non-existing operation.";
    LOG(trace) << "[zep] Ending operation: " << source_->async_id;
    source_.reset();
}

// Copies the values under the list lock, in the order the operations started, so the caller may
// keep them after an operation has ended.
std::vector<EventSource> PackageStore::currentOperations() const {
    std::lock_guard listLock(runningOperationsMutex_);
    std::vector<EventSource> copies;
    copies.reserve(runningOperations_.size());
    for (const auto& source : runningOperations_) copies.push_back(*source);
    return copies;
}

// This and the five wrappers below each tie together what belongs to one point: the HookPoint
// value, the store's own hooks for it and the matching Args type. The package's hook lists are
// handed on whole.
void PackageStore::invokeCreateBeforeHooks(const ManifestHookLists& packageHooks,
                                           const OnBeforeCreate::Args& args) const {
    invokeHooks(HookPoint::createBefore, createBeforeHooks, packageHooks, args);
}

void PackageStore::invokeCreateAfterHooks(const ManifestHookLists& packageHooks,
                                          const OnAfterCreate::Args& args) const {
    invokeHooks(HookPoint::createAfter, createAfterHooks, packageHooks, args);
}

void PackageStore::invokeInstallBeforeHooks(const ManifestHookLists& packageHooks,
                                            const OnBeforeInstall::Args& args) const {
    invokeHooks(HookPoint::installBefore, installBeforeHooks, packageHooks, args);
}

void PackageStore::invokeInstallAfterHooks(const ManifestHookLists& packageHooks,
                                           const OnAfterInstall::Args& args) const {
    invokeHooks(HookPoint::installAfter, installAfterHooks, packageHooks, args);
}

void PackageStore::invokeRemoveBeforeHooks(const ManifestHookLists& packageHooks,
                                           const OnBeforeRemove::Args& args) const {
    invokeHooks(HookPoint::removeBefore, removeBeforeHooks, packageHooks, args);
}

void PackageStore::invokeRemoveAfterHooks(const ManifestHookLists& packageHooks,
                                          const OnAfterRemove::Args& args) const {
    invokeHooks(HookPoint::removeAfter, removeAfterHooks, packageHooks, args);
}

// Folds several states into one word: adopted reads as "Install", pushed and pulled as "Update".
// The views point at string literals, so they stay valid.
std::string_view deploymentActionName(DeploymentActionState state) {
    switch (state) {
        case DeploymentActionState::installed:
        case DeploymentActionState::adopted: return "Install";
        case DeploymentActionState::updated:
        case DeploymentActionState::pushed:
        case DeploymentActionState::pulled: return "Update";
        case DeploymentActionState::removed: return "Remove";
    }
    return "Unknown";
}

// Takes the lock exclusively while the invoking methods hold it shared, so registering waits for
// running callbacks. A callback must therefore not register another from inside its own call: its
// thread would wait for itself.
void PackageStore::registerDeploymentCallback(DeploymentCallback callback) {
    std::unique_lock lock(callbacksMutex_);
    deploymentCallbacks_.push_back(std::move(callback));
    LOG(info) << "[zep] Registered a deployment callback.";
}

void PackageStore::registerPreAccessCallback(PreAccessCallback callback) {
    std::unique_lock lock(callbacksMutex_);
    preAccessCallbacks_.push_back(std::move(callback));
    LOG(info) << "[zep] Registered a pre-access callback.";
}

// Calls the callbacks in the order they were registered. The first std::exception stops the rest
// and goes on to the caller as a std::runtime_error that names the action, such as "Exception
// during deployment callback (Update): " and the cause. Exceptions of other types pass through
// unchanged.
void PackageStore::invokeDeploymentCallbacks(const InstalledPackageInstance& instance, DeploymentActionState state,
                                             const Emitter& emitter) const {
    std::shared_lock lock(callbacksMutex_);
    const auto action = deploymentActionName(state);
    for (const auto& callback : deploymentCallbacks_) {
        if (!callback) continue;
        try {
            callback(instance, state, emitter);
        } catch (const std::exception& e) {
            std::string message = "Exception during deployment callback (";
            message.append(action).append("): ").append(e.what());
            LOG(error) << "[zep] " << message;
            throw std::runtime_error(message);
        }
    }
}

// Works as the deployment callbacks do: registration order, empty ones passed over, and the first
// std::exception logged, wrapped and thrown on, so a failing callback also stops the caller unless
// it catches.
void PackageStore::invokePreAccessCallbacks(std::set<std::filesystem::path> paths, const Emitter& emitter) const {
    std::shared_lock lock(callbacksMutex_);
    const auto& source = emitter.source();
    // The source, or its package id, may be unset; both are tested before reading, and the log
    // then shows an empty id.
    LOG(debug) << "[zep] Invoking " << preAccessCallbacks_.size() << " pre-access callbacks for package: "
               << (source && source->resource_package_id ? *source->resource_package_id : std::string());
    for (const auto& callback : preAccessCallbacks_) {
        if (!callback) continue;
        try {
            callback(paths, emitter);
        } catch (const std::exception& e) {
            const std::string message = std::string("Exception during pre-access callback: ") + e.what();
            LOG(error) << "[zep] " << message;
            throw std::runtime_error(message);
        }
    }
}

}  // namespace bw::bm::zep
