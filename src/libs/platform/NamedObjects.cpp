#include "platform/NamedObjects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/Mutex.h"
#include "platform/RuntimeDir.h"
#include "platform/Win32Error.h"

namespace fs = std::filesystem;

namespace bw::platform {

namespace detail {

namespace {

using Fd = bw::bm::utils::UniqueFd;

constexpr std::uint32_t kMagic = 0x424d4f42;  // "BMOB"
constexpr std::uint32_t kLayoutVersion = 1;

bw::Mutex g_hookLock;
std::function<DWORD(const std::string&)> g_hook BM_GUARDED_BY(g_hookLock);

DWORD faultFor(const std::string& name) {
    bw::MutexLock g(g_hookLock);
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
    bool foreign = false;  // in another user's folder
};

// Throws Win32Error for an invalid name or an unusable folder.
ResolvedName resolveName(const std::string& name, std::optional<uid_t> ofUser) {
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
    if (!global) {
        if (ofUser && *ofUser != ::geteuid())
            throwWin32("Another user's object must be global: " + name, ERROR_BAD_PATHNAME);
        return {runtimeDir(), encodeName(rest), false};
    }
    const uid_t uid = ofUser.value_or(::geteuid());
    const bool own = uid == ::geteuid();
    return {userObjectDir(uid, ::getegid(), own), encodeName(rest), !own};
}

// Held while objects of a folder are created, opened or removed, so that no process sees a file
// that is still being initialised or decides that a file is stale while another one opens it. Only
// the folder's user takes it: its folder is its own, so no other user can hold it.
class FolderLock {
public:
    explicit FolderLock(const fs::path& dir) {
        const fs::path path = dir / ".objects.lock";
        fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd_.get() < 0) throwErrno("Cannot open the object lock of " + dir.string(), errno);
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throwErrno("Cannot lock the objects of " + dir.string(), errno);
        }
    }

private:
    Fd fd_;
};

std::size_t segmentSize(std::size_t payload) { return sizeof(SegmentHeader) + payload; }

// Maps an object file opened at `path` and checks it is of `type`; takes its shared lock.
std::unique_ptr<Segment> mapSegment(const fs::path& path, Fd fd, const std::string& name, ObjectType type,
                                    std::size_t size, bool foreign) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwErrno("Cannot examine the object " + name, errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != size)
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
    return std::make_unique<Segment>(path, std::move(fd), addr, size, foreign);
}

// Whether the object file `fd`, which no handle has open, is of `type` and must outlive its
// handles.
bool unusedObjectOutlives(int fd, ObjectType type, std::size_t size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != size) return false;
    void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return false;
    const auto* h = static_cast<const SegmentHeader*>(addr);
    const bool outlives = h->magic == kMagic && h->version == kLayoutVersion &&
                          h->type == static_cast<std::uint32_t>(type) && h->size == size &&
                          outlivesItsHandles(type, static_cast<const char*>(addr) + sizeof(SegmentHeader));
    ::munmap(addr, size);
    return outlives;
}

}  // namespace

Segment::~Segment() {
    // The last handle anywhere removes the file, as the last closed handle ends a named object;
    // but a mutex whose holder ended holding it stays for its next holder to be told.
    if (!foreign_) {
        try {
            FolderLock lock(path_.parent_path());
            const auto type = static_cast<ObjectType>(static_cast<const SegmentHeader*>(addr_)->type);
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 && !outlivesItsHandles(type, data()))
                ::unlink(path_.c_str());
        } catch (...) {
            // The file stays; the next creator sees it unlocked and replaces it.
        }
    }
    ::munmap(addr_, size_);
}

SegmentResult openSegment(const std::string& name, ObjectType type, std::size_t payload, bool create,
                          const PosixSecurity& security, const std::function<void(void*)>& init,
                          std::optional<uid_t> ofUser) {
    if (DWORD fault = faultFor(name)) throwWin32("Cannot open the object " + name, fault);
    const auto resolved = resolveName(name, ofUser);
    const std::size_t size = segmentSize(payload);
    const fs::path path = resolved.dir / resolved.file;

    if (resolved.foreign) {
        // Another user's object, opened by root: never waits on that user's lock, never removes.
        if (create) throwWin32("Cannot create an object of another user: " + name, ERROR_ACCESS_DENIED);
        Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.get() < 0) {
            if (errno == ENOENT) throwWin32("Cannot open the object " + name, ERROR_FILE_NOT_FOUND);
            throwErrno("Cannot open the object " + name, errno);
        }
        // No handle open anywhere (or one still being made): the object does not exist.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            throwWin32("Cannot open the object " + name, ERROR_FILE_NOT_FOUND);
        return {mapSegment(path, std::move(fd), name, type, size, true), true};
    }

    FolderLock lock(resolved.dir);
    {
        Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0 && errno != ENOENT) throwErrno("Cannot open the object " + name, errno);
        if (fd.get() >= 0) {
            // Another handle keeps it, or no handle is open anywhere but it must outlive them.
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || unusedObjectOutlives(fd.get(), type, size))
                return {mapSegment(path, std::move(fd), name, type, size, false), true};
            // A file left behind by a process that ended.
            fd.reset();
            if (::unlink(path.c_str()) != 0) throwErrno("Cannot replace the stale object " + name, errno);
        }
    }
    if (!create) throwWin32("Cannot open the object " + name, ERROR_FILE_NOT_FOUND);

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
    return {std::make_unique<Segment>(path, std::move(fd), addr, size, false), false};
}

PosixSecurity securityFrom(const SECURITY_ATTRIBUTES* sa) {
    if (!sa || !sa->lpSecurityDescriptor) return PosixSecurity{};  // default: owner only
    return toPosix(*sa->lpSecurityDescriptor, 0600);
}

}  // namespace detail

void setNamedObjectFaultHook(std::function<DWORD(const std::string& name)> hook) {
    bw::MutexLock g(detail::g_hookLock);
    detail::g_hook = std::move(hook);
}

}  // namespace bw::platform
