#include "common/tarxzer/SafeExtraction.h"
#include "common/FileIo.h"
#include "common/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/tarxzer/ArchiveReader.h"

namespace bw::bm::tarxzer {

namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> splitElements(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || text[i] == '\\') {
            std::string_view e = text.substr(start, i - start);
            if (!e.empty() && e != ".") out.push_back(e);
            start = i + 1;
        }
    }
    return out;
}

bool isAbsoluteText(std::string_view text) {
    if (!text.empty() && (text.front() == '/' || text.front() == '\\')) return true;
    // "C:" and "C:\x" mean a drive to the system that wrote the archive.
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

[[noreturn]] void refuse(std::string_view name, const char* why) {
    throw UnsafeEntryError("Refusing archive entry '" + std::string(name) + "': " + why + ".");
}

using Fd = bw::bm::utils::UniqueFd;

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

Fd openDirNoFollow(int parent, const std::string& name) {
    return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens the folder that will hold `rel`'s last element, creating missing folders on the way and
// refusing any element that is a link or not a folder.
Fd openParent(int root, const fs::path& rel, std::string_view name, bool create) {
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) throwErrno("Unable to open target folder");
    std::vector<std::string> elements;
    for (const auto& e : rel) elements.push_back(e.string());
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
        Fd next = openDirNoFollow(current.get(), elements[i]);
        if (next.get() < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), elements[i].c_str(), 0755) != 0 && errno != EEXIST)
                throwErrno("Unable to create folder for archive entry '" + std::string(name) + "'");
            next = openDirNoFollow(current.get(), elements[i]);
        }
        if (next.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR) refuse(name, "a link or file stands in its path");
            throwErrno("Unable to open folder for archive entry '" + std::string(name) + "'");
        }
        current = std::move(next);
    }
    return current;
}

// Clears the place for a new non-folder entry; an existing folder there is refused.
void clearLeaf(int parent, const std::string& leaf, std::string_view name) {
    if (::unlinkat(parent, leaf.c_str(), 0) == 0 || errno == ENOENT) return;
    if (errno == EISDIR || errno == EPERM) refuse(name, "a folder of that name exists");
    throwErrno("Unable to replace '" + std::string(name) + "'");
}

// Writes the entry's blocks at their offsets: the holes of a sparse entry are skipped, so they stay
// holes wherever the file system keeps them, and the length is set at the end for a trailing hole.
void writeContent(int fd, ArchiveReader::Entry& entry, std::string_view name) {
    entry.readBlocks([&](std::int64_t offset, std::span<const unsigned char> block) {
        if (const int e = bw::bm::utils::writeAllAt(fd, block.data(), block.size(), static_cast<off_t>(offset))) {
            errno = e;
            throwErrno("Unable to write '" + std::string(name) + "'");
        }
    });
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwErrno("Unable to read the size of '" + std::string(name) + "'");
    if (st.st_size < entry.size() && ::ftruncate(fd, static_cast<off_t>(entry.size())) != 0)
        throwErrno("Unable to write '" + std::string(name) + "'");
}

// Group and other never get write access to what an archive brings; set-id bits are dropped.
mode_t extractedMode(unsigned permissions) { return static_cast<mode_t>(permissions & 0755); }

// What the archive stores for a folder; applied once the folder's content is written, since
// writing the content would change the time and a read-only folder could not take it.
struct FolderAttributes {
    fs::path rel;
    std::string name;
    mode_t mode;
    struct timespec mtime;
};

void applyFolderAttributes(int root, const FolderAttributes& folder) {
    Fd parent = openParent(root, folder.rel, folder.name, false);
    Fd dir = openDirNoFollow(parent.get(), folder.rel.filename().string());
    if (dir.get() < 0) throwErrno("Unable to open folder '" + folder.name + "'");
    if (::fchmod(dir.get(), folder.mode) != 0) throwErrno("Unable to set the permissions of '" + folder.name + "'");
    const struct timespec times[2] = {{0, UTIME_OMIT}, folder.mtime};
    if (::futimens(dir.get(), times) != 0) throwErrno("Unable to set the time of '" + folder.name + "'");
}

}  // namespace

fs::path checkedEntryPath(std::string_view name) {
    if (name.empty()) refuse(name, "empty name");
    if (name.find('\0') != std::string_view::npos) refuse(name, "NUL byte in name");
    if (isAbsoluteText(name)) refuse(name, "absolute name");
    fs::path rel;
    for (std::string_view e : splitElements(name)) {
        if (e == "..") refuse(name, "\"..\" element");
        rel /= fs::path(std::string(e));
    }
    return rel.empty() ? fs::path(".") : rel;
}

