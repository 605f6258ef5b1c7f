/*
 * Collects the file and folder changes of a deployment, a removal or a relocation as steps, queued
 * per destination path in `steps`, and merges each queue into its net effect. A builder checks its
 * patterns first, resolves them to paths, queues the steps, and calls the pre-access callback
 * last. Beside the steps it notes in `folders` where its paths start; keepPriorFiles uses these to
 * reach a file again. addRecordedRemovals and keepPriorFiles depend on what earlier builders
 * queued. checkConflicts belongs after the builders, since a step added later would stay unmerged.
 */
#include "bmcore/zep/deploy/DeploymentPlan.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/deploy/FolderCheck.h"
#include "common/QuotedPath.h"

namespace bw::bm::zep {

namespace {

namespace fs = std::filesystem;

using PlanStep = DeploymentPlan::Step;

fs::path planParentOf(const fs::path& p) { return p.parent_path(); }

// Exists for the missing-parent walk: anything but "not found" (and a status error) counts.
bool planFolderExists(const fs::path& p) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(p, ec);
    // A path whose status cannot be read is treated like a missing one, so its creation is
    // planned. The status is that of the path itself: a link counts as existing even when its
    // target is gone.
    if (ec) return false;
    return status.type() != fs::file_type::not_found;
}

// True when `path` or an element below `root` on the way to it is a symbolic link: a link is not
// what the record put there, and what lies beyond it is not where the record put it.
bool planReachedThroughLink(const fs::path& root, const fs::path& path) {
    const fs::path relative = path.lexically_relative(root);
    // A path outside `root` has no elements below it to test, so the answer is false, not a
    // refusal.
    if (relative.empty() || *relative.begin() == "..") return false;
    fs::path at = root;
    // Tests each prefix in turn, but not `root` itself: for root /r and path /r/a/b it looks at
    // /r/a, then at /r/a/b. Testing the full path alone would miss a link at /r/a, since the
    // system follows it silently.
    for (auto element = relative.begin(); element != relative.end(); ++element) {
        at /= *element;
        std::error_code ec;
        if (fs::symlink_status(at, ec).type() == fs::file_type::symlink) return true;
    }
    return false;
}

PlanStep makePlanStep(fs::path path, DeploymentPlan::Operation operation, std::int32_t order = 0) {
    PlanStep step;
    step.path = std::move(path);
    step.operation = std::move(operation);
    step.order = order;
    return step;
}

// A pattern that names a destination must start at a variable: a plain text would be a path of
// its own choosing, outside anything the environment decides.
void requireVariableRoot(const PatternSingular& pattern, const char* what) {
    const auto& tokens = pattern.tokens();
    // An empty pattern has no tokens and is refused as well. addRecordedRemovals relies on this
    // when it takes the first token of a pattern without a test.
    if (tokens.empty() || tokens.front().type != Varparse::TokenType::Variable) {
        throw std::invalid_argument(std::string(what) + " does not begin with a variable: " + pattern.text());
    }
}

// Refuses manifest keys (and the file_patterns replacements they resolve through) that do not
// begin with a variable reference, before any step is added.
void requirePlanPatterns(const InstallationEnvironment& environment, const Manifest& manifest) {
    auto check = [&](const PatternSingular& pattern) {
        requireVariableRoot(pattern, "Manifest path");
        const auto replaced = environment.file_patterns.find(pattern);
        if (replaced != environment.file_patterns.end()) requireVariableRoot(replaced->second, "File pattern");
    };
    for (const auto& [pattern, permissions] : manifest.directories) check(pattern);
    for (const auto& [pattern, entry] : manifest.files) check(pattern);
}

bool addsOrModifies(const PlanStep& step) { return step.action() != DeploymentPlan::Action::Remove; }

// The folders the manifest's patterns start at.
void notePlanFolders(std::set<fs::path>& folders, const InstallationEnvironment& environment,
                     const Manifest& manifest) {
    for (const auto& [pattern, permissions] : manifest.directories)
        folders.insert(revisionFolderOf(environment, pattern));
    for (const auto& [pattern, entry] : manifest.files) folders.insert(revisionFolderOf(environment, pattern));
}

}  // namespace

