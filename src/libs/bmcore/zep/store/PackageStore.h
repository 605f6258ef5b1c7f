#pragma once
// The record of installed package instances and the user's variables, kept in zep.sqlite under
// the configured root folder and mirrored in memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // remote_meta is held by value

#include "bmcore/sqlite/Database.h"
#include "bmcore/transactional/FailureReporter.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/model/Hook.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/ManifestHooks.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/model/PatternDstSrcEntry.h"
#include "bmcore/zep/model/VariableResolver.h"
#include "bmcore/zep/model/VariableSource.h"
#include "bmcore/zep/store/ApplicationHost.h"
#include "bmcore/zep/store/AsyncId.h"
#include "bmcore/zep/store/CachedObject.h"
#include "bmcore/zep/store/Callbacks.h"
#include "bmcore/zep/store/Discovery.h"
#include "bmcore/zep/store/Operation.h"
#include "bmcore/zep/store/PackageStatus.h"
#include "bmcore/zep/store/PlatformInfo.h"
#include "bmcore/zep/store/Requests.h"
#include "bmcore/zep/store/StoreHooks.h"

namespace bw::bm {
class Configuration;
}

namespace bw::bm::zep {

// The journal actor that finishes the row changes the store made inside a transaction.
inline constexpr const char* storeRowActorName = "zep_store";

struct InstalledPackageInstance {
    std::int64_t id = 0;  // 0: not stored yet
    std::string package_id;
    std::string package_revision_id;
    Requirements requirements;
    InstallationEnvironment environment;
    Manifest manifest;
    InstallOptions install_options{true, true, false};
    std::optional<nlohmann::json> remote_meta;
    DeploymentModificationOptions deployment_options{DeploymentMode::auto_, false, false};
    // Set on a removal's result only, never stored: the files it kept since they are not the
    // plug-in's (the person's, or changed since), for the page to name.
    std::vector<std::filesystem::path> left_files;

    using DeploymentActionState = zep::DeploymentActionState;
};

struct UserVariable {
    std::string name;
    std::string value;
    Constraints constraints;
};

class PackageStore;

// What lay at one path of a plug-in before a change touched it, as the change found it: a link as
// a link (`hash` of its target's text), never what it points to.
struct PriorEntry {
    // `unreachable`: the path leaves its folder or passes a link on the way there. `unknown`: the
    // record of it cannot be read, or what lay there could not be looked at or read, so whatever
    // lies there now may be the person's.
    enum class Kind { none, file, link, folder, other, unreachable, unknown };
    Kind kind = Kind::none;
    std::uint64_t size = 0;
    std::string hash;        // SHA-256 of a file's bytes or of a link's target
    std::uint32_t mode = 0;  // permission bits

    friend bool operator==(const PriorEntry&, const PriorEntry&) = default;
};
// Every path of the new revision, to what lay there.
using PriorRecord = std::map<std::filesystem::path, PriorEntry>;

// A change of one plug-in instance, recorded before it touches the first file and kept until both
// its files and its row are settled: what decides the outcome at the next start when the journals
// cannot.
struct ChangeIntent {
    std::uint64_t transaction_id = 0;
    std::int64_t instance_id = 0;                    // an install's id is reserved before its row is written
    std::string package_id;                          // the catalogue's name
    std::string display_name;                        // the name the person knows it by; empty when unknown
    std::vector<std::filesystem::path> folders;      // where its files go, see instanceFolders
    std::optional<InstalledPackageInstance> before;  // none for an install
    std::optional<InstalledPackageInstance> after;   // none for a removal
    // Why its records cannot be read (a half that cannot be read is absent); empty when they can.
    std::string unreadable;
    // A half was recorded but cannot be read: absent here, though the change had it.
    bool half_lost = false;
    // Of an install or update: what lay at the new revision's paths before it. Absent for intents
    // of older versions, which did not record it.
    std::optional<PriorRecord> prior;
    // How far the change got, written before each begins: its files (with the intent), or its
    // commit (with its row, before the commit mark). Intents of older versions read as files.
    enum class Phase { files, commit };
    Phase phase = Phase::files;
};

// A plug-in instance whose folder an interrupted change left neither before nor after it. It stays
// marked until a mending change has verified the folder.
struct DamagedPlugin {
    std::int64_t instance_id = 0;
    std::string package_id;    // the catalogue's name; for marks of older versions, what they recorded
    std::string display_name;  // empty when unknown
    std::vector<std::filesystem::path> folders;
    // The two revisions the change was between, as recorded; marks of older versions have neither.
    std::optional<InstalledPackageInstance> before;
    std::optional<InstalledPackageInstance> after;
    std::string reason;
    // What lay at the paths of the changes it records before them: never deleted as the plug-in's.
    std::optional<PriorRecord> prior;
    // No change was interrupted: only its row in the package database cannot be read.
    bool record_only = false;

