#pragma once
// The file changes of one deployment, per destination path, with where the bytes of every new file
// come from and in which of two passes each change runs. A plain value: only the archive sources
// are shared between steps. The plan never changes the file system; some builders only ask
// whether folders exist.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/model/PatternValue.h"
#include "bmcore/zep/store/PackageStore.h"

namespace bw::bm::zep {

class DeploymentPlan {
public:
    enum class Action : std::int32_t { Remove = 0, Add = 1, Modify = 2 };

    // One downloaded tar.xz archive, shared by every step that reads an entry of it. Batches of
    // the execution group steps by the identity of this object.
    struct ArchiveSource : std::enable_shared_from_this<ArchiveSource> {
        explicit ArchiveSource(std::filesystem::path archivePath) : path(std::move(archivePath)) {}
        std::filesystem::path path;
    };

    // A local file, copied and left in place.
    struct FilesystemSource {
        std::filesystem::path path;
    };
    // The entry named by the pattern's text in an archive.
    struct ArchiveEntrySource {
        std::shared_ptr<ArchiveSource> archive;
        PatternSingular pattern;
    };
    // A file downloaded on its own: `path` is empty until the download names it; the file is
    // deleted once copied.
    struct RemoteSource {
        std::filesystem::path path;
        PatternSingular pattern;
    };
    using FileSource = std::variant<FilesystemSource, ArchiveEntrySource, RemoteSource>;

    // The six kinds, in this index order. A hash is the manifest's lower-case SHA-256 text; empty
    // means none is known.
    struct AddFile {
        FileSource source;
        FilePermissions permissions;
        std::string hash;
    };
    struct ModifyFile {
        FileSource source;
        FilePermissions permissions;
        FilePermissions previousPermissions;
        std::string hash;
        std::string previousHash;
    };
    struct RemoveFile {
        FilePermissions permissions;  // the state expected of the file being removed
        std::string hash;
    };
    struct AddDirectory {
        FilePermissions permissions;
    };
    struct ModifyDirectory {
        FilePermissions permissions;
    };
    struct RemoveDirectory {};
    using Operation = std::variant<AddFile, ModifyFile, RemoveFile, AddDirectory, ModifyDirectory, RemoveDirectory>;

    struct Step {
        std::filesystem::path path;
        Operation operation;
        // 0 the first pass; any other value the second pass.
        std::int32_t order = 0;
        // Of AddFile and ModifyFile: the number of new bytes, as the manifest gives it; empty when
        // none is known. Checked as the hash is.
        std::optional<std::uint64_t> size{};

        // AddFile, ModifyFile and RemoveFile.
        bool isFile() const noexcept;
        Action action() const noexcept;
        // Of AddFile and ModifyFile; std::logic_error "File args doesnt include source." otherwise.
        const FileSource& source() const;
        FileSource& source();
        // Of every kind but the removals; std::logic_error "File args doesnt include permissions."
        // for them.
        const FilePermissions& permissions() const;
        FilePermissions& permissions();
        // The hash the new bytes must have (AddFile, ModifyFile); empty for the other kinds.
        const std::string& hash() const noexcept;
    };

    using StepQueue = std::deque<Step>;
    using StepMap = std::map<std::filesystem::path, StepQueue>;
    // Called once per builder with the folders it is about to touch, each once.
    using PreAccessCallback = std::function<void(std::set<std::filesystem::path>)>;
    // Pattern to the local path of a file already present.
    using KnownFiles = std::map<PatternSingular, std::filesystem::path, PatternLess>;

    explicit DeploymentPlan(PreAccessCallback callback = {});

    // Appends a copy of the step to the queue of its path.
    void addStep(const Step& step);

    // The manifest's folders and files; the files' bytes from the downloaded archive.
    void addArchive(const InstallationEnvironment& environment, const Manifest& manifest,
                    const std::filesystem::path& archive);
    // The manifest's folders and the known files from their local copies. A known file the
    // manifest lacks: std::logic_error "Known files doesnt exist in manifest: " + pattern.
    void addKnownFiles(const InstallationEnvironment& environment, const Manifest& manifest,
                       const KnownFiles& knownFiles);
    // The manifest's folders and files: known files from their local copies, the others as
    // remote sources with an empty path.
    void addFileReferences(const InstallationEnvironment& environment, const Manifest& manifest,
                           const KnownFiles& knownFiles);
    // The removal of an installed instance's folders and files, and of the folders of its
    // rewritten variables that its files use. A file whose path does not lie below the folder its
    // pattern starts at (a "." or ".." on the way) is left out.
    void addRemovals(const InstallationEnvironment& environment, const Manifest& manifest);
    // The same for a revision recorded of a plug-in that an interrupted change left damaged: only
    // the paths the manifest names, and none that is a symbolic link or is reached through one below
    // the folder its pattern starts at; a path that already has a removal is not added again.
    void addRecordedRemovals(const InstallationEnvironment& environment, const Manifest& manifest);
    // Takes out each file removal (a path with nothing but removals) where the file that lay there
    // before the recorded changes is back, or may be (see priorBack): the person's, whatever a
    // revision's record says of the same bytes.
    void keepPriorFiles(const std::map<std::filesystem::path, PriorEntry>& prior);
    // Copies of the files from their current paths to their destinations in the first pass and,
    // unless `keepSources`, the removal of the sources in the second pass.
    void relocate(const InstallationEnvironment& environment, const KnownFiles& files, bool keepSources);
    // Folder creations for the parents of added or modified paths that the plan and the disk lack.
    void addMissingDestinationDirectories();
    // Compacts every queue of more than one step. std::runtime_error "Deployment plan conflict,
    // operation cannot overlap modification." when a file and a folder are both to be made at
    // one path.
    void checkConflicts();

    StepMap steps;
    PreAccessCallback preAccessCallback;
    // The folders the builders' patterns start at, and those of relocated sources: a direct
    // deployment reaches every path from one of them without passing a link. Not sent to the
    // service, which has its own.
    std::set<std::filesystem::path> folders;

private:
    // Adds an AddDirectory for `folder` and each missing ancestor not yet visited in this call.
    void addMissingParents(const std::filesystem::path& folder, std::set<std::filesystem::path>& visited);
    void addManifestFolders(const InstallationEnvironment& environment, const Manifest& manifest,
                            std::set<std::filesystem::path>& visited, std::set<std::filesystem::path>& access);
    void callPreAccess(const std::set<std::filesystem::path>& access) const;
};

}  // namespace bw::bm::zep
