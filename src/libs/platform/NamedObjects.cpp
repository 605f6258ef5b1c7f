#include "platform/NamedObjects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/FileRead.h"
#include "platform/RuntimeDir.h"
#include "platform/Win32Error.h"

namespace fs = std::filesystem;

namespace bw::platform {

namespace detail {

namespace {

using Fd = bw::bm::utils::UniqueFd;

constexpr std::uint32_t kMagic = 0x424d4f42;  // "BMOB"
constexpr std::uint32_t kLayoutVersion = 1;

std::mutex g_hookLock;  // guards g_hook
std::function<DWORD(const std::string&)> g_hook;

DWORD faultFor(const std::string& name) {
    std::lock_guard g(g_hookLock);
    return g_hook ? g_hook(name) : ERROR_SUCCESS;
}

// Object names may hold any character but '\'; file names are kept to a safe alphabet.
std::string encodeName(std::string_view name) {
    static const char* hex = "0123456789abcdef";
    std::string out = "obj.";
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct ResolvedName {
    fs::path dir;
    std::string file;
};

// Throws Win32Error for an invalid name or an unusable folder.
ResolvedName resolveName(const std::string& name) {
    std::string_view rest = name;
    bool global = false;
    if (rest.rfind("Global\\", 0) == 0) {
        global = true;
        rest.remove_prefix(7);
    } else if (rest.rfind("Local\\", 0) == 0) {
        rest.remove_prefix(6);
    }
    if (rest.empty() || rest.find('\\') != std::string_view::npos || rest.size() > 200) {
        throwWin32("Invalid object name " + name, ERROR_BAD_PATHNAME);
    }
    return {global ? machineNamespaceDir() : runtimeDir(), encodeName(rest)};
}

// Held while objects of a folder are created, opened or removed, so that no process sees a file
// that is still being initialised or decides that a file is stale while another one opens it.
class FolderLock {
public:
    explicit FolderLock(const fs::path& dir) {
        // O_CREAT only when the file is missing: in the sticky machine folder, opening another
        // user's existing file with O_CREAT is refused where fs.protected_regular is set.
        const fs::path path = dir / ".objects.lock";
        for (int attempt = 0; fd_.get() < 0 && attempt < 3; ++attempt) {
            fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (fd_.get() < 0 && errno == ENOENT) {
                fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
                if (fd_.get() < 0 && errno == EEXIST) continue;  // made meanwhile by another process
            }
            break;
        }
        if (fd_.get() < 0) throwErrno("Cannot open the object lock of " + dir.string(), errno);
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throwErrno("Cannot lock the objects of " + dir.string(), errno);
        }
    }

private:
    Fd fd_;
};

// Whether a process holds the object file at `path` open, for a file this user may not open: the
// kernel's lock list shows the shared lock of every handle. Inode numbers alone are compared, so a
// lock on a file elsewhere with the same number counts as use; no lock list also counts as use.
bool inUse(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    std::string text;
    if (readWholeFile("/proc/locks", text) != 0) return true;
    // "1: FLOCK  ADVISORY  READ  1234 fe:00:10952789 0 EOF"; lines with "->" are blocked waiters.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" FLOCK ") == std::string::npos || line.find("->") != std::string::npos) continue;
        std::istringstream fields(line);
        std::string field;
        while (fields >> field) {
            auto colon = field.rfind(':');
            if (colon == std::string::npos || colon + 1 == field.size() || field.find(':') == colon) continue;
            if (field.substr(colon + 1) == std::to_string(st.st_ino)) return true;
        }
    }
    return false;
}

std::size_t segmentSize(std::size_t payload) { return sizeof(SegmentHeader) + payload; }

}  // namespace

Segment::~Segment() {
    // The last handle anywhere removes the file, as the last closed handle ends a named object.
    try {
        FolderLock lock(path_.parent_path());
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path_.c_str());
    } catch (...) {
        // The file stays; the next creator sees it unlocked and replaces it.
    }
    ::munmap(addr_, size_);
}

