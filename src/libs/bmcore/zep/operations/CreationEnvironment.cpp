// The environment a new package's files are read in, and moving those files to where an
// installation of the uploaded revision puts them.
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/deployment/BundleDeployment.h"
#include "bmcore/zep/deployment/DeploymentActor.h"
#include "bmcore/zep/model/Varparse.h"
#include "bmcore/zep/revision/DeploymentModeResolution.h"
#include "bmcore/zep/store/EnvironmentBuilder.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

CreationEnvironment PackageStore::makeCreationEnvironment(const Requirements& requirements,
                                                          const VariableSources& variables,
                                                          const PatternMap& paths) const {
    // This form reports unresolved variables instead of throwing, which leaves it to the code
    // below to decide whether the gap matters.
    auto resolved = tryResolveVariables(getPathPatterns(requirements, variables), requirements);
    if (!resolved.all_resolved) {
        // Only variables named in source patterns are gathered, since those are needed to read the
        // files. A variable that appears in a destination alone does not stop the creation.
        std::set<std::string> used;
        for (const auto& [destination, sources] : paths)
            for (const auto& source : sources)
                for (const auto& token : source.tokens())
                    if (token.type == Varparse::TokenType::Variable) used.insert(token.text);
        // With A resolved and B not, sources that use just A pass and give an environment marked
        // incomplete, while a source that uses B throws with its name. If several are missing, the
        // first in sorted order is named.
        for (const auto& name : used)
            if (resolved.values.count(name) == 0)
                throw std::runtime_error("Cannot create installation environment due to missing variable - " + name);
        LOG(warning) << "[zep] Incomplete installation environment created.";
    }
    CreationEnvironment result;
    result.environment.variables = makeEnvironmentVariables(std::move(resolved.values));
    result.complete = resolved.all_resolved;
    return result;
}

std::optional<InstallationEnvironment> PackageStore::tryRelocateAfterCreate(
    const InstallationEnvironment& environment, RelocationOptions options, const DiscoveredFiles& files,
    const Manifest&, const Emitter& emitter, std::int64_t instanceId, const RecordRelocated& record) const {
    const auto& [create, install, deployment] = options;
    // An empty result tells the caller that no instance was recorded. `record` has not been called
    // on this path, and no file has been touched.
    if (create.strategy == FileStrategy::None || create.install_preference == InstallPreference::Never)
        return std::nullopt;

    // Both are filled by the callback while build runs, so they mean something only after it. A
    // path owned by another package is remembered separately because it must be copied even when
    // the strategy is to move.
    bool conflicted = false;
    std::set<PatternSingular, PatternLess> keptInPlace;
    const EnvironmentBuilder builder(*this, [&](const std::string&, const std::string&, const PatternSingular& path,
                                                EnvironmentBuilder::FlagSet flags) {
        conflicted = true;
        if (flags.has(EnvironmentBuilder::Flags::OwnedByOtherPackage)) keptInPlace.insert(path);
    });
    std::optional<InstallationEnvironment> result = builder.build(files, environment, install, instanceId);
    if (create.install_preference == InstallPreference::IfNoConflicts && conflicted) return std::nullopt;

    // Tells the two kinds of failure apart in the outer handler: while it is true the row was
    // being written and the exception goes on to the caller; while false, the failure is logged
    // and an empty result returned.
    bool recording = false;
    try {
        DeploymentPlan plan([this, emitter](std::set<std::filesystem::path> paths) {
            invokePreAccessCallbacks(std::move(paths), emitter);
        });
        DeploymentPlan::KnownFiles copied;
        DeploymentPlan::KnownFiles moved;
        // With a moving strategy and files A and B, where B belongs to another package, A goes to
        // `moved` and B to `copied`, so the other package keeps its file. With the copy strategy
        // both are copied.
        for (const auto& [destination, entry] : files) {
            const bool copy = create.strategy == FileStrategy::Copy || keptInPlace.count(destination) != 0;
            (copy ? copied : moved).emplace(destination, entry.value);
        }
        if (!copied.empty()) plan.relocate(*result, copied, true);
        if (!moved.empty()) plan.relocate(*result, moved, false);
        // No steps means the files already lie where the environment puts them. There is no
        // transaction to join, so the row is recorded with a null one.
        if (plan.steps.empty()) {
            recording = true;
            if (record) record(*result, nullptr);
        } else {
            if (!host_.startTransaction) throw std::bad_function_call();
            transactional::Transaction transaction = host_.startTransaction();
            // An automatic mode is settled from the planned steps, which must happen before the
            // plan is moved into the bundle below.
            const DeploymentMode mode =
                deployment.mode == DeploymentMode::auto_ ? resolveDeploymentMode(plan.steps) : deployment.mode;
            auto bundle = transaction.getDeploymentActor()->make(transaction.id(), emitter, mode);
            bundle->execute(std::move(plan));
            // The row joins the files' transaction: a rollback, also after a crash, takes both back.
            recording = true;
            if (record) record(*result, &transaction);
            // Cleared before the commit, so that a commit failing short of its mark counts as a
            // failed relocation: an empty result, upon which the caller drops the row it had
            // noted.
            recording = false;
            try {
                transaction.commit();
            } catch (const std::exception& e) {
                if (!transaction.journal().commitMarked()) throw;
                // Past the commit mark the relocation stands, files and row: the transaction is
                // rolled forward when it goes, and what failed is only the finishing of it.
                LOG(error) << "[zep] The relocated files are in place, but finishing their transaction "
                           << transaction.id() << " failed: " << e.what();
            }
        }
    } catch (const std::exception& e) {
        // The transaction was released, so rolled back, before this handler runs.
        if (recording) throw;
        LOG(error) << "[zep] Uncaught exception thrown while relocating files. " << e.what();
        result.reset();
    }
    return result;
}

}  // namespace bw::bm::zep