// Depends on the order of the alternatives in Operation: 0 to 2 are the file kinds, 3 to 5 the
// folder kinds. action() and compactQueue use the same numbers, so reordering the variant would
// change their meaning without a compile error.
bool DeploymentPlan::Step::isFile() const noexcept { return operation.index() <= 2; }

DeploymentPlan::Action DeploymentPlan::Step::action() const noexcept {
    switch (operation.index()) {
        case 0:
        case 3: return Action::Add;
        case 1:
        case 4: return Action::Modify;
        // Indexes 2 and 5, RemoveFile and RemoveDirectory.
        default: return Action::Remove;
    }
}

const DeploymentPlan::FileSource& DeploymentPlan::Step::source() const {
    if (const auto* add = std::get_if<AddFile>(&operation)) return add->source;
    if (const auto* modify = std::get_if<ModifyFile>(&operation)) return modify->source;
    throw std::logic_error("File args doesnt include source.");
}

DeploymentPlan::FileSource& DeploymentPlan::Step::source() {
    // as_const selects the const overload; without it this method would call itself. Casting the
    // const away is allowed because the step itself is not const here.
    return const_cast<FileSource&>(std::as_const(*this).source());
}

const FilePermissions& DeploymentPlan::Step::permissions() const {
    return std::visit(
        [](const auto& op) -> const FilePermissions& {
            using T = std::decay_t<decltype(op)>;
            // Has to be decided at compile time, since RemoveDirectory has no `permissions` member
            // to return. RemoveFile has one but is refused too: it describes the file expected on
            // disk, not permissions to set.
            if constexpr (std::is_same_v<T, RemoveFile> || std::is_same_v<T, RemoveDirectory>) {
                throw std::logic_error("File args doesnt include permissions.");
            } else {
                return op.permissions;
            }
        },
        operation);
}

FilePermissions& DeploymentPlan::Step::permissions() {
    return const_cast<FilePermissions&>(std::as_const(*this).permissions());
}

const std::string& DeploymentPlan::Step::hash() const noexcept {
    // Gives the returned reference something that outlives the call. A RemoveFile also ends here:
    // its hash is that of the old file, not of new bytes, and has to be read from the operation
    // itself.
    static const std::string none;
    if (const auto* add = std::get_if<AddFile>(&operation)) return add->hash;
    if (const auto* modify = std::get_if<ModifyFile>(&operation)) return modify->hash;
    return none;
}

DeploymentPlan::DeploymentPlan(PreAccessCallback callback) : preAccessCallback(std::move(callback)) {}

// Queue order is the order of the calls, and compactQueue reads it as the order in which the
// changes happen. Paths are compared by their elements, not by what they lead to, so a/./b and a/b
// get separate queues.
void DeploymentPlan::addStep(const Step& step) { steps[step.path].push_back(step); }

// Climbs from `folder` towards the root and queues an AddDirectory for each missing level,
// stopping at the first one that exists or was visited. With /a on disk and folder /a/b/c, it
// queues /a/b/c, then /a/b. The child is queued first, but the map sorts a parent before its
// children.
void DeploymentPlan::addMissingParents(const fs::path& folder, std::set<fs::path>& visited) {
    if (visited.count(folder) != 0) return;
    const fs::path parent = planParentOf(folder);
    // The parent of a root is the root itself, and a relative path of one element has an empty
    // parent. Both end the climb without a step.
    if (parent.empty() || parent == folder) return;
    if (planFolderExists(folder)) return;
    addStep(makePlanStep(folder, AddDirectory{}));
    addMissingParents(parent, visited);
    visited.insert(folder);
}

