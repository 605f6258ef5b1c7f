/*
 * Chooses a destination for each file of a package when destinations clash with other installed
 * instances, with files on disk or with one another, and returns the environment that holds the
 * changes. Both public build overloads go through buildFrom, which makes a fresh
 * EnvironmentBuilderImpl: its constructor copies the owned paths out of the store, and its build
 * works on those copies. The order inside build matters: files are classified and accepted where
 * they are free, then whole variables are moved to new folders, then single files are renamed
 * against the result. The two accepted maps are the shared record of destinations already given
 * out. The disk is read, not written.
 */
#include "bmcore/zep/store/EnvironmentBuilder.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/model/PatternNumbering.h"
#include "bmcore/zep/model/Varparse.h"
#include "common/Utf8.h"

namespace bw::bm::zep {
namespace {

namespace fs = std::filesystem;

// The link's own status: a dangling link occupies its path, and no link is followed to decide.
bool existsOnDisk(const fs::path& path) {
    std::error_code ec;
    // A missing path also sets ec, so the status type, not ec, tells absence from failure.
    const auto status = fs::symlink_status(path, ec);
    // A missing path (or a missing folder on the way) is "not found"; anything else is an error.
    if (status.type() == fs::file_type::none) throw fs::filesystem_error("status", path, ec);
    return fs::exists(status);
}

// The returned look-up holds a reference to the map and hands out references into it, so the map
// must outlive it. A variable with an empty value is still found; none means the name is unknown.
Varparse::Lookup lookupIn(const std::map<std::string, InstallationEnvironment::Variable>& variables) {
    return [&variables](std::string name) -> boost::optional<const std::string&> {
        const auto found = variables.find(name);
        if (found == variables.end()) return boost::none;
        return found->second.value;
    };
}

}  // namespace

namespace {

// Walks the elements of a path's text; "//", a trailing "/" and "." name no element.
class BuilderPathElements {
public:
    // Keeps a reference, and the elements handed out are views into the same text, so the string
    // must outlive both.
    explicit BuilderPathElements(const std::string& text) : text_(text) {}
    bool next(std::string_view& element) {
        while (at_ < text_.size()) {
            // Without a further "/", find gives npos and min cuts it to the text's end; at_ then
            // lands one past the size, which ends the loop. For "/a//b/" the candidates are "",
            // "a", "" and "b", of which "a" and "b" are returned.
            const std::size_t end = std::min(text_.find('/', at_), text_.size());
            const std::string_view candidate(text_.data() + at_, end - at_);
            at_ = end + 1;
            if (!candidate.empty() && candidate != ".") {
                element = candidate;
                return true;
            }
        }
        return false;
    }

private:
    const std::string& text_;
    std::size_t at_ = 0;
};

}  // namespace

bool isPathWithin(const fs::path& folder, const fs::path& path) {
    const std::string& outer = folder.native();
    const std::string& inner = path.native();
    // The element walk drops the leading "/", so without this test "a/b" would count as within
    // "/a". An empty path is within nothing and contains nothing.
    if (outer.empty() || inner.empty() || (outer.front() == '/') != (inner.front() == '/')) return false;
    BuilderPathElements folderElements(outer);
    BuilderPathElements pathElements(inner);
    std::string_view expected, found;
    // The folder's elements must run out first. The folder "/" has none, so it contains any
    // absolute path, and a path contains itself.
    while (folderElements.next(expected)) {
        if (!pathElements.next(found) || found != expected) return false;
    }
    return true;
}

// input_ stays as given, while working_ collects the changes, so that later moves cannot alter how
// a file was first judged.
EnvironmentBuilderImpl::EnvironmentBuilderImpl(const InstallationEnvironment& input, const PackageStore& store,
                                               std::int64_t replacedId,
                                               const std::vector<InstalledPackageInstance>& alsoReplaced)
        : replacedId_(replacedId), input_(input), working_(input) {
    {
        // One look at the instances: the replaced one and the others come from the same state.
        std::shared_lock lock(store.installedMutex_);
        // With id 0 or an id that is not installed, replaced_ stays empty and the files of all the
        // installed instances count as foreign.
        if (replacedId > 0) {
            if (const auto found = store.installed_.find(replacedId); found != store.installed_.end())
                replaced_ = found->second;
        }
        for (const auto& [id, instance] : store.installed_) {
            if (id == replacedId) continue;
            for (auto& path : resolveAllFilePatterns(instance)) {
                // The copy into the list must come before the move into the set. The set answers
                // exact matches; the list is scanned for paths below a folder.
                foreignList_.push_back(path);
                foreignPaths_.insert(std::move(path));
            }
        }
    }
    // Runs after the lock is released, which is fine because replaced_ is a copy.
    if (replaced_) {
        for (auto& path : resolveAllFilePatterns(*replaced_)) replacedPaths_.insert(std::move(path));
        for (const auto& root : replaced_->manifest.templ.paths)
            replacedRoots_.insert(replaced_->environment.resolveTemplatePath(root));
    }
    // These records add file paths but no roots. A path that another instance also owns stays
    // foreign, since classify looks at foreignPaths_ first.
    for (const InstalledPackageInstance& record : alsoReplaced)
        for (auto& path : resolveAllFilePatterns(record)) replacedPaths_.insert(std::move(path));
}

bool EnvironmentBuilderImpl::isUntrackedExisting(const fs::path& path) const {
    if (replacedPaths_.count(path) != 0) return false;
    return existsOnDisk(path);
}

bool EnvironmentBuilderImpl::isDirectoryFree(const InstallOptions& options, const std::string& text,
                                             const fs::path& folder) const {
    if (!options.allow_untracked_overwrite) {
        // A folder that the replaced instance already has as a variable's value may exist on disk
        // and still be chosen again, so a repeated change need not climb from "pkg (1)" to "pkg
        // (2)". This skips the disk test alone; the checks below still apply.
        bool known = false;
        if (replaced_) {
            for (const auto& [name, variable] : replaced_->environment.variables) {
                if (variable.value == text) {
                    known = true;
                    break;
                }
            }
        }
        if (!known && existsOnDisk(folder)) return false;
    }
    for (const auto& root : replacedRoots_) {
        if (isPathWithin(folder, root)) return false;
    }
    // The test asks whether a foreign file lies at or below the candidate folder, not the reverse,
    // hence a scan over the list instead of a set look-up.
    for (const auto& path : foreignList_) {
        if (isPathWithin(folder, path)) return false;
    }
    for (const auto& [path, pattern] : acceptedByDestination_) {
        if (isPathWithin(folder, path)) return false;
    }
    // Nothing is created on disk yet, so folders handed out earlier in this build are known from
    // this set. Two variables that both hold "/data" thus get "/data/pkg (1)" and "/data/pkg (2)".
    return alternativeDirs_.count(folder) == 0;
}

std::string EnvironmentBuilderImpl::rewriteDirPath(const std::string& name, const InstallOptions& options) {
    const auto lookup = lookupIn(working_.variables);
    for (int n = 1; n <= 99; ++n) {
        const std::string candidate = Varparse::makeReference(name) + "/pkg (" + std::to_string(n) + ")";
        // The result is stored as the value of this same variable, so it has to be the expanded
        // text; the candidate itself would refer back to the variable it defines.
        std::string expanded = Varparse::expandText(candidate, lookup);
        const fs::path folder = utils::utf8ToWide(expanded);
        if (isDirectoryFree(options, expanded, folder)) {
            alternativeDirs_.insert(folder);
            return expanded;
        }
    }
    throw std::runtime_error("Environment dir exceeded rewrite retry count, " + name);
}

std::pair<PatternSingular, fs::path> EnvironmentBuilderImpl::rewritePath(const PatternSingular& pattern,
                                                                         const InstallOptions& options) {
    fs::path destination;
    // The callback returns true when a candidate is taken. It leaves the candidate's path in
    // destination, so the pair returned below relies on the chosen candidate being the last one
    // tried.
    const auto chosen = firstFreeNumberedPattern(pattern, [&](const PatternSingular& candidate) {
        // Resolves through working_, so a variable moved earlier in the build is already taken
        // into account.
        destination = working_.resolvePath(candidate);
        if (!options.allow_untracked_overwrite && isUntrackedExisting(destination)) return true;
        if (foreignPaths_.count(destination) != 0) return true;
        return acceptedByDestination_.count(destination) != 0;
    });
    if (!chosen) throw std::runtime_error("Environment path exceeded rewrite retry count, " + pattern.text());
    return {*chosen, destination};
}

EnvironmentBuilderImpl::FlagSet EnvironmentBuilderImpl::classify(const fs::path& destination, const fs::path* location,
                                                                 const InstallOptions& options) const {
    // The first match wins and gives a single flag. Foreign ownership and duplicates are tested
    // before the location and the overwrite option, so neither of those can excuse them.
    if (foreignPaths_.count(destination) != 0) return Flags::OwnedByOtherPackage;
    if (acceptedByDestination_.count(destination) != 0) return Flags::DuplicateDestination;
    // A newly made package's file found at its own destination is that package's.
    if (location && *location == destination) return {};
    if (options.allow_untracked_overwrite) return {};
    if (isUntrackedExisting(destination)) return Flags::UntrackedFileExists;
    return {};
}

// Keeps the two maps exact inverses by refusing when either side is already known. build ignores
// the result; a refusal shows up there as a count that does not match.
bool EnvironmentBuilderImpl::accept(const PatternSingular& path, const fs::path& destination) {
    if (acceptedByDestination_.count(destination) != 0 || acceptedByPath_.count(path) != 0) return false;
    acceptedByDestination_.emplace(destination, path);
    acceptedByPath_.emplace(path, destination);
    return true;
}

// A file that was flagged was not accepted, so it is not found here and the destination it clashed
// over stays with its holder.
void EnvironmentBuilderImpl::unaccept(const PatternSingular& path) {
    const auto found = acceptedByPath_.find(path);
    if (found == acceptedByPath_.end()) return;
    // The destination is read from the entry, so that entry must be erased last.
    acceptedByDestination_.erase(found->second);
    acceptedByPath_.erase(found);
}

InstallationEnvironment EnvironmentBuilderImpl::build(const std::vector<FileToPlace>& files,
                                                      const InstallOptions& options,
                                                      const EnvironmentBuilder::ReportCallback& report) {
    // Only patterns that name a file of this package are kept.
    std::set<std::string> fileTexts;
    for (const auto& file : files) fileTexts.insert(file.path.text());
    for (auto it = working_.file_patterns.begin(); it != working_.file_patterns.end();) {
        it = fileTexts.count(it->first.text()) != 0 ? std::next(it) : working_.file_patterns.erase(it);
    }

    // Files grouped by the variable their destination starts with (a named file pattern's, when
    // the file has one); the unnamed group holds the rest.
    std::vector<const FileToPlace*> unnamed;
    std::map<std::string, std::vector<const FileToPlace*>> groups;
    std::set<std::string> innerVariables;
    for (const auto& file : files) {
        const auto named = working_.file_patterns.find(file.path);
        const auto& tokens = (named == working_.file_patterns.end() ? file.path : named->second).tokens();
        if (!tokens.empty() && tokens.front().type == Varparse::TokenType::Variable) {
            groups[tokens.front().text].push_back(&file);
        } else {
            unnamed.push_back(&file);
        }
        // Starts at 1 to gather variables used after the first token. Moving such a variable would
        // also shift files outside its own group, so it is kept from moving below.
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            if (tokens[i].type == Varparse::TokenType::Variable) innerVariables.insert(tokens[i].text);
        }
    }

