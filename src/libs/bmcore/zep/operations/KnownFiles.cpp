// The search for files of an installed instance that a new revision can take instead of
// downloading them.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/store/AsyncId.h"
#include "bmcore/zep/store/Discovery.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

namespace {

// The leading instance of the search so far. An id of 0 means no instance has qualified yet.
struct KnownFilesCandidate {
    std::int64_t id = 0;
    std::uint64_t size = 0;
    std::vector<PatternSingular> patterns;
};

// Maps each path pattern of the manifest's template to a set holding only itself. The result can
// be empty, and the caller then passes over that instance.
std::optional<PatternMap> knownFilesPatternMap(const Manifest& manifest) {
    std::vector<std::pair<PatternValue, std::set<PatternValue, PatternLess>>> entries;
    for (const auto& pattern : manifest.templ.paths)
        entries.emplace_back(pattern, std::set<PatternValue, PatternLess>{pattern});
    return makePatternMap(entries);
}

}  // namespace

// Picks the one installed instance of this exact package revision whose files on disk cover the
// most bytes of the target files, and returns each matched pattern with its resolved path. Files
// of several instances are never combined.
KnownFiles PackageStore::findKnownFiles(const std::string& packageId, const std::string& packageRevisionId,
                                        const TargetFiles& targetFiles) const {
    auto source = std::make_shared<EventSource>(makeAsyncId(0), "Check");
    source->instance_id = 0;
    source->resource_package_id = packageId;
    const Emitter emitter(source, [](const Event<Progress>&) { return true; });

    // Copied under the lock: another thread may record an instance meanwhile.
    std::vector<InstalledPackageInstance> same;
    {
        std::shared_lock lock(installedMutex_);
        for (const auto& [id, instance] : installed_)
            if (instance.package_id == packageId && instance.package_revision_id == packageRevisionId)
                same.push_back(instance);
    }

    KnownFilesCandidate best;
    for (const auto& instance : same) {
        const auto recorded = collectMatchingFiles(instance.manifest, targetFiles);
        // The record is compared first because hashing the disk is costly. With a best of 500
        // bytes, an instance recorded at 300 is skipped, while one at 500 is still hashed.
        if (best.id != 0 && recorded.size < best.size) continue;
        const auto patterns = knownFilesPatternMap(instance.manifest);
        if (!patterns) continue;
        DiscoveryOptions options;
        options.compatibility = OSCompatibility::windows | OSCompatibility::osx;
        options.instanceId = instance.id;
        options.skipOwnerLookup = false;
        const auto discovered = discoverFiles(*patterns, instance.environment, options);

        // Dropped uncommitted: nothing is written, the journal only serves the hashing.
        auto transaction = host_.startTransaction();
        auto deployment = transaction.getDeploymentActor()->make(transaction.id(), emitter, DeploymentMode::default_);
        const auto onDisk = deployment->createManifest(instance.environment, discovered.files);
        // Only what was found on disk counts here, since files may have changed after they were
        // recorded.
        auto match = collectMatchingFiles(onDisk, targetFiles);
        // On a tie the earlier instance stays. A match made up only of empty files has size 0 and
        // never wins.
        if (!match.patterns.empty() && match.size > best.size)
            best = {instance.id, match.size, std::move(match.patterns)};
    }

    KnownFiles known;
    if (best.id == 0) return known;
    std::optional<InstalledPackageInstance> chosen;
    {
        // The lock was not held during hashing, so the instance may be gone by now; the result is
        // then empty.
        std::shared_lock lock(installedMutex_);
        const auto found = installed_.find(best.id);
        if (found != installed_.end()) chosen = found->second;
    }
    if (!chosen) return known;
    for (const auto& pattern : best.patterns) known.try_emplace(pattern, chosen->environment.resolvePath(pattern));
    return known;
}

}  // namespace bw::bm::zep