void DeploymentPlan::addManifestFolders(const InstallationEnvironment& environment, const Manifest& manifest,
                                        std::set<fs::path>& visited, std::set<fs::path>& access) {
    for (const auto& [pattern, permissions] : manifest.directories) {
        const fs::path d = environment.resolvePath(pattern);
        addMissingParents(planParentOf(d), visited);
        access.insert(d);
        // Queued even when the folder exists, unlike its parents, so that the manifest's
        // permissions are part of the plan.
        addStep(makePlanStep(d, AddDirectory{permissions}));
    }
}

void DeploymentPlan::callPreAccess(const std::set<fs::path>& access) const {
    if (preAccessCallback && !access.empty()) preAccessCallback(access);
}

void DeploymentPlan::addArchive(const InstallationEnvironment& environment, const Manifest& manifest,
                                const fs::path& archive) {
    requirePlanPatterns(environment, manifest);
    notePlanFolders(folders, environment, manifest);
    // One object for the whole call: execution groups the steps by its identity, so a separate one
    // per file would split the batch.
    auto source = std::make_shared<ArchiveSource>(archive);
    std::set<fs::path> visited;
    std::set<fs::path> access;
    addManifestFolders(environment, manifest, visited, access);
    for (const auto& [pattern, entry] : manifest.files) {
        const fs::path f = environment.resolvePath(pattern);
        addMissingParents(planParentOf(f), visited);
        access.insert(planParentOf(f));
        PlanStep step = makePlanStep(f, AddFile{ArchiveEntrySource{source, pattern}, entry.permissions, entry.hash});
        step.size = entry.size;
        addStep(step);
    }
    callPreAccess(access);
}

void DeploymentPlan::addKnownFiles(const InstallationEnvironment& environment, const Manifest& manifest,
                                   const KnownFiles& knownFiles) {
    requirePlanPatterns(environment, manifest);
    notePlanFolders(folders, environment, manifest);
    // The manifest check does not cover these keys, because a known file may be absent from the
    // manifest. They are refused here before a step is queued.
    for (const auto& [pattern, local] : knownFiles) requireVariableRoot(pattern, "Manifest path");
    std::set<fs::path> visited;
    std::set<fs::path> access;
    addManifestFolders(environment, manifest, visited, access);
    for (const auto& [pattern, local] : knownFiles) {
        const fs::path f = environment.resolvePath(pattern);
        addMissingParents(planParentOf(f), visited);
        access.insert(planParentOf(f));
        const auto entry = manifest.files.find(pattern);
        if (entry == manifest.files.end()) {
            // Thrown in the middle of the loop, so the steps queued before it remain in the plan.
            throw std::logic_error("Known files doesnt exist in manifest: " + pattern.text());
        }
        PlanStep step =
            makePlanStep(f, AddFile{FilesystemSource{local}, entry->second.permissions, entry->second.hash});
        step.size = entry->second.size;
        addStep(step);
    }
    callPreAccess(access);
}

void DeploymentPlan::addFileReferences(const InstallationEnvironment& environment, const Manifest& manifest,
                                       const KnownFiles& knownFiles) {
    requirePlanPatterns(environment, manifest);
    notePlanFolders(folders, environment, manifest);
    std::set<fs::path> visited;
    std::set<fs::path> access;
    addManifestFolders(environment, manifest, visited, access);
    for (const auto& [pattern, entry] : manifest.files) {
        const fs::path f = environment.resolvePath(pattern);
        addMissingParents(planParentOf(f), visited);
        access.insert(planParentOf(f));
        const auto known = knownFiles.find(pattern);
        // A file without a local copy gets a remote source whose path is still empty; the pattern
        // is what identifies it until the download fills the path in.
        FileSource source = known != knownFiles.end() ? FileSource{FilesystemSource{known->second}}
                                                      : FileSource{RemoteSource{{}, pattern}};
        PlanStep step = makePlanStep(f, AddFile{std::move(source), entry.permissions, entry.hash});
        step.size = entry.size;
        addStep(step);
    }
    callPreAccess(access);
}