    std::map<PatternSingular, FlagSet, PatternLess> singleConflicts;
    // Every classification reads the input environment, before anything is moved.
    auto place = [&](const FileToPlace& file) {
        const fs::path destination = input_.resolvePath(file.path);
        const FlagSet flags = classify(destination, file.location, options);
        // Accepting at once lets a later file with the same destination be seen as a duplicate;
        // the earlier one keeps the place. Unnamed files go first, then the groups in order of
        // variable name.
        if (flags.empty()) accept(file.path, destination);
        return flags;
    };
    for (const auto* file : unnamed) {
        if (const auto flags = place(*file); !flags.empty()) singleConflicts.emplace(file->path, flags);
    }

    std::map<std::string, std::vector<std::pair<PatternSingular, FlagSet>>> moves;
    for (const auto& [variable, members] : groups) {
        std::vector<std::pair<PatternSingular, FlagSet>> all;
        std::size_t conflicts = 0;
        for (const auto* file : members) {
            const auto flags = place(*file);
            if (!flags.empty()) ++conflicts;
            all.emplace_back(file->path, flags);
        }
        if (conflicts == 0) continue;
        // Three conflicts still mean three renamed files; the fourth moves the whole group,
        // including members without a conflict. Those give up their accepted places first, so that
        // the old destinations no longer count as taken.
        if (conflicts > 3 && options.conflict_use_alt_dirs && innerVariables.count(variable) == 0) {
            // A named file pattern stays: it leads through the moved variable too.
            for (const auto& [path, flags] : all) unaccept(path);
            moves.emplace(variable, std::move(all));
        } else {
            for (const auto& [path, flags] : all) {
                if (!flags.empty()) singleConflicts.emplace(path, flags);
            }
        }
    }

