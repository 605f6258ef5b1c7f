#include "bmcore/zep/deploy/FolderCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/deploy/Hash.h"
#include "bmcore/zep/model/Varparse.h"
#include "common/QuotedPath.h"
#include "common/UniqueFd.h"
#include "platform/BeneathRoot.h"

namespace fs = std::filesystem;

namespace bw::bm::zep {

namespace {

using Kind = PriorEntry::Kind;

// The elements of `path` below `folder`, or false when it does not lie there as spelt: a "." or
// ".." anywhere is refused before anything is compared, so that no text can climb out.
bool checkElementsBelow(const fs::path& folder, const fs::path& path, std::string& relative) {
    for (const auto& element : path)
        if (element == "." || element == "..") return false;
    for (const auto& element : folder)
        if (element == "." || element == "..") return false;
    std::string root = folder.lexically_normal().native();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::string text = path.lexically_normal().native();
    const std::size_t skip = root == "/" ? 1 : root.size() + 1;
    if (text.size() <= skip || text.compare(0, root.size(), root) != 0 || text[skip - 1] != '/') return false;
    relative = text.substr(skip);
    std::vector<std::string> elements;
    return platform::BeneathRoot::split(relative, elements) == 0;
}

// The hash of the file `found` describes, read through `fd`. Throws unless those bytes are that
// file's as found: another file put in its place, or one written while it is read, is told by no
// hash, since its size and bytes would not belong together.
std::string checkDigestOf(int fd, const struct stat& found) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != found.st_dev || opened.st_ino != found.st_ino)
        throw std::runtime_error("The file was replaced while it was checked.");
    Hash hash("sha256");
    std::vector<unsigned char> buffer(131072);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("Unable to read a file to check it.");
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    struct stat after {};
    if (total != static_cast<std::uint64_t>(found.st_size) || ::fstat(fd, &after) != 0 ||
        after.st_size != found.st_size || after.st_mtim.tv_sec != found.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != found.st_mtim.tv_nsec)
        throw std::runtime_error("The file changed while it was read.");
    return hash.finalise();
}

// A SHA-256 digest as Hash gives it: 64 lower-case hexadecimal digits.
bool isDigest(const std::string& hash) {
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool liesInFolder(const fs::path& folder, const fs::path& path) {
    std::string relative;
    return checkElementsBelow(folder, path, relative);
}

fs::path revisionFolderOf(const InstallationEnvironment& environment, const PatternSingular& pattern) {
    const auto mapped = environment.file_patterns.find(pattern);
    const PatternSingular& chosen = mapped == environment.file_patterns.end() ? pattern : mapped->second;
    return environment.resolvePath(PatternSingular(Varparse::makeReference(chosen.tokens().front().text)));
}

PriorEntry entryAt(const fs::path& folder, const fs::path& path, bool withHash, std::uint64_t hashUpTo) {
    PriorEntry entry;
    std::string relative;
    if (!checkElementsBelow(folder, path, relative)) {
        entry.kind = Kind::unreachable;
        return entry;
    }
    // The folder itself is the person's to place (a link of theirs included); below it, nothing is
    // followed.
    platform::BeneathRoot root;
    // What cannot be looked at is unknown, never something that might compare equal to it later.
    if (const int err = platform::BeneathRoot::open(folder, root)) {
        entry.kind = err == ENOENT || err == ENOTDIR ? Kind::none : Kind::unknown;
        return entry;
    }
    utils::UniqueFd parent;
    std::string name;
    if (const int err = root.openParent(relative, parent, name)) {
        entry.kind = err == ENOENT || err == ENOTDIR ? Kind::none : err == ELOOP ? Kind::unreachable : Kind::unknown;
        return entry;
    }
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.kind = errno == ENOENT ? Kind::none : Kind::unknown;
        return entry;
    }
    entry.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) {
        entry.kind = Kind::folder;
        entry.size = 0;
    } else if (S_ISLNK(st.st_mode)) {
        entry.kind = Kind::link;
        if (withHash) {
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(parent.get(), name.c_str(), target.data(), target.size());
            if (n >= 0) {
                target.resize(static_cast<std::size_t>(n));
                Hash hash("sha256");
                hash.update(target.data(), target.size());
                entry.hash = hash.finalise();
            }
        }
    } else if (S_ISREG(st.st_mode)) {
        entry.kind = Kind::file;
        if (withHash && entry.size <= hashUpTo) {
            const utils::UniqueFd file(
                ::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            try {
                if (!file) throw std::runtime_error("Unable to open a file to check it.");
                entry.hash = checkDigestOf(file.get(), st);
            } catch (const std::exception& e) {
                LOG(warning) << "[zep] The file " << utils::quotedPath(path) << " cannot be read: " << e.what();
                entry.kind = Kind::unknown;
                entry.hash.clear();
            }
        }
    } else {
        entry.kind = Kind::other;
        entry.size = 0;
    }
    return entry;
}

