#pragma once
// Keeps the program itself current: asks the client-update service for the newest version,
// downloads a newer installer and its signature into the update folder inside one transaction,
// and at start-up hands a complete, newer, correctly signed installer to the launcher.
//
// The installer is the program that runs ("BrindleManager.run"); its version is the
// "ProductVersion" of its appended version block, which the signature covers. The bytes verified
// are the bytes run: isClientUpdateReady keeps the descriptor it verified, and applyUpdate runs
// that descriptor.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "common/UniqueFd.h"
#include "common/Version.h"
#include "install/sigverifier/SigVerifier.h"

namespace bw::bm {

class Configuration;

namespace transactional {
class Journal;
class Transaction;
}  // namespace transactional

class ClientUpdater {
public:
    using TransactionFactory = std::function<transactional::Transaction()>;
    using Version = BW::Deft::Data::Version;

    static const std::filesystem::path installerFileName;
    static const std::filesystem::path signatureFileName;
    static const std::filesystem::path autoUpdateMarkerName;

    struct PendingUpdate {
        std::filesystem::path installerPath;
        std::string signature;
        // The installer as verified (read-only, this process's own); what applyUpdate runs.
        utils::UniqueFd installer;
    };

    // Starts the installer held by `installer` (the path is for the log); returns what the shell
    // call would: over 32 on success, else 2, 5, 11 or 31.
    using Launcher = std::function<int(int installerFd, const std::filesystem::path& installerPath)>;

    // Prepares the update folder ("clientupdate.folder") as a private folder; "Path '<path>' is
    // not a folder." when it names something else.
    ClientUpdater(const Configuration& configuration, TransactionFactory transactionFactory);

    // One update pass: downloads a newer installer when the service offers one.
    void check();

    static std::optional<Version> queryLatestVersion(const Configuration& configuration);
    static std::optional<Version> getRunningVersion(const Configuration& configuration);
    // The running version, or a greater version of an installer already downloaded.
    static std::optional<Version> getLatestLocalVersion(const Configuration& configuration);
    // Downloads installer and signature into the update folder and commits; throws on failure,
    // and the transaction then rolls back.
    static void downloadInstaller(const Configuration& configuration, transactional::Transaction transaction);

    // Examines the update folder and removes a stale or badly signed installer. `keys` maps key
    // identifiers to public keys; empty means the built-in table.
    static std::optional<PendingUpdate> isClientUpdateReady(const Configuration& configuration,
                                                            const sigverifier::KeyProvider& keys = {});
    static bool isAutoUpdateEnabled(const Configuration& configuration);
    // Returns isAutoUpdateEnabled after the change.
    static bool setAutoUpdate(const Configuration& configuration, bool enable);
    // Runs the verified installer, detached; utils::UiFriendlyException when it cannot be started.
    // An empty launcher means launchInstaller.
    static void applyUpdate(const PendingUpdate& update, const Configuration& configuration,
                            const Launcher& launcher = {});
    // Sets the owner's execute bit on the descriptor and runs it as the child's descriptor 3
    // (argv[0] "/dev/fd/3", so that "#!" scripts work), never through a shell, in a session of its
    // own; the child outlives this process.
    static int launchInstaller(int installerFd, const std::filesystem::path& installerPath);

    static std::filesystem::path uniqueTempPath(const std::filesystem::path& folder);
    static void removeFileInTransaction(transactional::Journal& journal, const std::filesystem::path& path);
    static void moveFileInTransaction(transactional::Journal& journal, const std::filesystem::path& source,
                                      const std::filesystem::path& destination);
    // Throws when the file cannot be written in full.
    static void writeFileInTransaction(transactional::Journal& journal, std::istream& stream,
                                       const std::filesystem::path& destination);

    // The folder of "clientupdate.folder".
    static std::filesystem::path updateFolder(const Configuration& configuration);

private:
    const Configuration& configuration;
    TransactionFactory transactionFactory;
};

}  // namespace bw::bm
