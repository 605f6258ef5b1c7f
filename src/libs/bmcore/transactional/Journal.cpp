#include "bmcore/transactional/Journal.h"

#include "bmcore/logging/Log.h"
#include "bmcore/logging/LogNoThrow.h"
#include "bmcore/sqlite/Database.h"
#include "bmcore/sqlite/SetAside.h"
#include "bmcore/transactional/FileSteps.h"
#include "bmcore/transactional/StepHook.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bw::bm::transactional {

namespace fs = std::filesystem;

namespace {

// The kinds of a row of the journal's roots: a folder its steps act below, or a volume at whose
// root its parking folders lie.
constexpr int kRootFolder = 0;
constexpr int kRootVolume = 1;
// A folder with no link on its own path when named: a later start reaches it from "/" without one,
// so that the folder itself swapped for a link meanwhile leads nowhere else either.
constexpr int kRootLinkFreeFolder = 2;
// A path where a walk of a later start met a link and stopped: once a folder is back there, whatever
// finishes the walk cannot tell whether it is the folder the steps were made in.
constexpr int kRootLinkMet = 3;

// True when no element of the folder's path is a link (those still to be made included).
bool rootsLinkFree(const fs::path& folder) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(folder, ec);
    return !ec && real.lexically_normal() == folder.lexically_normal();
}

// Path bytes are stored unchanged: the native narrow form is the file system's own.
const std::string& rowText(const fs::path& p) { return p.native(); }

fs::path requireRegularFile(const fs::path& file) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (ec) throw fs::filesystem_error("Cannot read the journal file", file, ec);
    if (!fs::is_regular_file(st)) throw JournalDamaged("The journal " + quotedPath(file) + " is not a regular file.");
    return file;
}

// A journal of an unfinished transaction that is gone was finished by its process meanwhile.
fs::path requirePendingFile(const fs::path& file) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found)
        throw JournalInUse("The journal " + quotedPath(file) + " was finished while it was being opened.");
    requireRegularFile(file);
    // Opened, an empty file would become an empty journal, and what its transaction changed would
    // stay with the rollback reported done.
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) throw fs::filesystem_error("Cannot read the journal file", file, ec);
    if (size == 0) throw JournalDamaged("the file is empty");
    // Finishing writes how far it got: a journal this user may read but not write would be half
    // undone before the first such write fails. Not damage: it stays for when it can be written.
    if (::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS)) {
        const int err = errno;
        throw fs::filesystem_error("Cannot write the journal file", file,
                                   std::error_code(err, std::generic_category()));
    }
    return file;
}

// Inside a catch: what says that the file can never be read as a journal becomes JournalDamaged;
// anything else (descriptors, I/O, a full disk, a lock) goes on as it is.
[[noreturn]] void rethrowJournalDamage() {
    try {
        throw;
    } catch (const sqlite::Error& e) {
        if (e.damagedFile()) throw JournalDamaged(e.what());
        throw;
    } catch (const std::invalid_argument& e) {
        // A record that cannot be decoded.
        throw JournalDamaged(e.what());
    } catch (const NotAJournalStore& e) {
        throw JournalDamaged(e.what());
    }
}

std::size_t parsePosition(const std::string& text) {
    std::size_t value = 0;
    if (text.empty() || text.size() > 18) throw std::invalid_argument("Received an invalid rollback progress row.");
    for (char c : text) {
        if (c < '0' || c > '9') throw std::invalid_argument("Received an invalid rollback progress row.");
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

// A folder's attributes in the second column of its delete record: "mode=<octal> uid=<n> gid=<n>".
// Empty when there are none, which is also how older journals wrote every such record.
std::string attributesText(const std::optional<FolderAttributes>& a) {
    if (!a) return {};
    char text[64];
    std::snprintf(text, sizeof text, "mode=%o uid=%u gid=%u", static_cast<unsigned>(a->mode),
                  static_cast<unsigned>(a->uid), static_cast<unsigned>(a->gid));
    return text;
}

std::optional<FolderAttributes> parseAttributes(const std::string& text) {
    if (text.empty()) return std::nullopt;
    unsigned mode = 0, uid = 0, gid = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "mode=%o uid=%u gid=%u%n", &mode, &uid, &gid, &used) != 3 ||
        static_cast<std::size_t>(used) != text.size() || mode > 07777 ||
        attributesText(FolderAttributes{mode, uid, gid}) != text)
        throw std::invalid_argument("Received invalid folder attributes.");
    return FolderAttributes{mode, uid, gid};
}

