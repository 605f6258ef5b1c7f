#pragma once
// A stand-in for the deployment actor: one bundle deployment per transaction id, its journal named
// by the id in its own folder, committed or rolled back with the transaction; after a crash it
// finds the journal by the id.
#include "bmcore/transactional/Actor.h"
#include "bmcore/zep/deploy/BundleDeploymentImpl.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace bw::test {

struct DeployTestActor : bw::bm::transactional::Actor {
    explicit DeployTestActor(std::filesystem::path folder, std::string userSid = {})
            : folder(std::move(folder)), userSid(std::move(userSid)) {}

    std::filesystem::path folder;
    std::string userSid;
    std::map<std::uint64_t, std::unique_ptr<bw::bm::zep::BundleDeploymentImpl>> deployments;

    bw::bm::zep::BundleDeploymentImpl& make(std::uint64_t id, const bw::bm::zep::Emitter& emitter);

    void start(std::uint64_t id) override;
    void commit(std::uint64_t id) override;
    void rollback(std::uint64_t id) override;

private:
    std::unique_ptr<bw::bm::zep::BundleDeploymentImpl> take(std::uint64_t id);
};

}  // namespace bw::test