    // The display name, or the package id when there is none.
    const std::string& name() const noexcept { return display_name.empty() ? package_id : display_name; }
};

// The folders holding the files of the given records: each file's folder, without those lying
// inside another one of the set. A pattern that does not resolve is left out.
std::vector<std::filesystem::path> instanceFolders(std::initializer_list<const InstalledPackageInstance*> records);
// The name a record's catalogue entry gives the package ("name" of its remote meta); empty when none.
std::string displayNameOf(const InstalledPackageInstance& instance);
// A text as a record or a mark keeps it: valid UTF-8, each byte that is not shown as \xHH and a
// NUL as \x00, so that no reader refuses it or cuts it there.
std::string recordText(std::string_view text);

// Pattern to the local path of a file already present.
using KnownFiles = std::map<PatternSingular, std::filesystem::path, PatternLess>;
// The files of a revision, as its manifest lists them.
using TargetFiles = std::map<PatternSingular, Manifest::FileEntry, PatternLess>;
// The target files a manifest repeats with the same size and hash: their total size and their
// patterns in target order.
struct FileMatch {
    std::uint64_t size = 0;
    std::vector<PatternSingular> patterns;
};
// Pattern text as given to the path it names.
using ResolvedPaths = std::map<std::string, std::filesystem::path>;

// A revision as the package service describes it.
struct RemoteRevision {
    std::string id;
    Manifest manifest;
    RevisionFormat revision_format = RevisionFormat::archive;
    std::string timestamp;  // empty when the reply has none
};

// A revision looked at without an installed instance: where each of its files goes (Preview), or
// went (Fetch).
struct DetachedPackageInstance {
    std::string resource_package_id;
    std::string resource_package_revision_id;
    Manifest manifest;
    std::map<PatternSingular, std::filesystem::path, PatternLess> paths;
};

class RevisionContentAdaptor;

// Make's and Push's result: the instance the new revision's local files became (0), or the
// revision on the package service only (1).
using CreateResult = std::variant<InstalledPackageInstance, RemotePackageInstance>;
// The environment a Make's sources are read in; `complete` is false when a variable no source
// pattern uses did not resolve.
struct CreationEnvironment {
    InstallationEnvironment environment;
    bool complete = true;
};
// What relocation after a create reads: the strategy and preference, and what installing needs.
using RelocationOptions = std::tuple<CreateOptions, InstallOptions, DeploymentModificationOptions>;
// Writes the row of files that a create relocated, inside the relocation's transaction (null when
// nothing had to move), so that the transaction's rollback, also after a crash, takes it back.
using RecordRelocated = std::function<void(const InstallationEnvironment&, transactional::Transaction*)>;
// Discovered destination to the file found for it.
using DiscoveredFiles = std::map<PatternSingular, PatternDstSrcEntry, PatternLess>;

// Plain variable values as an environment's entries, none rewritten; the texts are moved out.
std::map<std::string, InstallationEnvironment::Variable> makeEnvironmentVariables(
    std::map<std::string, std::string>&& values);

// Registers a running operation for its whole life and serialises the operations that change
// installed instances: while one guard lives, a second one waits.
class OperationGuard {
public:
    OperationGuard(PackageStore& store, std::shared_ptr<EventSource> source);
    ~OperationGuard();
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;

private:
    PackageStore& store_;
    std::unique_lock<std::shared_mutex> lock_;
    std::shared_ptr<EventSource> source_;
};

// "Error creating ZEP tables." for a zep.sqlite that is not a database the store can read (empty,
// cut short, not SQLite); SQLite's reason is its nested exception.
class DamagedPackageDatabase : public std::runtime_error {
public:
    explicit DamagedPackageDatabase(std::filesystem::path path);
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The configuration flag that lets the store set a damaged zep.sqlite aside and start empty.
inline constexpr const char* kSetAsideDamagedDatabaseKey = "zep.set-aside-damaged-database";

// Renames `database` to "<name>.damaged-<UTC time>" beside it (with "-1", "-2", ... when that name is
// taken; nothing is overwritten), together with SQLite's side files of it, so that they cannot be
// applied to a new file. Returns the new path of the database file.
std::filesystem::path setAsideDamagedDatabase(const std::filesystem::path& database);

class PackageStore {
public:
    // Empties the temporary folder, prepares the root folder and opens (creating or upgrading)
    // zep.sqlite. Throws when any of it fails; "Error creating ZEP tables." wraps schema failures,
    // as DamagedPackageDatabase when the file is damaged. With kSetAsideDamagedDatabaseKey set, a
    // damaged file is set aside instead and the store starts with a new one.
    PackageStore(const Configuration& configuration, ApplicationHost&& host);
    PackageStore(const PackageStore&) = delete;
    PackageStore& operator=(const PackageStore&) = delete;
    ~PackageStore();

