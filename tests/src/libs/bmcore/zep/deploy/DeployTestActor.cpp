/*
 * Keeps one deployment per transaction id, with its journal in the folder under that id, and
 * settles it when the transaction commits or rolls back. Both endings take the deployment out of
 * the map or, failing that, rebuild it from the journal on disk, so an actor built anew over the
 * same folder can finish earlier work. With neither, they do nothing.
 */
#include "DeployTestActor.h"

#include <stdexcept>
#include <utility>

namespace bw::test {

namespace {

bw::bm::zep::Emitter deployActorSilentEmitter() {
    return bw::bm::zep::Emitter(std::make_shared<bw::bm::zep::EventSource>("recovery", "Rollback"), {});
}

}  // namespace

bw::bm::zep::BundleDeploymentImpl& DeployTestActor::make(std::uint64_t id, const bw::bm::zep::Emitter& emitter) {
    std::filesystem::create_directories(folder);
    auto deployment = std::make_unique<bw::bm::zep::BundleDeploymentImpl>(
        bw::bm::transactional::Journal(std::to_string(id), folder), emitter, userSid);
    // The reference stays valid after the move below, which hands over ownership only; a second
    // make for a held id throws.
    auto& ref = *deployment;
    if (!deployments.emplace(id, std::move(deployment)).second) throw std::logic_error("deployment exists");
    return ref;
}

void DeployTestActor::start(std::uint64_t) {}

std::unique_ptr<bw::bm::zep::BundleDeploymentImpl> DeployTestActor::take(std::uint64_t id) {
    if (auto it = deployments.find(id); it != deployments.end()) {
        auto d = std::move(it->second);
        deployments.erase(it);
        return d;
    }
    const std::filesystem::path file = folder / std::to_string(id);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return nullptr;
    return std::make_unique<bw::bm::zep::BundleDeploymentImpl>(
        bw::bm::transactional::Journal(bw::bm::transactional::PendingFile{}, file), deployActorSilentEmitter(),
        userSid);
}

void DeployTestActor::commit(std::uint64_t id) {
    if (auto d = take(id)) d->commit();
}

void DeployTestActor::rollback(std::uint64_t id) {
    if (auto d = take(id)) d->rollback();
}

}  // namespace bw::test