void DeploymentPlan::addRemovals(const InstallationEnvironment& environment, const Manifest& manifest) {
    requirePlanPatterns(environment, manifest);
    notePlanFolders(folders, environment, manifest);
    // References to the rewritten variables that no file has used yet. The first file whose
    // pattern text starts with one moves it to `used`, so its folder is queued for removal once,
    // however many files lie below it. A rewritten variable without files adds no removal.
    std::vector<std::string> rewritten;
    for (const auto& [name, variable] : environment.variables) {
        if (variable.is_rewritten) rewritten.push_back(Varparse::makeReference(name));
    }
    std::vector<std::string> used;
    std::set<fs::path> access;
    for (const auto& [pattern, permissions] : manifest.directories) {
        const fs::path d = environment.resolvePath(pattern);
        access.insert(d);
        addStep(makePlanStep(d, RemoveDirectory{}));
    }
    for (const auto& [pattern, entry] : manifest.files) {
        for (auto it = rewritten.begin(); it != rewritten.end(); ++it) {
            if (pattern.text().compare(0, it->size(), *it) == 0) {
                used.push_back(*it);
                rewritten.erase(it);
                // The erase has invalidated the iterator, so the loop must end here. One match is
                // enough, as a pattern starts with a single variable.
                break;
            }
        }
        const fs::path f = environment.resolvePath(pattern);
        // The resolved path can leave its folder through ".." elements: /p/x/../../q starts at /p
        // but ends outside it. Such a file gets no removal step, though the rewritten variable it
        // starts with has already been noted.
        if (!liesInFolder(revisionFolderOf(environment, pattern), f)) {
            LOG(warning) << "[zep.deploy] A recorded file lies outside its plug-in folder; it is left as it is: "
                         << utils::quotedPath(f);
            continue;
        }
        access.insert(planParentOf(f));
        addStep(makePlanStep(f, RemoveFile{entry.permissions, entry.hash}));
    }
    for (const std::string& reference : used) {
        const fs::path d = environment.resolvePath(PatternSingular(reference));
        access.insert(d);
        addStep(makePlanStep(d, RemoveDirectory{}));
    }
    callPreAccess(access);
}

void DeploymentPlan::addRecordedRemovals(const InstallationEnvironment& environment, const Manifest& manifest) {
    // Builds the removals in a separate plan first, so that each can be tested against the disk
    // and against the steps already here before it is taken over. The callback is passed on and
    // therefore also gets folders whose removal is dropped below.
    DeploymentPlan recorded(preAccessCallback);
    recorded.addRemovals(environment, manifest);
    folders.insert(recorded.folders.begin(), recorded.folders.end());
    // Maps each resolved path to the folder of the variable its pattern starts at, taken from the
    // replacement where file_patterns has one. The link test needs this as its starting point.
    // When two patterns resolve to one path, emplace keeps the first root.
    std::map<fs::path, fs::path> rootOf;
    auto remember = [&](const PatternSingular& pattern) {
        const auto mapped = environment.file_patterns.find(pattern);
        const PatternSingular& chosen = mapped == environment.file_patterns.end() ? pattern : mapped->second;
        const fs::path root =
            environment.resolvePath(PatternSingular(Varparse::makeReference(chosen.tokens().front().text)));
        rootOf.emplace(environment.resolvePath(pattern), root);
    };
    for (const auto& [pattern, permissions] : manifest.directories) remember(pattern);
    for (const auto& [pattern, entry] : manifest.files) remember(pattern);
    for (auto& [path, queue] : recorded.steps) {
        // A record that gives no hash knows no bytes of the plug-in's there: what lies there may be
        // the person's, and a removal without a hash would take it whatever it holds.
        const auto* unhashed = queue.empty() ? nullptr : std::get_if<RemoveFile>(&queue.back().operation);
        if (unhashed != nullptr && unhashed->hash.empty()) {
            LOG(warning) << "[zep.deploy] A recorded file has no hash, so no bytes of the plug-in are known for it; "
                            "it is left as it is: "
                         << utils::quotedPath(path);
            continue;
        }
        const auto root = rootOf.find(path);
        // A folder queued for a rewritten variable is such a root itself. Unless the manifest also
        // names it, it has no entry here and is taken over without the link test, which looks only
        // below a root.
        if (root != rootOf.end() && planReachedThroughLink(root->second, path)) {
            LOG(warning)
                << "[zep.deploy] A recorded path is a symbolic link or reached through one; it is left as it is: "
                << utils::quotedPath(path);
            continue;
        }
        const auto known = steps.find(path);
        // The last step counts, because it is what the plan leaves at the path. If that is an add
        // or a modify, the recorded removal is still appended below and checkConflicts merges the
        // two.
        const bool removed =
            known != steps.end() && !known->second.empty() && known->second.back().action() == Action::Remove;
        if (removed) {
            // Two revisions name the path with different bytes: the removal checks the file against
            // the one whose bytes it holds, so that a file either wrote is taken.
            auto* earlier = std::get_if<RemoveFile>(&known->second.back().operation);
            const auto* later = queue.empty() ? nullptr : std::get_if<RemoveFile>(&queue.back().operation);
            // Example: the queued removal expects hash H1, this record says H2, and the file on
            // disk has H2. The queued step then takes over H2 with its permissions. If the disk
            // holds neither, or H1, the earlier step stays as it is.
            if (earlier != nullptr && later != nullptr && earlier->hash != later->hash && root != rootOf.end()) {
                const PriorEntry there = entryAt(root->second, path);
                if (there.kind == PriorEntry::Kind::file && there.hash == later->hash) *earlier = *later;
            }
            continue;
        }
        for (const Step& step : queue) addStep(step);
    }
}