    // Filled while the host is set up, before any operation runs; read without a lock afterwards.
    HookList<OnBeforeInstall::Args> installBeforeHooks;
    HookList<OnAfterInstall::Args> installAfterHooks;
    HookList<OnBeforeCreate::Args> createBeforeHooks;
    HookList<OnAfterCreate::Args> createAfterHooks;
    HookList<OnBeforeRemove::Args> removeBeforeHooks;
    HookList<OnAfterRemove::Args> removeAfterHooks;

    // Run the store's hooks of one point that the package's hook lists select; a hook's exception
    // stops the run and reaches the caller.
    void invokeCreateBeforeHooks(const ManifestHookLists& packageHooks, const OnBeforeCreate::Args& args) const;
    void invokeCreateAfterHooks(const ManifestHookLists& packageHooks, const OnAfterCreate::Args& args) const;
    void invokeInstallBeforeHooks(const ManifestHookLists& packageHooks, const OnBeforeInstall::Args& args) const;
    void invokeInstallAfterHooks(const ManifestHookLists& packageHooks, const OnAfterInstall::Args& args) const;
    void invokeRemoveBeforeHooks(const ManifestHookLists& packageHooks, const OnBeforeRemove::Args& args) const;
    void invokeRemoveAfterHooks(const ManifestHookLists& packageHooks, const OnAfterRemove::Args& args) const;

    // Loads the user variables, then the installed instances.
    void initialise();

