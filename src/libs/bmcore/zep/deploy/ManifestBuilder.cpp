#include "bmcore/zep/deploy/BundleDeploymentImpl.h"

#include <stdexcept>

namespace bw::bm::zep {

Manifest BundleDeploymentImpl::createManifest(const InstallationEnvironment&, const ManifestSourceEntries&) {
    throw std::logic_error("not built yet");
}

std::pair<Manifest, std::filesystem::path> BundleDeploymentImpl::createArchive(const InstallationEnvironment&,
                                                                               const ManifestSourceEntries&,
                                                                               const std::filesystem::path&) {
    throw std::logic_error("not built yet");
}

}  // namespace bw::bm::zep
