/*
 * Gives store tests a PackageStore wired to a TestApplicationHost, with journals, root and temp
 * folders below one new temporary folder, plus a helper that builds an installed instance by hand.
 * A test works on the store and steers its queued units through the host. Teardown waits for the
 * host to go idle before the store is destroyed.
 */
#pragma once
// A store on fresh folders, run by a test host.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestApplicationHost.h"
#include "bmcore/config/Configuration.h"
#include "bmcore/zep/store/PackageStore.h"
#include "support/TestSupport.h"

namespace bw::test {

class HostedStore {
public:
    explicit HostedStore(TestApplicationHost::HostVariableTable hostVariables = {})
            : base_(makeTempDir("hosted")),
              host_(base_ / "journals", std::move(hostVariables)),
              configuration_(makeConfiguration(base_)),
              store_(std::make_unique<bm::zep::PackageStore>(configuration_, host_.host())) {}

    // The store goes first; queued units still waiting are dropped with the host.
    ~HostedStore() {
        // A running unit may still use the store, so the wait comes first. If the host is held
        // with units queued, this lasts the full 30 second default and then goes on.
        host_.waitIdle();
        store_.reset();
    }

    TestApplicationHost& host() { return host_; }
    bm::zep::PackageStore& store() { return *store_; }

private:
    static bm::Configuration makeConfiguration(const std::filesystem::path& base) {
        bm::Configuration configuration;
        configuration.putPath("zep.root_dir", base / "root");
        configuration.putPath("zep.temp_dir", base / "temp");
        return configuration;
    }

    // Order matters: host_ and configuration_ are built from base_, and store_ from both of them.
    std::filesystem::path base_;
    TestApplicationHost host_;
    bm::Configuration configuration_;
    std::unique_ptr<bm::zep::PackageStore> store_;
};

// A record of an installed instance whose files are `names` below `folder`.
inline bm::zep::InstalledPackageInstance instanceOwning(const std::string& packageId,
                                                        const std::filesystem::path& folder,
                                                        const std::vector<std::string>& names) {
    bm::zep::InstalledPackageInstance instance;
    instance.package_id = packageId;
    instance.package_revision_id = "r1";
    instance.environment.variables["place"] = {folder.string(), false};
    // The folder stays in the variable, so the name a.txt gives the key ${place}/a.txt whatever
    // the folder is.
    for (const auto& name : names) instance.manifest.files[bm::zep::PatternSingular("${place}/" + name)] = {};
    return instance;
}

}  // namespace bw::test
