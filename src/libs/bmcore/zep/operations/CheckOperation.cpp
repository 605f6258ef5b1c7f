// Check: how an installed instance's files on disk differ from what was installed. Writes nothing.
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/store/AsyncId.h"
#include "bmcore/zep/store/Discovery.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

namespace {

// Every template path as a destination fed by itself.
PatternMap checkPatternMap(const Manifest& manifest) {
    // Each pattern becomes its own single source, so a file found on disk gets the same pattern
    // the installed manifest filed it under. The later diff compares by pattern and depends on
    // that.
    std::vector<std::pair<PatternValue, std::set<PatternValue, PatternLess>>> entries;
    for (const auto& pattern : manifest.templ.paths)
        entries.emplace_back(pattern, std::set<PatternValue, PatternLess>{pattern});
    auto patterns = makePatternMap(entries);
    if (!patterns) throw std::runtime_error("Path patterns invalid format.");
    return std::move(*patterns);
}

}  // namespace

// The task holds a bare pointer to this store, so the store has to outlive the queued work. The
// result, or an exception thrown by the check, reaches the caller through the future.
boost::future<PackageStatus> PackageStore::check(std::int64_t instanceId, OSCompatibilityFlags compatibility) {
    return host_.pushTask([this, instanceId, compatibility] { return executeCheck(*this, instanceId, compatibility); });
}

PackageStatus PackageStore::executeCheck(PackageStore& store, std::int64_t instanceId,
                                         OSCompatibilityFlags compatibility) {
    const auto instance = store.installedInstance(instanceId);

    PackageStatus status;
    status.id = instance.id;
    status.resource_package_id = instance.package_id;
    status.resource_package_revision_id = instance.package_revision_id;
    for (const auto& [name, variable] : instance.environment.variables) status.variables[name] = variable.value;

    const auto patterns = checkPatternMap(instance.manifest);
    DiscoveryOptions options;
    options.compatibility = compatibility;
    options.instanceId = instance.id;
    options.skipOwnerLookup = false;
    const auto discovered = store.discoverFiles(patterns, instance.environment, options);

    // Never committed: the journal exists only for the deployment that reads and hashes the files.
    auto transaction = store.host_.startTransaction();
    auto actor = transaction.getDeploymentActor();
    auto source = std::make_shared<EventSource>(makeAsyncIdForInstance(instance.id), "Check");
    source->resource_package_id = instance.package_id;
    source->instance_id = instance.id;
    // The listener drops progress events and answers true, so the check gives its caller no
    // progress, just the final status.
    const Emitter emitter(source, [](const Event<Progress>&) { return true; });
    auto deployment = actor->make(transaction.id(), emitter, DeploymentMode::direct);
    const auto onDisk = deployment->createManifest(instance.environment, discovered.files);

    // The diff may name a pattern that is a file on neither side; the loop skips those. A file
    // missing on disk still passes, since the installed manifest knows it, and so does one found
    // on disk alone.
    const auto changes = diffManifests(instance.manifest, onDisk);
    for (const auto& [pattern, flags] : changes) {
        if (!instance.manifest.files.contains(pattern) && !onDisk.files.contains(pattern)) continue;
        status.files.try_emplace(instance.environment.resolvePath(pattern), PackageFileStatus{pattern, flags});
    }
    // This pass must come second: try_emplace leaves the flags set above alone and adds what the
    // diff did not list. With A changed and B not in the diff, A keeps its flags and B enters with
    // 0.
    for (const auto& [pattern, entry] : onDisk.files)
        status.files.try_emplace(instance.environment.resolvePath(pattern), PackageFileStatus{pattern, 0});
    return status;
}

}  // namespace bw::bm::zep