    InstalledPackageInstance store(InstalledPackageInstance instance);
    InstalledPackageInstance update(InstalledPackageInstance instance);
    InstalledPackageInstance erase(InstalledPackageInstance instance);
    // The same changes as part of a journal transaction: the transaction first delegates the store
    // row actor, then the change and its undo are written in one SQLite transaction keyed by the
    // journal transaction's id. Its rollback (also after a crash) puts the row back; its commit
    // keeps it.
    InstalledPackageInstance store(InstalledPackageInstance instance, transactional::Transaction& transaction);
    InstalledPackageInstance update(InstalledPackageInstance instance, transactional::Transaction& transaction);
    InstalledPackageInstance erase(InstalledPackageInstance instance, transactional::Transaction& transaction);
    // The same by transaction id, for a transaction that has already delegated the row actor.
    InstalledPackageInstance store(InstalledPackageInstance instance, std::uint64_t transactionId);
    InstalledPackageInstance update(InstalledPackageInstance instance, std::uint64_t transactionId);
    InstalledPackageInstance erase(InstalledPackageInstance instance, std::uint64_t transactionId);
    // The host's transaction starter that also delegates the row actor, reporting each started
    // transaction's id to `started`: for the adaptors, which own the operation's transaction.
    ApplicationHost::StartTransaction rowTransactionStarter(std::function<void(std::uint64_t)> started) const;
    // Undoes (or with `undo` false keeps) the row changes of a journal transaction, in the file and
    // in the map; the second form works on a database file while no store has it open. Keeping
    // them clears the damage mark of each plug-in folder they changed, unless `forgetOnly` (undo
    // rows an earlier run left under a reused id, which mend nothing).
    void finishRowChanges(std::uint64_t transactionId, bool undo, bool forgetOnly = false);
    static void finishRowChangesInFile(const std::filesystem::path& databasePath, std::uint64_t transactionId,
                                       bool undo, bool forgetOnly = false);
    // For a transaction whose files neither journal can finish: puts its rows back as they were
    // before it, so that no row claims what the disk does not hold, and marks each plug-in folder
    // it changed as damaged until a later change of that plug-in is kept. Returns those marked.
    std::vector<DamagedPlugin> markRowChangesDamaged(std::uint64_t transactionId, const std::string& reason);
    static std::vector<DamagedPlugin> markRowChangesDamagedInFile(const std::filesystem::path& databasePath,
                                                                  std::uint64_t transactionId,
                                                                  const std::string& reason);
    // Marks (or, with `undecided` false, unmarks) the row changes of a transaction whose deployment
    // a recovery is about to finish without knowing which way: while marked they are kept, and
    // undoing them is refused, so that a recovery cut short never undoes rows that went forward.
    void setRowChangesUndecided(std::uint64_t transactionId, bool undecided);
    static void setRowChangesUndecidedInFile(const std::filesystem::path& databasePath, std::uint64_t transactionId,
                                             bool undecided);
    bool rowChangesUndecided(std::uint64_t transactionId);
    static bool rowChangesUndecidedInFile(const std::filesystem::path& databasePath, std::uint64_t transactionId);
    // The store's own tables that an earlier open found gone from a file that had them, noted until
    // forgotten (after the plug-ins were checked again); and the rows that can be read whole.
    static std::vector<std::string> lostTablesInFile(const std::filesystem::path& databasePath);
    static void forgetLostTablesInFile(const std::filesystem::path& databasePath,
                                       const std::vector<std::string>& names);
    static std::map<std::int64_t, InstalledPackageInstance> rowsInFile(const std::filesystem::path& databasePath);
    // The plug-in instances marked damaged, by instance id.
    std::vector<DamagedPlugin> damagedPlugins();
    static std::vector<DamagedPlugin> damagedPluginsInFile(const std::filesystem::path& databasePath);
    // Clears the damage mark of an instance; only for a change that has verified its folder.
    void clearDamageMark(std::int64_t instanceId);
    static void clearDamageMarkInFile(const std::filesystem::path& databasePath, std::int64_t instanceId);