[[noreturn]] void throwErrno(int err, const char* what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

}  // namespace

utils::UniqueFd lockPendingJournal(const fs::path& file) {
    utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT)
        throw JournalInUse("The journal " + quotedPath(file) + " was finished while it was being opened.");
    if (!fd) throwErrno(errno, "Cannot open the journal file", file);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw JournalInUse("The journal " + quotedPath(file) + " belongs to a running transaction.");
        throwErrno(errno, "Cannot lock the journal file", file);
    }
    // Between the open and the lock its transaction may have finished and removed it, and a new
    // journal may have taken the name: only the file that still has the name is ours.
    struct stat locked {
    }, named{};
    if (::fstat(fd.get(), &locked) != 0 || ::lstat(file.c_str(), &named) != 0 || locked.st_dev != named.st_dev ||
        locked.st_ino != named.st_ino)
        throw JournalInUse("The journal " + quotedPath(file) + " was finished while it was being opened.");
    return fd;
}

namespace {

void removeJournalDraft(const std::string& draft) noexcept {
    for (const char* suffix : {"-journal", "-wal", "-shm", ""}) ::unlink((draft + suffix).c_str());
}

// Creates `file` with its empty store, locked from the moment its name exists: it is made under a
// private name, locked, given its store, synced, and then given its name without replacing
// anything. The store's own writes need no sync of their own: the name shows a whole store or
// nothing, and the caller syncs the folder for the name.
utils::UniqueFd createLocked(const fs::path& file) {
    // Until a draft is locked, another process's (or thread's) clean-up of abandoned drafts may hold
    // its lock for a moment or remove it: such a draft is given up for a new one, a few times.
    constexpr int kDraftAttempts = 8;
    std::string draft;
    utils::UniqueFd fd;
    for (int attempt = 1;; ++attempt) {
        draft = (file.parent_path() / ".new-journal-XXXXXX").native();
        fd = utils::UniqueFd(::mkostemp(draft.data(), O_CLOEXEC));
        if (!fd) throwErrno(errno, "Cannot create a journal file", file);
        callDraftHook(draft.c_str());
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            removeJournalDraft(draft);
            if (err == EWOULDBLOCK && attempt < kDraftAttempts) continue;
            throwErrno(err, "Cannot lock the journal file", file);
        }
        // The store would otherwise go into a new file at that name that nobody locks or syncs.
        // What is at the name now is not ours to remove.
        struct stat locked {
        }, named{};
        if (::fstat(fd.get(), &locked) == 0 && ::lstat(draft.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino)
            break;
        if (attempt == kDraftAttempts)
            throwErrno(ENOENT, "The journal file's draft was removed while it was being made", file);
    }
    try {
        SqliteBackend::prepareNewFile(draft);
    } catch (...) {
        removeJournalDraft(draft);
        throw;
    }
    if (::fdatasync(fd.get()) != 0) {
        const int err = errno;
        removeJournalDraft(draft);
        throwErrno(err, "Cannot flush a journal file to disk", file);
    }
    int rc = ::renameat2(AT_FDCWD, draft.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
    int err = errno;
    if (rc != 0 && (err == EINVAL || err == ENOSYS)) {
        // A file system without the no-replace move: a link is just as exclusive.
        rc = ::link(draft.c_str(), file.c_str());
        err = errno;
        ::unlink(draft.c_str());
    } else if (rc != 0) {
        ::unlink(draft.c_str());
    }
    if (rc != 0) {
        if (err == EEXIST) {
            LOG(trace) << "[transactional] Journal file already exists - " << quotedPath(file);
            throw JournalNameTaken();
        }
        throwErrno(err, "Cannot create a journal file", file);
    }
    return fd;
}

}  // namespace

Journal::Journal(const fs::path& file) : store_(file) {
    LOG(trace) << "[transactional] Journal::Journal(path) called. {" << quotedPath(file) << "}";
}

Journal::Journal(LockedFile file)
        : lock_(std::move(file.lock)), store_(file.path, SqliteBackend::defaultStoreMode(), file.opening) {
    LOG(trace) << "[transactional] Journal::Journal(path) called. {" << quotedPath(file.path) << "}";
}

Journal& Journal::operator=(Journal&& other) noexcept {
    if (this != &other) {
        store_ = std::move(other.store_);
        lock_ = std::move(other.lock_);
        records_ = std::move(other.records_);
        commitMarked_ = other.commitMarked_;
        undoneFrom_ = other.undoneFrom_;
        rootFolders_ = std::move(other.rootFolders_);
        rootVolumes_ = std::move(other.rootVolumes_);
        rootLinkFree_ = std::move(other.rootLinkFree_);
        linkMet_ = other.linkMet_;
    }
    return *this;
}

Journal::Journal(ExistingFile, const fs::path& file) try
        : Journal(LockedFile{{}, requireRegularFile(file), StoreOpening::existingOnly}) {
    readRecords();
    LOG(trace) << "[transactional] Journal::Journal(ExistingFile) called. {" << quotedPath(file) << "}";
} catch (...) {
    rethrowJournalDamage();
}

Journal::Journal(PendingFile, const fs::path& file) try
        : Journal(LockedFile{lockPendingJournal(requirePendingFile(file)), file, StoreOpening::existingOnly}) {
    readRecords();
    LOG(trace) << "[transactional] Journal::Journal(ExistingFile) called. {" << quotedPath(file) << "}";
} catch (...) {
    rethrowJournalDamage();
}

void Journal::readRecords() {
    auto reader = store_.openReader();
    while (reader.hasNext()) {
        const SqliteBackend::Row row = reader.next();
        if (row.type == static_cast<int>(RecordType::CommitMark)) {
            commitMarked_ = true;
            continue;
        }
        if (row.type == static_cast<int>(RecordType::Undone)) {
            undoneFrom_ = std::min(undoneFrom_, parsePosition(row.value_a));
            continue;
        }
        if (auto record = decodeRecord(row)) records_.push_back(std::move(record));
    }
    for (auto& [kind, text] : store_.readRoots()) {
        fs::path folder(std::move(text));
        // A row that names no absolute folder cannot confine anything: such a journal is not read.
        if (!folder.is_absolute() || kind < kRootFolder || kind > kRootLinkMet)
            throw std::invalid_argument("Received an invalid folder of a journal's roots.");
        if (kind == kRootLinkMet) {
            linkMet_ = true;
            continue;
        }
        if (kind == kRootLinkFreeFolder) rootLinkFree_.push_back(folder);
        (kind == kRootVolume ? rootVolumes_ : rootFolders_).push_back(std::move(folder));
    }
}

void Journal::recordRoots(const FileRoots& roots) {
    if (!roots.confined()) return;
    std::vector<std::pair<int, std::string>> rows;
    std::vector<fs::path> folders = rootFolders_, volumes = rootVolumes_, linkFree = rootLinkFree_;
    const auto add = [&rows](std::vector<fs::path>& known, const fs::path& folder, int kind) {
        if (std::find(known.begin(), known.end(), folder) != known.end()) return false;
        known.push_back(folder);
        rows.emplace_back(kind, folder.native());
        return true;
    };
    for (const fs::path& folder : roots.folders()) {
        if (!rootsLinkFree(folder)) {
            add(folders, folder, kRootFolder);
        } else if (add(folders, folder, kRootLinkFreeFolder)) {
            linkFree.push_back(folder);
        }
    }
    for (const fs::path& volume : roots.parkingVolumes()) add(volumes, volume, kRootVolume);
    if (rows.empty()) return;
    store_.insertRoots(rows);
    rootFolders_ = std::move(folders);
    rootVolumes_ = std::move(volumes);
    rootLinkFree_ = std::move(linkFree);
}

void Journal::recordLinkMet(const fs::path& path) {
    if (linkMet_) return;
    if (!path.is_absolute()) throw std::invalid_argument("A path where a link was met must be absolute.");
    store_.insertRoots({{kRootLinkMet, path.native()}});
    linkMet_ = true;
}

std::shared_ptr<const FileRoots> Journal::recordedRoots() const {
    if (rootFolders_.empty() && rootVolumes_.empty()) return nullptr;
    // A direct deployment of an earlier version named no volume, only a volume's fixed parking
    // folder where it parked in one of a random name beside it: that volume's parking folders,
    // each checked as any other, are reached too, so that its journal can still be finished.
    std::vector<fs::path> volumes = rootVolumes_;
    if (rootVolumes_.empty()) {
        for (const fs::path& folder : rootFolders_) {
            const fs::path normal = folder.lexically_normal();
            if (normal.filename() != ".bwtemp") continue;
            if (std::find(volumes.begin(), volumes.end(), normal.parent_path()) == volumes.end())
                volumes.push_back(normal.parent_path());
        }
    }
    return FileRoots::beneath(rootFolders_, std::move(volumes), rootLinkFree_);
}

Journal::Journal(const std::string& name, const fs::path& folder)
        : Journal(LockedFile{createLocked(assembleNewFilePath(folder, name)), folder / fs::path(name)}) {
    // The file's name must outlive a loss of power as its rows do.
    syncFolder(folder);
    LOG(trace) << "[transactional] Journal::Journal(std::string, path) called. {" << name << "," << quotedPath(folder)
               << "}";
}

Journal::~Journal() = default;

fs::path Journal::assembleNewFilePath(const fs::path& folder, const std::string& name) {
    fs::path result = folder / fs::path(name);
    // A dangling link is taken too, and so is a side file left by an earlier journal of the name.
    if (sqlite::databaseNameTaken(result)) {
        LOG(trace) << "[transactional] Journal file or a side file of it already exists - " << quotedPath(result);
        throw JournalNameTaken();
    }
    return result;
}

std::shared_ptr<const Record> Journal::decodeRecord(const SqliteBackend::Row& row) {
    switch (static_cast<RecordType>(row.type)) {
        case RecordType::Delegation: return std::make_shared<Delegation>(row.value_a);
        case RecordType::FileNew: return std::make_shared<FileNew>(fs::path(row.value_a));
        case RecordType::FileDelete: return std::make_shared<FileDelete>(fs::path(row.value_a), fs::path(row.value_b));
        case RecordType::DirectoryNew: return std::make_shared<DirectoryNew>(fs::path(row.value_a));
        case RecordType::DirectoryDelete:
            return std::make_shared<DirectoryDelete>(fs::path(row.value_a), parseAttributes(row.value_b));
        case RecordType::FileTemp: return std::make_shared<FileTemp>(fs::path(row.value_a));
        case RecordType::Skipped: return nullptr;
        default: throw std::invalid_argument("Received an invalid RecordType.");
    }
}

namespace {

// A record's row: its type, its two texts, and its kind for the trace.
struct JournalRow {
    RecordType type{};
    std::string a;
    std::string b;
    const char* kind = "";
};

class JournalRowEncoder : public IRecordVisitor {
public:
    JournalRow row;
    void visitRecord(const DirectoryDelete& r) override {
        row = {RecordType::DirectoryDelete, rowText(r.path), attributesText(r.attributes), "DirectoryDelete"};
    }
    void visitRecord(const DirectoryNew& r) override {
        row = {RecordType::DirectoryNew, rowText(r.path), {}, "DirectoryNew"};
    }
    void visitRecord(const FileDelete& r) override {
        row = {RecordType::FileDelete, rowText(r.path), rowText(r.tempPath), "FileDelete"};
    }
    void visitRecord(const FileTemp& r) override { row = {RecordType::FileTemp, rowText(r.path), {}, "FileTemp"}; }
    void visitRecord(const FileNew& r) override { row = {RecordType::FileNew, rowText(r.path), {}, "FileNew"}; }
    void visitRecord(const Delegation& r) override { row = {RecordType::Delegation, r.name, {}, "Delegation"}; }
};

JournalRow encodeJournalRow(const Record& record) {
    JournalRowEncoder encoder;
    record.accept(encoder);
    return std::move(encoder.row);
}

}  // namespace

void Journal::append(std::shared_ptr<const Record> record) {
    // A record after the mark would be rolled forward although its change may be unfinished.
    if (commitMarked_) throw std::logic_error("A committed journal takes no more records.");
    const JournalRow row = encodeJournalRow(*record);
    callStepHook("record");
    store_.insertRecord(static_cast<int>(row.type), row.a, row.b);
    callStepHook("recorded");
    records_.push_back(std::move(record));
    LOG(trace) << "[transactional] Journal::recordBackend(" << row.kind << ") called.";
}

void Journal::recordBatch(const RecordList& records) {
    if (commitMarked_) throw std::logic_error("A committed journal takes no more records.");
    if (records.empty()) return;
    records_.reserve(records_.size() + records.size());
    store_.beginBatch();
    try {
        for (const auto& record : records) {
            const JournalRow row = encodeJournalRow(*record);
            callStepHook("record");
            store_.insertRecord(static_cast<int>(row.type), row.a, row.b);
            callStepHook("recorded");
        }
        store_.commitBatch();
    } catch (...) {
        store_.abortBatch();
        throw;
    }
    records_.insert(records_.end(), records.begin(), records.end());
    LOG(trace) << "[transactional] Journal::recordBatch() wrote " << records.size() << " records.";
}

void Journal::recordDelegation(const Delegation& r) { append(std::make_shared<Delegation>(r)); }

void Journal::recordFileNew(const FileNew& r) { append(std::make_shared<FileNew>(r)); }

void Journal::recordFileDelete(const FileDelete& r) { append(std::make_shared<FileDelete>(r)); }

void Journal::recordDirectoryNew(const DirectoryNew& r) { append(std::make_shared<DirectoryNew>(r)); }

void Journal::recordDirectoryDelete(const DirectoryDelete& r) { append(std::make_shared<DirectoryDelete>(r)); }

void Journal::recordFileTemp(const FileTemp& r) { append(std::make_shared<FileTemp>(r)); }

void Journal::recordCommitMark() {
    if (commitMarked_) return;
    callStepHook("mark");
    store_.insertRecord(static_cast<int>(RecordType::CommitMark), {}, {});
    callStepHook("marked");
    commitMarked_ = true;
    LOG(trace) << "[transactional] Journal::recordBackend(CommitMark) called.";
}

void Journal::recordUndone(std::size_t position) {
    callStepHook("undo");
    store_.insertRecord(static_cast<int>(RecordType::Undone), std::to_string(position), {});
    undoneFrom_ = std::min(undoneFrom_, position);
}

void Journal::dispose() noexcept {
    store_.dispose();
    LOG_NOTHROW(trace, "[transactional] Journal::dispose() called.");
}

std::vector<fs::path> readableFoldersOfDamagedJournal(const fs::path& file) noexcept {
    std::vector<fs::path> paths;
    try {
        // Immutable: nothing is written to the damaged file or next to it, and no lock is needed.
        std::string uri = "file:";
        for (const char c : file.string()) {
            if (c == '%' || c == '?' || c == '#') {
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
                uri += escaped;
            } else {
                uri += c;
            }
        }
        uri += "?immutable=1";
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return paths;
        }
        // A file cut short is shorter than its header says: SQLite reads it as far as it goes only
        // when told not to insist on the header.
        sqlite3_exec(db, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT type, value_a FROM journal", -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const auto type = static_cast<RecordType>(sqlite3_column_int(stmt, 0));
                if (type != RecordType::FileNew && type != RecordType::FileDelete && type != RecordType::DirectoryNew &&
                    type != RecordType::DirectoryDelete)
                    continue;
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
                if (!text || !*text) continue;
                const fs::path path(text);
                const bool folder = type == RecordType::DirectoryNew || type == RecordType::DirectoryDelete;
                paths.push_back(folder ? path : path.parent_path());
            }
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    } catch (...) {
        // Best effort: whatever was read so far is all there is.
    }
    return paths;
}

fs::path deepestCommonFolder(const std::vector<fs::path>& folders) {
    if (folders.empty()) return {};
    fs::path common = folders.front();
    for (const fs::path& folder : folders) {
        fs::path shared;
        auto a = common.begin(), b = folder.begin();
        for (; a != common.end() && b != folder.end() && *a == *b; ++a, ++b) shared /= *a;
        common = shared;
    }
    return common == common.root_path() ? fs::path() : common;
}

}  // namespace bw::bm::transactional