void DeploymentPlan::keepPriorFiles(const std::map<fs::path, PriorEntry>& prior) {
    for (const auto& [path, before] : prior) {
        const auto queue = steps.find(path);
        const bool unknown = before.kind == PriorEntry::Kind::unknown;
        if ((before.kind != PriorEntry::Kind::file && !unknown) || queue == steps.end()) continue;
        // A path that the plan also writes keeps its steps, since taking them out would lose the
        // new file along with the removal.
        const bool onlyRemovals = std::all_of(queue->second.begin(), queue->second.end(),
                                              [](const Step& step) { return step.action() == Action::Remove; });
        if (!onlyRemovals) continue;
        // What lay there cannot be told: whatever lies there may be the person's.
        if (!unknown) {
            // Reached as the plan's own folders reach it: from the deepest one that holds it.
            fs::path folder;
            // Each candidate that passes holds the path, so they are ancestors of one another and
            // the longest text is the deepest folder. With /p and /p/x for /p/x/f, /p/x is chosen.
            for (const fs::path& candidate : folders)
                if (liesInFolder(candidate, path) && candidate.native().size() > folder.native().size())
                    folder = candidate;
            // With no folder to reach the file from, it cannot be compared with the earlier state,
            // and the removal stays in the plan.
            if (folder.empty()) continue;
            // A record that cannot tell whether the file is back keeps it as well.
            if (priorBackAt(folder, path, before) == PriorBack::changed) continue;
        }
        LOG(info) << "[zep.deploy] A file lay there before the recorded changes; it is left as it is: "
                  << utils::quotedPath(path);
        steps.erase(queue);
    }
}

void DeploymentPlan::relocate(const InstallationEnvironment& environment, const KnownFiles& files, bool keepSources) {
    for (const auto& [pattern, current] : files) requireVariableRoot(pattern, "Manifest path");
    std::set<fs::path> visited;
    std::set<fs::path> access;
    std::vector<fs::path> moved;
    for (const auto& [pattern, current] : files) {
        const fs::path d = environment.resolvePath(pattern);
        // Without this the file would be copied onto itself in the first pass and then removed as
        // a source in the second.
        if (d == current) {
            LOG(trace) << "[zep.deploy] Skipping relocation of " << utils::quotedPath(d)
                       << ", source and destination are the same.";
            continue;
        }
        addMissingParents(planParentOf(d), visited);
        access.insert(planParentOf(d));
        addStep(makePlanStep(d, AddFile{FilesystemSource{current}, {}, {}}));
        folders.insert(revisionFolderOf(environment, pattern));
        // The second pass removes a file there, so that folder has to be known as a starting point
        // too. Sources that are kept need no entry.
        if (!keepSources) folders.insert(planParentOf(current));
        moved.push_back(current);
    }
    if (!keepSources) {
        // Order 1 puts the removal in the second pass, because the copies of the first pass still
        // read these files. The empty hash means that no particular bytes are expected.
        for (const fs::path& s : moved) addStep(makePlanStep(s, RemoveFile{}, 1));
    }
    callPreAccess(access);
}

