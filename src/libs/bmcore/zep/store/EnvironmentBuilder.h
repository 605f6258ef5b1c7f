#pragma once
// Moves conflicting destinations of a package aside before it is deployed: a file gets a numbered
// name, or a variable under which many files conflict gets a fresh numbered sub-folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bmcore/zep/model/EnumFlags.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/model/PatternDstSrcEntry.h"
#include "bmcore/zep/model/PatternValue.h"
#include "bmcore/zep/store/Discovery.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

// True when `path` is `folder` or lies below it, element by element ("/a/bc" is not within "/a/b");
// "//", a trailing "/" and "." elements spell the same path. ".." is an element like any other.
bool isPathWithin(const std::filesystem::path& folder, const std::filesystem::path& path);

class EnvironmentBuilder {
public:
    enum class Flags : std::uint32_t {
        PathRewritten = 1,
        VariableRewritten = 2,
        OwnedByOtherPackage = 4,
        UntrackedFileExists = 8,
        DuplicateDestination = 16,
    };
    using FlagSet = EnumFlags<Flags>;
    // (file path text or variable name, new pattern text or new value, file path, flags)
    using ReportCallback = std::function<void(const std::string& name, const std::string& value,
                                              const PatternSingular& path, FlagSet flags)>;

    explicit EnvironmentBuilder(const PackageStore& store, ReportCallback report = {})
            : store_(&store), report_(std::move(report)) {}

    // The environment in which every file of `files` has a destination of its own. `replacedId` is
    // the instance a Pull replaces (its files are no conflict), 0 otherwise. Nothing is written.
    // Throws the resolver's errors (a destination outside an absolute path: PackageException), the
    // rewrite errors, and std::logic_error "Unable to create valid environment.".
    InstallationEnvironment build(const std::map<PatternSingular, Manifest::FileEntry, PatternLess>& files,
                                  const InstallationEnvironment& environment, const InstallOptions& options,
                                  std::int64_t replacedId) const;
    // After a Make or Push: a file found at its own destination is no conflict.
    InstallationEnvironment build(const std::map<PatternSingular, PatternDstSrcEntry, PatternLess>& files,
                                  const InstallationEnvironment& environment, const InstallOptions& options,
                                  std::int64_t replacedId) const;

    // The files these records name are the replaced instance's too: the revisions a damage mark
    // recorded of it, which a change over it replaces.
    EnvironmentBuilder& alsoReplacing(std::vector<InstalledPackageInstance> records) {
        alsoReplaced_ = std::move(records);
        return *this;
    }

private:
    const PackageStore* store_;
    ReportCallback report_;
    std::vector<InstalledPackageInstance> alsoReplaced_;
};

// The working state of one build.
class EnvironmentBuilderImpl {
public:
    using Flags = EnvironmentBuilder::Flags;
    using FlagSet = EnvironmentBuilder::FlagSet;

    // Copies what it needs of the store (under its shared lock, once) and works on copies after.
    EnvironmentBuilderImpl(const InstallationEnvironment& input, const PackageStore& store, std::int64_t replacedId,
                           const std::vector<InstalledPackageInstance>& alsoReplaced = {});

    struct FileToPlace {
        PatternSingular path;
        // Where the file already lies (second form), if known.
        const std::filesystem::path* location = nullptr;
    };
    InstallationEnvironment build(const std::vector<FileToPlace>& files, const InstallOptions& options,
                                  const EnvironmentBuilder::ReportCallback& report);

    // "<the variable's value>/pkg (N)" for the first free N of 1 to 99; std::runtime_error
    // "Environment dir exceeded rewrite retry count, " + name after that.
    std::string rewriteDirPath(const std::string& name, const InstallOptions& options);
    // The first free numbered variant of `pattern` (100 tries) with its destination;
    // std::runtime_error "Environment path exceeded rewrite retry count, " + text after that.
    std::pair<PatternSingular, std::filesystem::path> rewritePath(const PatternSingular& pattern,
                                                                  const InstallOptions& options);
    bool isDirectoryFree(const InstallOptions& options, const std::string& text,
                         const std::filesystem::path& folder) const;
    // Something exists at `path` (a link counts, dangling or not) that the replaced instance does not own.
    bool isUntrackedExisting(const std::filesystem::path& path) const;

    InstallationEnvironment& environment() noexcept { return working_; }
    const std::set<std::filesystem::path>& alternativeDirectories() const noexcept { return alternativeDirs_; }

private:
    FlagSet classify(const std::filesystem::path& destination, const std::filesystem::path* location,
                     const InstallOptions& options) const;
    bool accept(const PatternSingular& path, const std::filesystem::path& destination);
    void unaccept(const PatternSingular& path);

    std::int64_t replacedId_;
    std::optional<InstalledPackageInstance> replaced_;
    std::unordered_set<std::filesystem::path, PathHash> replacedPaths_;
    std::unordered_set<std::filesystem::path, PathHash> foreignPaths_;
    std::vector<std::filesystem::path> foreignList_;
    InstallationEnvironment input_;
    InstallationEnvironment working_;
    std::unordered_map<std::filesystem::path, PatternSingular, PathHash> acceptedByDestination_;
    std::map<PatternSingular, std::filesystem::path, PatternLess> acceptedByPath_;
    std::set<std::filesystem::path> alternativeDirs_;
    std::set<std::filesystem::path> replacedRoots_;
};

}  // namespace bw::bm::zep