    // Runs once the groups are all placed, so that a new folder is checked against every
    // destination accepted so far.
    for (const auto& [variable, queued] : moves) {
        const std::string value = rewriteDirPath(variable, options);
        // Must be set before the members are resolved, or they would land in their old folder
        // again.
        working_.variables[variable] = {value, true};
        for (const auto& [path, flags] : queued) {
            accept(path, working_.resolvePath(path));
            if (report) report(variable, value, path, flags | Flags::VariableRewritten);
        }
    }

    // Comes after the moves, because a new name must be free under the moved variables and clear
    // of the files just placed there. Numbering starts from the file's own path, and an earlier
    // named pattern for it is replaced.
    for (const auto& [path, flags] : singleConflicts) {
        auto [pattern, destination] = rewritePath(path, options);
        working_.file_patterns.insert_or_assign(path, pattern);
        accept(path, destination);
        if (report) report(path.text(), pattern.text(), path, flags | Flags::PathRewritten);
    }

    // Each file has to end up with exactly one destination. A refused accept above, or a path
    // listed twice, leaves the map smaller than the list and stops the build here.
    if (acceptedByPath_.size() != files.size()) {
        LOG(error) << "[zep] Cannot create installation environment for install " << replacedId_
                   << ", manifest files = " << files.size() << ", resolved paths = " << acceptedByPath_.size();
        throw std::logic_error("Unable to create valid environment.");
    }
    return working_;
}