// Gathers the parents before adding steps, so the first loop only reads the map. A direct parent
// without an entry in the plan gets an AddDirectory without a look at the disk; the levels above
// it are tested on disk as well.
void DeploymentPlan::addMissingDestinationDirectories() {
    std::set<fs::path> parents;
    for (const auto& [path, queue] : steps) {
        if (queue.empty() || !addsOrModifies(queue.back())) continue;
        const fs::path parent = planParentOf(path);
        if (!parent.empty() && steps.count(parent) == 0) parents.insert(parent);
    }
    // The set is sorted, so an ancestor comes before its descendants. For /a/b and /a/b/c, /a/b is
    // queued first, and the climb from /a/b/c then finds it in the plan and stops instead of
    // queuing it twice.
    for (const fs::path& folder : parents) {
        addStep(makePlanStep(folder, AddDirectory{}));
        fs::path a = planParentOf(folder);
        while (!a.empty()) {
            if (planFolderExists(a) || steps.count(a) != 0) break;
            addStep(makePlanStep(a, AddDirectory{}));
            const fs::path next = planParentOf(a);
            if (next == a) break;
            a = next;
        }
    }
}

namespace {

// The state of the file that later steps are measured against, taken once from the first file step
// of a queue. A removal or an add gives its own permissions and hash, a modify those it replaces.
struct ConflictReference {
    bool taken = false;
    FilePermissions permissions;
    std::string hash;
};

template <class Pred>
bool eraseFirstStep(DeploymentPlan::StepQueue& queue, Pred pred) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (pred(*it)) {
            // Erasing invalidates the iterators of a deque, so the function returns at once and
            // takes out at most one step.
            queue.erase(it);
            return true;
        }
    }
    return false;
}

template <class Pred>
bool anyStep(const DeploymentPlan::StepQueue& queue, Pred pred) {
    for (const auto& s : queue) {
        if (pred(s)) return true;
    }
    return false;
}

