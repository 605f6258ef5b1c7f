#include "bmcore/zep/deploy/BundleDeploymentImpl.h"

#include <stdexcept>
#include <utility>

namespace bw::bm::zep {

BundleDeploymentImpl::BundleDeploymentImpl(transactional::Journal journal, Emitter emitter, std::string targetUserSid)
        : journal_(std::move(journal)), emitter_(std::move(emitter)), targetUserSid_(std::move(targetUserSid)) {}

void BundleDeploymentImpl::emitProgress(const Progress& progress) const {
    if (emitter_.listener()) emitter_.emit(progress);
}

std::vector<std::filesystem::path> BundleDeploymentImpl::execute(const DeploymentPlan&, const ExecuteOptions&) {
    throw std::logic_error("not built yet");
}

void BundleDeploymentImpl::commit() { throw std::logic_error("not built yet"); }
void BundleDeploymentImpl::rollback() { throw std::logic_error("not built yet"); }

}  // namespace bw::bm::zep