    // The id the next new row will take; ids named by an intent or a damage mark are never handed
    // out again. An install reserves it for its intent, then passes it to store().
    std::int64_t reserveInstanceId();
    // Writes the intent of a change in a committed SQLite transaction of its own, before the change
    // touches its first file. Fills in the folders and the display name from the records when
    // they are empty. Throws when it cannot be written: the change must not start.
    ChangeIntent recordIntent(ChangeIntent intent);
    // Forgets an intent once its outcome is settled in both the files and the row.
    void forgetIntent(std::uint64_t transactionId);
    static void forgetIntentInFile(const std::filesystem::path& databasePath, std::uint64_t transactionId);
    // Every intent still recorded, oldest first.
    std::vector<ChangeIntent> intents();
    static std::vector<ChangeIntent> intentsInFile(const std::filesystem::path& databasePath);
    // Settles an intent: its instance's row becomes the side given (before: as it was, or none for
    // an install; after: as the change made it, or none for a removal), and the intent goes, in
    // one SQLite transaction. The row changes still pending under its transaction are forgotten.
    enum class IntentSide { before, after };
    void settleIntent(const ChangeIntent& intent, IntentSide side);
    static void settleIntentInFile(const std::filesystem::path& databasePath, const ChangeIntent& intent,
                                   IntentSide side);
    // For a transaction whose files its journal took one way: keeps (after) or undoes (before) its
    // row changes and settles its intents that way, in one SQLite transaction. Intents whose records
    // cannot be read are left for settleInterruptedChange.
    void finishRowChangesSettled(std::uint64_t transactionId, IntentSide side);
    static void finishRowChangesSettledInFile(const std::filesystem::path& databasePath, std::uint64_t transactionId,
                                              IntentSide side);
    // Marks the intent's instance damaged with both recorded revisions; its row is left as the
    // "before" side (or as the "after" side for an install that has none, and for a change whose
    // commit had begun and that has one), and the intent goes, in one SQLite transaction. Returns
    // the mark.
    DamagedPlugin markDamaged(const ChangeIntent& intent, const std::string& reason);
    static DamagedPlugin markDamagedInFile(const std::filesystem::path& databasePath, const ChangeIntent& intent,
                                           const std::string& reason);
    // The transactions whose row changes are neither kept nor undone yet.
    static std::vector<std::uint64_t> transactionsWithPendingRowsInFile(const std::filesystem::path& databasePath);
    // The plug-ins (name and folder; no reason) whose rows a transaction changed and has neither
    // kept nor undone yet. Writes nothing.
    static std::vector<DamagedPlugin> pluginsChangedByInFile(const std::filesystem::path& databasePath,
                                                             std::uint64_t transactionId);
    // A change whose intent was settled by its folders while its journals were out of sight: a
    // journal of that transaction found later is older than what came since, and is never run.
    // Kept for good: a journal of it may show at any later start, and its id stays taken.
    void recordSupersededChange(std::uint64_t transactionId, std::int64_t instanceId,
                                const std::filesystem::path& journal);
    static void recordSupersededChangeInFile(const std::filesystem::path& databasePath, std::uint64_t transactionId,
                                             std::int64_t instanceId, const std::filesystem::path& journal);
    struct SupersededChange {
        std::uint64_t transaction_id = 0;
        std::int64_t instance_id = 0;
        std::filesystem::path journal;  // where its journal was when it was settled
    };
    static std::vector<SupersededChange> supersededChangesInFile(const std::filesystem::path& databasePath);
    // Each row's writer: the transaction that wrote it, where one is recorded (not by older versions).
    static std::map<std::int64_t, std::uint64_t> rowWritersInFile(const std::filesystem::path& databasePath);
    // The instances whose row changes, or intents, transaction `transactionId` still keeps.
    static std::set<std::int64_t> instancesOfTransactionInFile(const std::filesystem::path& databasePath,
                                                               std::uint64_t transactionId);
    // The highest transaction id the file knows (rows' writers, row undo, intents, superseded
    // changes); 0 when none. Every new transaction's id must be above it.
    static std::uint64_t highestTransactionIdInFile(const std::filesystem::path& databasePath);
    // Replaces the variables (only those of `scope` when given); false when saving failed.
    bool setUserVariables(std::vector<UserVariable> variables, const std::optional<Requirements>& scope);

    std::map<std::int64_t, InstalledPackageInstance> list() const;
    std::vector<UserVariable> getUserVariables() const;
    // The guarded operations running now, in start order. Never waits for an operation, so it may
    // be called from inside one (a hook, a callback, a listener).
    std::vector<EventSource> currentOperations() const;