namespace {

// Map is deduced from files alone, since mapped_type in the last parameter cannot be deduced; that
// lets the callers pass a lambda without captures, which converts to the function pointer.
template <class Map>
InstallationEnvironment buildFrom(const PackageStore& store, const EnvironmentBuilder::ReportCallback& report,
                                  const Map& files, const InstallationEnvironment& environment,
                                  const InstallOptions& options, std::int64_t replacedId,
                                  const std::vector<InstalledPackageInstance>& alsoReplaced,
                                  const std::filesystem::path* (*location)(const typename Map::mapped_type&)) {
    EnvironmentBuilderImpl impl(environment, store, replacedId, alsoReplaced);
    std::vector<EnvironmentBuilderImpl::FileToPlace> toPlace;
    toPlace.reserve(files.size());
    // The location pointers lead into the caller's map, which outlives this call.
    for (const auto& [path, entry] : files) toPlace.push_back({path, location(entry)});
    return impl.build(toPlace, options, report);
}

}  // namespace

InstallationEnvironment EnvironmentBuilder::build(
    const std::map<PatternSingular, Manifest::FileEntry, PatternLess>& files,
    const InstallationEnvironment& environment, const InstallOptions& options, std::int64_t replacedId) const {
    // No location is known in this form, so a file already at its destination counts as untracked
    // unless the replaced instance owns it or overwriting is allowed.
    return buildFrom(*store_, report_, files, environment, options, replacedId, alsoReplaced_,
                     [](const Manifest::FileEntry&) -> const fs::path* { return nullptr; });
}

InstallationEnvironment EnvironmentBuilder::build(
    const std::map<PatternSingular, PatternDstSrcEntry, PatternLess>& files, const InstallationEnvironment& environment,
    const InstallOptions& options, std::int64_t replacedId) const {
    // Returns the address inside the map's entry; a copy would leave the pointer dangling.
    return buildFrom(*store_, report_, files, environment, options, replacedId, alsoReplaced_,
                     [](const PatternDstSrcEntry& entry) -> const fs::path* { return &entry.value; });
}

}  // namespace bw::bm::zep
