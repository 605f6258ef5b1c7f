#include "platform/Handle.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/KernelObject.h"
#include "platform/Win32Error.h"

namespace bw::platform {

using detail::KernelObject;

namespace {

struct HandleTable {
    std::mutex lock;  // guards everything below
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    std::uintptr_t next = 4;
};

// Never destroyed: handles may be closed from static destructors of other files.
HandleTable& table() {
    static auto* t = new HandleTable;
    return *t;
}

}  // namespace

HANDLE detail::registerHandle(std::shared_ptr<KernelObject> object) {
    auto& t = table();
    std::lock_guard g(t.lock);
    // Multiples of 4, as Windows hands them out; 0 and the all-ones value never occur.
    std::uintptr_t id = t.next;
    t.next += 4;
    t.objects.emplace(id, std::move(object));
    return reinterpret_cast<HANDLE>(id);
}

std::shared_ptr<KernelObject> detail::objectFromHandle(HANDLE h) {
    auto& t = table();
    {
        std::lock_guard g(t.lock);
        auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(h));
        if (it != t.objects.end()) return it->second;
    }
    setLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

bool closeHandle(HANDLE h) noexcept {
    std::shared_ptr<KernelObject> last;  // destroyed outside the lock
    auto& t = table();
    {
        std::lock_guard g(t.lock);
        auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == t.objects.end()) {
            setLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        last = std::move(it->second);
        t.objects.erase(it);
    }
    return true;
}

HANDLE duplicateHandle(HANDLE h) {
    auto obj = detail::objectFromHandle(h);
    if (!obj) return nullptr;
    return detail::registerHandle(std::move(obj));
}

}  // namespace bw::platform
