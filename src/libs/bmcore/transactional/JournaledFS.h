#pragma once
// Deletion under a journal: a directory is journaled and then removed (only when empty); a file is
// journaled and moved aside to a temporary copy, which commit deletes and rollback moves back.
#include "bmcore/sysinfo/StorageInfo.h"
#include "bmcore/transactional/FileRoots.h"
#include "bmcore/transactional/Journal.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace bw::bm::transactional {

// The folder joined with a free name of the form "%%%%-%%%%-%%%%-%%%%" (random hexadecimal
// digits); creates nothing. Throws "Could not obtain a unique path beyond prefix: " + folder
// after 10 taken names.
std::filesystem::path uniqueTempPath(const std::filesystem::path& folder);
std::filesystem::path uniqueTempPath(const FileRoots& roots, const std::filesystem::path& folder);

// Tests: called with a parking folder right after it was checked, before anything is moved into it
// (where another user's rename loop would strike). Empty to switch off.
void setParkingCheckedHookForTests(std::function<void(const std::filesystem::path&)> hook);

class JournaledFS : public sysinfo::StorageInfo {
public:
    // The journal must outlive this object. Load the mounts before switching the journal-temp
    // option on.
    explicit JournaledFS(Journal& journal) : journal_(journal) {}

    // On: temporary copies go to "journal_temp" in the base folder for files on the system
    // volume and to ".bwtemp" at the root of any other volume (for a process not run as root,
    // which may not write there, beside the file), so the move is always a rename. With confined
    // roots (root's writes), a volume root others may write gets ".bwtemp-" and 16 random
    // hexadecimal digits instead, and every parking folder is held by descriptor.
    // Off: next to the file.
    void setJournalTemp(bool on) noexcept { journalTemp_ = on; }
    // With the option on, for root's writes on behalf of others: copies of files on the volume of
    // `folder` (a folder of the service's own) go there, others to ".bwtemp" at the root of their
    // volume; never to the base folder, which is root's home.
    void setServiceParkingFolder(std::filesystem::path folder) { serviceParking_ = std::move(folder); }

    // Where removals may act (anywhere unless set); the folder of the temporary copies must be
    // among the roots of a confined set.
    void setRoots(std::shared_ptr<const FileRoots> roots) { roots_ = std::move(roots); }

    // Journals the directory, then removes it if it is empty. A missing directory is journaled
    // and not an error. Failures: "Cannot remove directory in transaction." with the cause nested.
    void removeDirectory(const std::filesystem::path& dir);

    // Journals the file with its temporary path, then moves it there. A folder is refused first
    // (std::filesystem::filesystem_error), with nothing journaled.
    void removeFile(const std::filesystem::path& file);

    std::filesystem::path tempPathFor(const std::filesystem::path& file);
    // The folder that tempPathFor would use for the file; creates nothing.
    std::filesystem::path tempFolderFor(const std::filesystem::path& file);
    // The same with the journal-temp option on, over loaded mounts, and the service's parking
    // folder when one is set.
    static std::filesystem::path parkingFolderFor(sysinfo::StorageInfo& mounts, const std::filesystem::path& file,
                                                  const std::filesystem::path& serviceParking = {});

private:
    // The parking folder for copies meant for `folder`, opened once, checked and held by the
    // roots; on a volume whose root others may write, a folder of a name nobody can guess.
    std::filesystem::path heldParkingFolder(const std::filesystem::path& folder);

    Journal& journal_;
    bool journalTemp_ = false;
    std::filesystem::path serviceParking_;
    std::shared_ptr<const FileRoots> roots_ = FileRoots::anywhere();
    std::map<std::string, std::filesystem::path> parking_;  // folder asked for -> folder held
};

}  // namespace bw::bm::transactional
