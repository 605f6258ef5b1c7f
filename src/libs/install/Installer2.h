#pragma once
// The package installer of the deployment service: transactions, package installs, uninstalls and
// forgets of product instances, each call on its own and keeping nothing between calls.
#include "deployment2/Status.h"
#include "install/DataStream.h"
#include "install/sigverifier/SigVerifier.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bw::bm {
class Configuration;
}

namespace bw::bm::install {

// Reads the whole stream: opens it, reads chunks of 16 KiB until the end and closes it (also when a
// read throws).
std::string readWholeStream(IDataStream& stream);

class Installer2 {
public:
    using Progress = std::function<bool(deployment2::ReportKind kind, std::uint64_t value, const std::string& text)>;
    using StringMap = std::map<std::string, std::string>;
    using Instances = std::vector<std::string>;

    // Keeps its own copy of the configuration. Packages are checked against `keys`, the built-in
    // key table when empty.
    explicit Installer2(const boost::property_tree::ptree& configuration, sigverifier::KeyProvider keys = {});
    ~Installer2();
    Installer2(const Installer2&) = delete;
    Installer2& operator=(const Installer2&) = delete;

    // Creates the transaction's empty journal; fails with "The proposed file already exists." when
    // the transaction exists.
    void startTransaction(std::uint64_t id);
    void commitTransaction(std::uint64_t id, Progress progress);
    void rollbackTransaction(std::uint64_t id, Progress progress);

    // Opens the package once (no link, regular files only), verifies those bytes and installs from
    // them. "custom-manifest-data" in the extras is refused before anything is read.
    void installPackage(std::uint64_t id, const std::filesystem::path& package, const std::string& signature,
                        const Instances& instances, const StringMap& variables, const StringMap& extras,
                        Progress progress);
    // Legacy instances (extras "<instance>_LegacyData") go first through the legacy removal, then
    // the others through the install record ("verb" "Forget" only forgets those).
    void uninstallPackage(std::uint64_t id, const std::string& productInstanceId, const Instances& instances,
                          const StringMap& extras, Progress progress);
    // Removes the instances from the install record only; their files stay.
    void forgetPackage(std::uint64_t id, const std::string& productInstanceId, const Instances& instances,
                       const StringMap& extras, Progress progress);

    static void createJournal(const Configuration& configuration, std::uint64_t id);

private:
    void uninstallPackageBM(std::uint64_t id, const std::string& productInstanceId, const Instances& instances,
                            const StringMap& extras, Progress progress);

    std::unique_ptr<Configuration> configuration_;
    sigverifier::KeyProvider keys_;
};

}  // namespace bw::bm::install