    // Registration must not happen from inside a callback: it waits for the invocations to end.
    void registerDeploymentCallback(DeploymentCallback callback);
    void registerPreAccessCallback(PreAccessCallback callback);
    // A callback's std::exception is logged and thrown again as std::runtime_error; later
    // callbacks do not run. Empty callbacks are skipped.
    void invokeDeploymentCallbacks(const InstalledPackageInstance& instance, DeploymentActionState state,
                                   const Emitter& emitter) const;
    void invokePreAccessCallbacks(std::set<std::filesystem::path> paths, const Emitter& emitter) const;

    // Queues one operation: makes its async id and event source from the request, and hands the
    // host's worker a unit that runs body(store, emitter, request) once. Returns at once; the
    // body's value or exception arrives through the handle's future. Only an empty queue callable
    // of the host throws here, and then nothing is queued.
    template <class Request, class Body>
    auto queueOperation(Request&& request, Listener&& listener, Body body)
        -> AsyncHandle<std::invoke_result_t<Body&, PackageStore&, const Emitter&, std::remove_cvref_t<Request>&&>> {
        static_assert(!std::is_lvalue_reference_v<Request>, "the operation owns its request");
        auto source =
            std::make_shared<EventSource>(makeAsyncId(asyncIdChecksum(request)), std::string(Request::trigger));
        describeSource(*source, request);
        auto future = host_.pushTask([this, emitter = Emitter(source, listener), request = std::move(request),
                                      body = std::move(body)]() mutable {
            // Closed before the result (or the failure) is handed over, whatever holds a copy.
            struct CloseEvents {
                const Emitter& emitter;
                ~CloseEvents() { emitter.close(); }
            } closeEvents{emitter};
            // A transaction of the operation that cannot be finished keeps its journal, and its
            // coordinator runs it again first thing. A failed operation's error then says so and
            // what to do, instead of a report that would hold the program while the page still
            // waits; an operation that succeeded keeps its result.
            transactional::UnfinishedTransactions unfinished;
            try {
                return std::invoke(body, *this, std::as_const(emitter), std::move(request));
            } catch (...) {
                if (unfinished.failures().empty()) throw;
                std::throw_with_nested(std::runtime_error(transactional::unfinishedChangeText(unfinished.failures())));
            }
        });
        return {source->async_id, std::move(future)};
    }

    // The package operations. Each call queues its task body on the host's worker and returns at
    // once; the request is checked only when the body runs. Defined with the operations
    // (bm_zep_operations), which a caller links.
    AsyncHandle<DetachedPackageInstance> operator()(Fetch&& request, Listener&& listener);
    AsyncHandle<DetachedPackageInstance> operator()(Preview&& request, Listener&& listener);
    AsyncHandle<InstalledPackageInstance> operator()(Install&& request, Listener&& listener);
    AsyncHandle<InstalledPackageInstance> operator()(Pull&& request, Listener&& listener);
    AsyncHandle<InstalledPackageInstance> operator()(Remove&& request, Listener&& listener);
    AsyncHandle<CreateResult> operator()(Make&& request, Listener&& listener);
    AsyncHandle<CreateResult> operator()(Push&& request, Listener&& listener);
    // How the instance's files on disk differ from its manifest; queued without a listener.
    boost::future<PackageStatus> check(std::int64_t instanceId, OSCompatibilityFlags compatibility);

    // The task bodies, run on the worker.
    static DetachedPackageInstance executeFetch(PackageStore& store, const Emitter& emitter, Fetch&& request);
    static DetachedPackageInstance executePreview(PackageStore& store, const Emitter& emitter, Preview&& request);
    static InstalledPackageInstance executeInstall(PackageStore& store, const Emitter& emitter, Install&& request);
    static InstalledPackageInstance executePull(PackageStore& store, const Emitter& emitter, Pull&& request);
    static InstalledPackageInstance executeRemove(PackageStore& store, const Emitter& emitter, Remove&& request);
    static CreateResult executeMake(PackageStore& store, const Emitter& emitter, Make&& request);
    static CreateResult executePush(PackageStore& store, const Emitter& emitter, Push&& request);
    static PackageStatus executeCheck(PackageStore& store, std::int64_t instanceId, OSCompatibilityFlags compatibility);