PriorRecord priorOf(const InstalledPackageInstance& revision, const InstalledPackageInstance* own) {
    std::set<fs::path> owned;
    if (own != nullptr)
        for (const auto& [pattern, entry] : own->manifest.files) owned.insert(own->environment.resolvePath(pattern));
    PriorRecord prior;
    for (const auto& [pattern, entry] : revision.manifest.files) {
        const fs::path path = revision.environment.resolvePath(pattern);
        if (owned.count(path) == 0) prior[path] = entryAt(revisionFolderOf(revision.environment, pattern), path);
    }
    return prior;
}

PriorBack priorBack(const PriorEntry& before, const PriorEntry& there) {
    if (before.kind == Kind::unknown || there.kind == Kind::unknown) return PriorBack::unknown;
    if (before.kind != there.kind || before.size != there.size) return PriorBack::changed;
    if (before.kind == Kind::file || before.kind == Kind::link) {
        // Records of older versions hold a large file by its size: other bytes of that size are
        // not told from the person's. Nor are they by a hash that is no digest (a damaged record).
        if (!isDigest(before.hash) || !isDigest(there.hash)) return PriorBack::unknown;
        if (before.hash != there.hash) return PriorBack::changed;
        // The person's bytes in another mode are not as they were, yet still theirs: a removal
        // that took them would take their data.
        if (before.kind == Kind::file && before.mode != there.mode) return PriorBack::unknown;
    }
    return before.mode == there.mode ? PriorBack::back : PriorBack::changed;
}

PriorBack priorBackAt(const fs::path& folder, const fs::path& path, const PriorEntry& before) {
    if (before.kind == Kind::unknown) return PriorBack::unknown;
    // Without a recorded hash no bytes can tell it back: not read.
    const bool withHash = !(before.kind == Kind::file && before.hash.empty());
    return priorBack(before, entryAt(folder, path, withHash, before.size));
}

bool holdsRevisionFiles(const InstalledPackageInstance& revision) {
    for (const auto& [pattern, entry] : revision.manifest.files) {
        try {
            const fs::path path = revision.environment.resolvePath(pattern);
            // A file of another size is not the revision's, however large: not read.
            const PriorEntry there = entryAt(revisionFolderOf(revision.environment, pattern), path, true, entry.size);
            if (there.kind != Kind::file || there.size != entry.size || there.hash != entry.hash) return false;
        } catch (const std::exception& e) {
            LOG(warning) << "[zep] A file of " << revision.package_id << " has no path: " << e.what();
            return false;
        }
    }
    return true;
}

bool holdsNoneOfRevisionFiles(const InstalledPackageInstance& revision, const InstalledPackageInstance* keep,
                              const PriorRecord* prior) {
    std::set<fs::path> kept;
    try {
        if (keep != nullptr)
            for (const auto& [pattern, entry] : keep->manifest.files)
                kept.insert(keep->environment.resolvePath(pattern));
        for (const auto& [pattern, entry] : revision.manifest.files) {
            const fs::path path = revision.environment.resolvePath(pattern);
            if (kept.count(path) != 0) continue;
            const fs::path folder = revisionFolderOf(revision.environment, pattern);
            const auto before = prior != nullptr ? prior->find(path) : PriorRecord::const_iterator();
            if (prior != nullptr && before != prior->end()) {
                if (priorBackAt(folder, path, before->second) != PriorBack::back) return false;
            } else if (entryAt(folder, path, false).kind != Kind::none) {
                return false;
            }
        }
    } catch (const std::exception& e) {
        LOG(warning) << "[zep] A file of " << revision.package_id << " has no path: " << e.what();
        return false;
    }
    return true;
}

bool holdsExactly(const InstalledPackageInstance& revision, const InstalledPackageInstance* other) {
    return holdsRevisionFiles(revision) && (other == nullptr || holdsNoneOfRevisionFiles(*other, &revision));
}

std::optional<PackageStore::IntentSide> settledSide(const std::optional<InstalledPackageInstance>& before,
                                                    const std::optional<InstalledPackageInstance>& after,
                                                    const PriorRecord* prior) {
    const bool afterHolds =
        after ? holdsExactly(*after, before ? &*before : nullptr) : (!before || holdsNoneOfRevisionFiles(*before));
    // Before: its own files, and at the new revision's other paths what lay there (nothing, when
    // nothing recorded what did).
    // Looked at once: it may read a large file of the person's whole.
    std::optional<bool> beforeKnown;
    const auto beforeHolds = [&] {
        if (!beforeKnown)
            beforeKnown = (!before || holdsRevisionFiles(*before)) &&
                          (!after || holdsNoneOfRevisionFiles(*after, before ? &*before : nullptr, prior));
        return *beforeKnown;
    };
    // Where the person's files lay there before, "after" is taken only when the folders are not
    // also exactly as before: copies of theirs byte for byte are still theirs, not the change's.
    const bool personsLay = prior != nullptr && std::any_of(prior->begin(), prior->end(), [](const auto& entry) {
                                return entry.second.kind != Kind::none;
                            });
    if (afterHolds && !(personsLay && beforeHolds())) return PackageStore::IntentSide::after;
    if (beforeHolds()) return PackageStore::IntentSide::before;
    return std::nullopt;
}

}  // namespace bw::bm::zep