// Replays the queue in order and keeps in `rebuilt` the net steps so far, folding each new step
// into the one it supersedes. RemoveFile with hash H1 followed by AddFile with H2 becomes one
// ModifyFile from H1 to H2. RemoveDirectory followed by AddFile stays as two steps, since the
// folder must go before the file can take its place.
DeploymentPlan::StepQueue compactQueue(const DeploymentPlan::StepQueue& queue) {
    using Plan = DeploymentPlan;
    Plan::StepQueue rebuilt;
    bool sawDirectory = false;
    ConflictReference reference;

    // Returns firstOfKind for the step.
    auto account = [&](const PlanStep& s) {
        if (!s.isFile()) {
            const bool first = !sawDirectory;
            sawDirectory = true;
            return first;
        }
        if (reference.taken) return false;
        reference.taken = true;
        if (const auto* r = std::get_if<Plan::RemoveFile>(&s.operation)) {
            reference.permissions = r->permissions;
            reference.hash = r->hash;
        } else if (const auto* a = std::get_if<Plan::AddFile>(&s.operation)) {
            reference.permissions = a->permissions;
            reference.hash = a->hash;
        } else if (const auto* m = std::get_if<Plan::ModifyFile>(&s.operation)) {
            reference.permissions = m->previousPermissions;
            reference.hash = m->previousHash;
        }
        return true;
    };

    auto isFolder = [](const PlanStep& s) { return !s.isFile(); };
    auto isFileStep = [](const PlanStep& s) { return s.isFile(); };

    bool firstStep = true;
    for (const PlanStep& original : queue) {
        PlanStep s = original;
        if (firstStep) {
            firstStep = false;
            account(s);
            rebuilt.push_back(std::move(s));
            continue;
        }
        // Compares with the net steps, not with the whole queue: AddDirectory, RemoveDirectory,
        // AddFile passes because the first two cancel out. The new step may be of any action, so
        // AddDirectory followed by RemoveFile throws as well, while RemoveFile followed by
        // AddDirectory does not.
        const bool conflict =
            anyStep(rebuilt, [&](const PlanStep& r) { return r.isFile() != s.isFile() && addsOrModifies(r); });
        if (conflict) throw std::runtime_error("Deployment plan conflict, operation cannot overlap modification.");
        const bool firstOfKind = account(s);

        switch (s.operation.index()) {
            case 3:
            case 4: {
                if (anyStep(rebuilt, isFolder) || !firstOfKind) {
                    // A folder step already queued is replaced, so RemoveDirectory followed by
                    // AddDirectory becomes one ModifyDirectory with the permissions of the later
                    // step, and the folder is not removed.
                    s.operation = Plan::ModifyDirectory{s.permissions()};
                    eraseFirstStep(rebuilt, isFolder);
                }
                rebuilt.push_back(std::move(s));
                break;
            }
            case 0: {
                if (anyStep(rebuilt, isFileStep) || (sawDirectory && !firstOfKind)) {
                    auto& add = std::get<Plan::AddFile>(s.operation);
                    // `add` refers into s.operation, so the new value is built completely before
                    // the assignment replaces the old one. The step's size is not part of the
                    // operation and stays valid, as the new bytes are the same.
                    s.operation = Plan::ModifyFile{std::move(add.source), add.permissions, reference.permissions,
                                                   add.hash, reference.hash};
                    eraseFirstStep(rebuilt, isFileStep);
                }
                rebuilt.push_back(std::move(s));
                break;
            }
            case 1: {
                if (anyStep(rebuilt, isFileStep) || (sawDirectory && !firstOfKind)) {
                    auto& modify = std::get<Plan::ModifyFile>(s.operation);
                    // The previous state comes from the start of the queue, not from the step in
                    // between: a modify from H0 to H1 followed by one to H2 becomes a modify from
                    // H0 to H2, as H1 never reaches the disk.
                    modify.previousPermissions = reference.permissions;
                    modify.previousHash = reference.hash;
                    eraseFirstStep(rebuilt, isFileStep);
                }
                rebuilt.push_back(std::move(s));
                break;
            }
            case 5: {
                auto makesFolder = [](const PlanStep& r) { return !r.isFile() && addsOrModifies(r); };
                // Making the folder and removing it again cancel each other, so neither step
                // remains.
                if (eraseFirstStep(rebuilt, makesFolder)) break;
                if (anyStep(rebuilt, [](const PlanStep& r) { return r.operation.index() == 5; })) break;
                rebuilt.push_back(std::move(s));
                break;
            }
            case 2: {
                auto makesFile = [](const PlanStep& r) { return r.isFile() && addsOrModifies(r); };
                // AddFile followed by RemoveFile leaves nothing to do. The queue can end up empty
                // while its path stays in the map, so readers must test for that before they call
                // back().
                if (eraseFirstStep(rebuilt, makesFile)) break;
                if (anyStep(rebuilt, [](const PlanStep& r) { return r.operation.index() == 2; })) break;
                s.operation = Plan::RemoveFile{reference.permissions, reference.hash};
                rebuilt.push_back(std::move(s));
                break;
            }
            default: break;
        }
    }
    return rebuilt;
}

}  // namespace

void DeploymentPlan::checkConflicts() {
    for (auto& [path, queue] : steps) {
        // A single step has nothing to merge and keeps its own values. If compactQueue throws,
        // this queue is unchanged, but those of the paths before it are already merged.
        if (queue.size() <= 1) continue;
        queue = compactQueue(queue);
    }
}

}  // namespace bw::bm::zep