SegmentResult openSegment(const std::string& name, ObjectType type, std::size_t payload, bool create,
                          const PosixSecurity& security, const std::function<void(void*)>& init) {
    if (DWORD fault = faultFor(name)) throwWin32("Cannot open the object " + name, fault);
    auto resolved = resolveName(name);
    const std::size_t size = segmentSize(payload);
    FolderLock lock(resolved.dir);

    // The name's file, then the files that users who found it left behind by another user made.
    std::vector<fs::path> candidates{resolved.dir / resolved.file};
    {
        std::error_code ec;
        const std::string variant = resolved.file + "~";
        for (const auto& e : fs::directory_iterator(resolved.dir, ec)) {
            if (e.path().filename().string().rfind(variant, 0) == 0) candidates.push_back(e.path());
        }
    }
    for (const fs::path& path : candidates) {
        Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) {
            if (errno == ENOENT) continue;
            // Another user's object: in use, or left by an ended process (skipped, as the sticky
            // folder keeps it from being removed).
            if (errno == EACCES && !inUse(path)) continue;
            throwErrno("Cannot open the object " + name, errno);
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // No handle is open anywhere: a file left behind by a process that ended.
            fd.reset();
            if (::unlink(path.c_str()) != 0) throwErrno("Cannot replace the stale object " + name, errno);
        } else {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) throwErrno("Cannot examine the object " + name, errno);
            if (static_cast<std::size_t>(st.st_size) != size)
                throwWin32("Object " + name + " has another type", ERROR_INVALID_HANDLE);
            void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
            if (addr == MAP_FAILED) throwErrno("Cannot map the object " + name, errno);
            auto* h = static_cast<SegmentHeader*>(addr);
            if (h->magic != kMagic || h->version != kLayoutVersion || h->type != static_cast<std::uint32_t>(type) ||
                h->size != size) {
                ::munmap(addr, size);
                throwWin32("Object " + name + " has another type", ERROR_INVALID_HANDLE);
            }
            while (::flock(fd.get(), LOCK_SH) != 0) {
                if (errno != EINTR) {
                    ::munmap(addr, size);
                    throwErrno("Cannot lock the object " + name, errno);
                }
            }
            return {std::make_unique<Segment>(path, std::move(fd), addr, size), true};
        }
    }
    if (!create) throwWin32("Cannot open the object " + name, ERROR_FILE_NOT_FOUND);

    // The name's file still there belongs to another user and is left over: this user's object
    // takes the name with the user's id appended.
    fs::path path = candidates.front();
    struct stat left {};
    if (::lstat(path.c_str(), &left) == 0) {
        path += "~";
        path += std::to_string(::geteuid());
    }
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, security.mode & 0777));
    if (fd.get() < 0) throwErrno("Cannot create the object " + name, errno);
    auto fail = [&](const char* what, int err) {
        ::unlink(path.c_str());
        throwErrno(std::string(what) + " " + name, err);
    };
    if (::fchmod(fd.get(), security.mode & 0777) != 0) fail("Cannot set the mode of the object", errno);
    if (security.owner || security.group) {
        uid_t u = security.owner.value_or(static_cast<uid_t>(-1));
        gid_t g = security.group.value_or(static_cast<gid_t>(-1));
        // Only root may give an object away; others keep it as the descriptor's owner cannot be set.
        if (::fchown(fd.get(), u, g) != 0 && errno != EPERM) fail("Cannot set the owner of the object", errno);
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) fail("Cannot size the object", errno);
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) fail("Cannot map the object", errno);
    auto* h = static_cast<SegmentHeader*>(addr);
    try {
        init(static_cast<char*>(addr) + sizeof(SegmentHeader));
    } catch (...) {
        ::munmap(addr, size);
        ::unlink(path.c_str());
        throw;
    }
    h->type = static_cast<std::uint32_t>(type);
    h->size = static_cast<std::uint32_t>(size);
    h->version = kLayoutVersion;
    h->magic = kMagic;
    if (::flock(fd.get(), LOCK_SH) != 0) {
        ::munmap(addr, size);
        fail("Cannot lock the object", errno);
    }
    return {std::make_unique<Segment>(path, std::move(fd), addr, size), false};
}

PosixSecurity securityFrom(const SECURITY_ATTRIBUTES* sa) {
    if (!sa || !sa->lpSecurityDescriptor) return PosixSecurity{};  // default: owner only
    return toPosix(*sa->lpSecurityDescriptor, 0600);
}

}  // namespace detail

void setNamedObjectFaultHook(std::function<DWORD(const std::string& name)> hook) {
    std::lock_guard g(detail::g_hookLock);
    detail::g_hook = std::move(hook);
}

}  // namespace bw::platform
