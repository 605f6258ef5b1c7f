#pragma once
// Internal to bm_platform: named objects, each a small file of shared memory in the runtime folder
// (per user) or the user's folder of the machine namespace (Global\), locked shared by every
// handle to it.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/UniqueFd.h"
#include "platform/KernelObject.h"
#include "platform/Sddl.h"
#include "platform/Synch.h"

namespace bw::platform::detail {

struct SegmentHeader {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t type;
    std::uint32_t size;
};

// The mapping of one named object's file; the last one anywhere removes the file (unless it was
// opened in another user's folder, which is that user's to clean up).
class Segment {
public:
    Segment(std::filesystem::path path, bw::bm::utils::UniqueFd fd, void* addr, std::size_t size, bool foreign)
            : path_(std::move(path)), fd_(std::move(fd)), addr_(addr), size_(size), foreign_(foreign) {}
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment();
    void* data() const noexcept { return static_cast<char*>(addr_) + sizeof(SegmentHeader); }
    int fd() const noexcept { return fd_.get(); }

private:
    std::filesystem::path path_;
    bw::bm::utils::UniqueFd fd_;
    void* addr_;
    std::size_t size_;
    bool foreign_;
};

// Whether an object whose handles are all closed still holds what its next opener must learn: a
// mutex whose holder ended while holding it, until a locker is told it was abandoned (Synch.cpp).
// Such a file is kept, and opened again rather than replaced.
bool outlivesItsHandles(ObjectType type, const void* payload);

struct SegmentResult {
    std::unique_ptr<Segment> segment;
    bool existed = false;
};

// Opens (or, with `create`, creates) the named object. `init` fills a new object's payload.
// `ofUser`: a Global\ object of that user rather than of this process's; another user's objects
// are opened only, never created or cleaned up, and without taking that user's folder lock.
// Throws Win32Error with the Win32 code of the failure.
SegmentResult openSegment(const std::string& name, ObjectType type, std::size_t payload, bool create,
                          const PosixSecurity& security, const std::function<void(void*)>& init,
                          std::optional<uid_t> ofUser = std::nullopt);

PosixSecurity securityFrom(const SECURITY_ATTRIBUTES* sa);

}  // namespace bw::platform::detail