    // The systems on which the last element of `path` is a valid file name: 0, osx alone, or both.
    static OSCompatibilityFlags fileNameCompatibility(const std::filesystem::path& path);
    // windows for a "platform.windows..." constraint, osx for "platform.osx..."; both when neither.
    static OSCompatibilityFlags compatibilityFromConstraints(const Constraints& constraints);

    // The platform variables, at most 60 seconds old (older ones when refreshing fails and
    // `allowStale` is set).
    std::shared_ptr<const PlatformVariables> currentPlatformVariables(bool allowStale = false) const;
    // The instance's requirements with the current platform variables written into `base`.
    Requirements currentRequirements(const InstalledPackageInstance& instance) const;

    // Fixed folders, "host_locale", the host application's folders, the user variables the
    // requirements satisfy, then `variables` and `extra` by name; a later entry of a name wins.
    VariableResolver getPathPatterns(const Requirements& requirements, const VariableSources& variables,
                                     const std::optional<VariableSources>& extra = std::nullopt) const;

    // The files that `patterns` denote in `environment`. Files of other installed instances are
    // counted per owner and left out unless `options.skipOwnerLookup`; names invalid on a requested
    // system are left out silently; a taken destination gets a numbered name.
    FileDiscoveryResult discoverFiles(const PatternMap& patterns, const InstallationEnvironment& environment,
                                      const DiscoveryOptions& options, BeforeAccess beforeAccess = {}) const;
    // The file paths of every installed instance but `options.instanceId`; none with skipOwnerLookup.
    static ForeignFiles collectForeignFiles(const DiscoveryOptions& options, const PackageStore& store);
    // The per-file step of discovery (taking what it keeps: it runs once per file found).
    static void recordDiscoveredFile(DiscoveryState& state, PatternSingular destination, std::filesystem::path source,
                                     EnumFlags<DiscoveryFlags> flags);

    static FileMatch collectMatchingFiles(const Manifest& manifest, const TargetFiles& targetFiles);
    // The files of the installed instance of this package revision whose files on disk match the
    // target best (equal sizes: the lower id), mapped to where they lie. Writes nothing.
    // Defined with the operations (bm_zep_operations): it hashes files through a deployment.
    KnownFiles findKnownFiles(const std::string& packageId, const std::string& packageRevisionId,
                              const TargetFiles& targetFiles) const;
    // The folders removing the instance touches: each file's folder (the path itself when it is no
    // regular file). A pattern that fails to resolve is logged and skipped.
    static std::set<std::filesystem::path> pathsFromInstalledInstance(const InstalledPackageInstance& instance);
    // Pattern texts resolved with the platform variables, `requirements` and `variables`.
    ResolvedPaths resolvePaths(const std::map<std::string, std::string>& requirements, const VariableSources& variables,
                               const std::vector<std::string>& patterns) const;
    // Pattern texts resolved in an installed instance's environment; PackageException "Install
    // instance doesnt exist." for an unknown id.
    ResolvedPaths resolveInstancePaths(std::int64_t instanceId, const std::vector<std::string>& patterns) const;
    // A copy of the installed instance; PackageException "Install instance doesnt exist." otherwise.
    InstalledPackageInstance installedInstance(std::int64_t instanceId) const;
    // Whether the requirements the database holds for row `instanceId` can be read (false for a row
    // that is not there).
    bool recordedRequirementsReadable(std::int64_t instanceId);
    // Whether the database's row `instanceId` tells where its files lie: its environment and its
    // list of files can be read (false for a row that is not there).
    bool recordedFilesReadable(std::int64_t instanceId);
    // The row with its files placed where they lie: as its record says where that can be read, else
    // the revision's list of files (from the package service) placed under the host its record names
    // or, where that cannot be read either, under `pageHost` (the host the page shows its card with:
    // "host.id" and "host.instance_id" only). PackageException saying why when they cannot be found.
    InstalledPackageInstance instanceWithFiles(const InstalledPackageInstance& instance,
                                               const std::map<std::string, std::string>& pageHost);
    // The requirements of the instance, its host taken from `pageHost` where its record's cannot be
    // read; PackageException when neither names one.
    Requirements requirementsWithHost(InstalledPackageInstance& instance,
                                      const std::map<std::string, std::string>& pageHost);