void checkSymlinkTarget(std::string_view name, std::string_view target) {
    const fs::path rel = checkedEntryPath(name);
    if (target.empty()) refuse(name, "empty link target");
    if (target.find('\0') != std::string_view::npos) refuse(name, "NUL byte in link target");
    if (isAbsoluteText(target)) refuse(name, "link target is absolute");
    std::size_t depth = 0;  // folders between the target folder and the link
    for (const auto& e : rel) {
        (void)e;
        ++depth;
    }
    if (rel == ".") refuse(name, "link in place of the target folder");
    --depth;
    std::size_t ups = 0;
    bool descended = false;
    for (std::string_view e : splitElements(target)) {
        if (e == "..") {
            if (descended) refuse(name, "link target climbs after descending");
            if (++ups > depth) refuse(name, "link target leaves the target folder");
        } else {
            descended = true;
        }
    }
}

fs::path safeEntryPath(const fs::path& targetFolder, std::string_view name) {
    const fs::path rel = checkedEntryPath(name);
    return rel == "." ? targetFolder : targetFolder / rel;
}

void extractArchive(ArchiveReader& reader, const fs::path& targetFolder) {
    fs::create_directories(targetFolder);
    Fd root(::open(targetFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throwErrno("Unable to open target folder " + targetFolder.string());

    std::vector<FolderAttributes> folders;
    for (auto it = reader.begin(); it != reader.end(); ++it) {
        auto& entry = *it;
        const std::string name = entry.path();
        const fs::path rel = checkedEntryPath(name);
        const EntryType type = entry.type();
        if (rel == ".") {
            if (type == EntryType::directory) continue;
            refuse(name, "names the target folder");
        }
        Fd parent = openParent(root.get(), rel, name, true);
        const std::string leaf = rel.filename().string();

        switch (type) {
            case EntryType::directory: {
                // Owner access until the content is in; the stored bits are applied at the end.
                if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0) {
                    if (errno != EEXIST) throwErrno("Unable to create folder '" + name + "'");
                    struct stat st {};
                    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
                        refuse(name, "a link or file stands in its place");
                }
                folders.push_back({rel,
                                   name,
                                   extractedMode(entry.permissions()),
                                   {static_cast<time_t>(entry.mtime()), entry.mtimeNanoseconds()}});
                break;
            }
            case EntryType::regular: {
                clearLeaf(parent.get(), leaf, name);
                Fd out(
                    ::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (out.get() < 0) throwErrno("Unable to create '" + name + "'");
                writeContent(out.get(), entry, name);
                // The stored bits exactly (the creation mode would be cut by the umask).
                if (::fchmod(out.get(), extractedMode(entry.permissions())) != 0)
                    throwErrno("Unable to set the permissions of '" + name + "'");
                const struct timespec times[2] = {{0, UTIME_OMIT},
                                                  {static_cast<time_t>(entry.mtime()), entry.mtimeNanoseconds()}};
                if (::futimens(out.get(), times) != 0) throwErrno("Unable to set the time of '" + name + "'");
                break;
            }
            case EntryType::symlink: {
                const std::string target = entry.linkTarget();
                checkSymlinkTarget(name, target);
                clearLeaf(parent.get(), leaf, name);
                if (::symlinkat(target.c_str(), parent.get(), leaf.c_str()) != 0)
                    throwErrno("Unable to create link '" + name + "'");
                break;
            }
            case EntryType::hardlink: {
                const std::string targetName = entry.linkTarget();
                const fs::path targetRel = checkedEntryPath(targetName);
                if (targetRel == ".") refuse(name, "hard link to the target folder");
                Fd targetParent = openParent(root.get(), targetRel, targetName, false);
                // A hard link to a symbolic link is that link at a new place: its relative target
                // was checked where it was made and may climb out of the folder from here.
                struct stat targetStat {};
                if (::fstatat(targetParent.get(), targetRel.filename().c_str(), &targetStat, AT_SYMLINK_NOFOLLOW) ==
                        0 &&
                    S_ISLNK(targetStat.st_mode)) {
                    std::string linkText(static_cast<std::size_t>(targetStat.st_size) + 1, '\0');
                    const ssize_t n = ::readlinkat(targetParent.get(), targetRel.filename().c_str(), linkText.data(),
                                                   linkText.size());
                    if (n < 0 || static_cast<std::size_t>(n) >= linkText.size())
                        refuse(name, "hard link to a link that cannot be read");
                    linkText.resize(static_cast<std::size_t>(n));
                    checkSymlinkTarget(name, linkText);
                }
                clearLeaf(parent.get(), leaf, name);
                if (::linkat(targetParent.get(), targetRel.filename().c_str(), parent.get(), leaf.c_str(), 0) != 0)
                    throwErrno("Unable to create hard link '" + name + "'");
                break;
            }
            case EntryType::other: refuse(name, "device, pipe or other special entry");
        }
    }
    // Deepest last in the archive, so undone first: setting a folder's bits never touches the
    // time of the folder that holds it.
    std::set<fs::path> applied;  // a folder stored twice takes its last entry
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (applied.insert(it->rel).second) applyFolderAttributes(root.get(), *it);
}

void extractArchive(const fs::path& archivePath, const fs::path& targetFolder) {
    ArchiveReader reader(archivePath);
    extractArchive(reader, targetFolder);
}

}  // namespace bw::bm::tarxzer
