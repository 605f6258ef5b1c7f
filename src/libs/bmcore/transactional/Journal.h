#pragma once
// The records of one transaction, in memory (oldest first) and in their SQLite file. A record is
// on disk before the change it describes is made; the file outlives the journal unless disposed.
#include "bmcore/transactional/FileRoots.h"
#include "bmcore/transactional/Records.h"
#include "bmcore/transactional/SqliteBackend.h"
#include "common/UniqueFd.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bw::bm::transactional {

struct ExistingFile {};
// Selects the constructor that takes over a journal left unfinished, for its recovery.
struct PendingFile {};

// A new journal's name is taken (by an earlier run's journal or by another process just now).
class JournalNameTaken : public std::runtime_error {
public:
    JournalNameTaken() : std::runtime_error("The proposed file already exists.") {}
};

// An existing journal belongs to a transaction that is still running, in this or another process,
// or it was finished and removed while it was being opened.
class JournalInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An existing journal that can never be read as one: not a database (SQLite's corrupt or not-a-
// database), a record that cannot be decoded, an empty file, not a regular file. Any other failure
// to open a journal (descriptors, I/O, a full disk) is not this: the file may be sound and is kept.
class JournalDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Locks the file of an unfinished journal for as long as the descriptor lives: JournalInUse when a
// running transaction (or another recovery) holds it, or when it is gone or replaced meanwhile.
utils::UniqueFd lockPendingJournal(const std::filesystem::path& file);

// What can still be read of a journal file that cannot be read as a journal: the folders its
// readable records changed (a file's folder, a folder itself; never a temporary copy's), oldest
// first, as far as the file can be read. Best effort and read only: empty when nothing can be read.
std::vector<std::filesystem::path> readableFoldersOfDamagedJournal(const std::filesystem::path& file) noexcept;

// The deepest folder that holds all of `folders`: the one to name to a person. Empty when there is
// none to name (no folders, or nothing but the root in common).
std::filesystem::path deepestCommonFolder(const std::vector<std::filesystem::path>& folders);

class Journal {
public:
    using RecordList = std::vector<std::shared_ptr<const Record>>;

    // Opens or creates the file; rows already in it are not read. No lock is taken.
    explicit Journal(const std::filesystem::path& file);
    // Opens an existing journal and reads its records. Only a regular file is accepted; one that
    // cannot be read as a journal is JournalDamaged.
    Journal(ExistingFile, const std::filesystem::path& file);
    // As ExistingFile, but first locks the file for as long as this journal lives: JournalInUse
    // when a running transaction (or another recovery) holds the lock. An empty file is
    // JournalDamaged too: a pending journal is named only once its table is in it.
    Journal(PendingFile, const std::filesystem::path& file);
    // A new journal named `name` in `folder`, created exclusively and locked from the moment the
    // name exists, so that no other process starts on it or recovers it while it lives.
    // JournalNameTaken for a name that is taken, by the file or by a side file SQLite left of an
    // earlier journal of that name (its log would be read into the new journal).
    Journal(const std::string& name, const std::filesystem::path& folder);

    Journal(Journal&&) noexcept = default;
    // The journal given up is closed (its file deleted when disposed) before its lock goes.
    Journal& operator=(Journal&& other) noexcept;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    // Each writes the row first and then adds the record to the list, so that the list never
    // names a change whose record is not on disk.
    void recordDelegation(const Delegation& r);
    void recordFileNew(const FileNew& r);
    void recordFileDelete(const FileDelete& r);
    void recordDirectoryNew(const DirectoryNew& r);
    void recordDirectoryDelete(const DirectoryDelete& r);
    void recordFileTemp(const FileTemp& r);
    // Many records in one write (one sync), in order, each row still passing the step hooks;
    // none of them is kept (nor listed) when this throws. Only for changes not begun yet, as a
    // record must be on disk before its change; undoing a FileNew or DirectoryNew whose entry was
    // never made does nothing, so those changes may follow one by one after this returns.
    void recordBatch(const RecordList& records);

    // The rows written so far go from SQLite's log into the journal file now, while few writes
    // wait for the disk: for a journal whose changes write much that is never synced (a download),
    // whose closing would otherwise sync after them and wait for their pages.
    void foldLog() { store_.foldLog(); }

    // Writes the commit mark; on return it is on disk.
    void recordCommitMark();
    bool commitMarked() const noexcept { return commitMarked_; }

    // Writes that the record at `position` (0 the oldest) is undone; on return it is on disk.
    void recordUndone(std::size_t position);
    // How many records, from the oldest, a rollback has still to undo.
    std::size_t pendingUndo() const noexcept { return std::min(undoneFrom_, records_.size()); }

    const RecordList& records() const noexcept { return records_; }

    // Names the folders where this journal's steps act (those of confined roots: their folders and
    // parking volumes), before the first change made there: finished at a later start, its steps
    // then reach them as the live ones did, never through a link (nor through one put in since on
    // a folder's own path, when it had none). Only folders not named yet are
    // written; on return they are on disk. Nothing for roots that are not confined.
    void recordRoots(const FileRoots& roots);
    // Roots confined to the folders named, opened anew for each call; null when none are named (an
    // older journal, or one whose steps could act anywhere).
    std::shared_ptr<const FileRoots> recordedRoots() const;
    // A walk stopped at a link on the way to `path`: on disk on return. The folder later put in its
    // place may not be the one the steps were made in, so a walk that then ends does not know which
    // side the files are on.
    void recordLinkMet(const std::filesystem::path& path);
    bool linkMet() const noexcept { return linkMet_; }

    // The file is deleted when the journal is destroyed. No effect on a moved-from journal.
    void dispose() noexcept;

    // Empty on a moved-from journal.
    std::filesystem::path path() const { return store_.path(); }

    static std::filesystem::path assembleNewFilePath(const std::filesystem::path& folder, const std::string& name);
    // Null for a type-6 row; std::invalid_argument for a type outside the table.
    static std::shared_ptr<const Record> decodeRecord(const SqliteBackend::Row& row);

private:
    struct LockedFile {
        utils::UniqueFd lock;
        std::filesystem::path path;
        StoreOpening opening = StoreOpening::openOrCreate;
    };
    explicit Journal(LockedFile file);
    void readRecords();
    void append(std::shared_ptr<const Record> record);

    // Destroyed in reverse: the store goes (file closed, deleted when disposed) while the lock is
    // still held, so that no other process can take a finished journal for an unfinished one.
    RecordList records_;
    utils::UniqueFd lock_;  // an flock on the journal file; none for journals opened by path
    SqliteBackend store_;
    bool commitMarked_ = false;
    std::size_t undoneFrom_ = SIZE_MAX;  // lowest position undone so far
    std::vector<std::filesystem::path> rootFolders_;
    std::vector<std::filesystem::path> rootVolumes_;
    std::vector<std::filesystem::path> rootLinkFree_;  // among rootFolders_
    bool linkMet_ = false;
};

}  // namespace bw::bm::transactional