    // The package service's description of a revision (the latest that fits without `revisionId`).
    // Every failure is logged and thrown as PackageException with the cause nested.
    RemoteRevision getRemoteRevision(const std::string& packageId, const Requirements& requirements,
                                     const std::optional<std::string>& revisionId) const;
    // The adaptor of a revision format, reporting through `emitter`; std::logic_error "Cannot
    // create adaptor - unknown revision format." for another value.
    std::unique_ptr<RevisionContentAdaptor> makeRevisionContentAdaptor(
        RevisionFormat format, const Emitter& emitter, ApplicationHost::StartTransaction start = {}) const;
    // `serverorigin.zep`, read at each call.
    std::string serverOrigin() const;
    // The request's variables resolved for `requirements`. A variable that a source pattern of
    // `paths` uses and that did not resolve: std::runtime_error naming it (the first by name).
    CreationEnvironment makeCreationEnvironment(const Requirements& requirements, const VariableSources& variables,
                                                const PatternMap& paths) const;
    // After an upload: moves or copies the created files to where an installation of the new
    // revision puts them, in one journal transaction. The environment they now belong to, or none
    // when nothing was to be relocated or the relocation failed (logged, rolled back). `record`
    // runs once the files are in place and before the commit; its exception rolls the relocation
    // back and is thrown, as are the environment builder's errors.
    std::optional<InstallationEnvironment> tryRelocateAfterCreate(const InstallationEnvironment& environment,
                                                                  RelocationOptions options,
                                                                  const DiscoveredFiles& files,
                                                                  const Manifest& manifest, const Emitter& emitter,
                                                                  std::int64_t instanceId,
                                                                  const RecordRelocated& record = {}) const;

    const ApplicationHost& host() const noexcept { return host_; }
    const Configuration& configuration() const noexcept { return configuration_; }

private:
    // Reads the rows again into the map after their change in the file; the caller holds both locks.
    void reloadRows(const std::set<std::int64_t>& changed);
    friend class OperationGuard;
    friend class EnvironmentBuilderImpl;
    void openDatabase(const std::filesystem::path& databasePath);
    void createTables();

    ApplicationHost host_;
    std::vector<UserVariable> userVariables_;
    mutable std::shared_mutex userVariablesMutex_;
    // Every use of the connection holds this: the two kinds of writers hold different data locks.
    std::mutex databaseMutex_;
    sqlite::Database database_;
    std::map<std::int64_t, InstalledPackageInstance> installed_;
    // Why each row of installed_ that could not be read whole could not; under installedMutex_.
    std::map<std::int64_t, std::string> unreadableRows_;
    mutable std::shared_mutex installedMutex_;
    // Held by a guard for its operation's whole run.
    std::shared_mutex operationsMutex_;
    // The list has a lock of its own, held only to change or copy it, so a reader never waits for
    // a running operation.
    std::vector<std::shared_ptr<EventSource>> runningOperations_;
    mutable std::mutex runningOperationsMutex_;
    std::vector<DeploymentCallback> deploymentCallbacks_;
    std::vector<PreAccessCallback> preAccessCallbacks_;
    mutable std::shared_mutex callbacksMutex_;
    const Configuration& configuration_;
    mutable CachedObject<PlatformVariables> platformVariables_{&zep::platformVariables, 60.0};
};

}  // namespace bw::bm::zep
