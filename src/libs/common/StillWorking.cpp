#include "common/StillWorking.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace bw::bm::utils {

namespace {

std::atomic<LifeSink> g_sink{nullptr};
std::atomic<LifeTestHook> g_testHook{nullptr};

// How often a running flush is looked at.
constexpr auto kFlushLook = std::chrono::milliseconds(250);

// Sectors the device under `dev` has written (the seventh field of its stat), when the device has
// one; else the pages the whole system has written out (nr_written). Both only grow.
std::optional<unsigned long long> writtenSoFar(dev_t dev) {
    {
        std::ifstream stat("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "/stat");
        unsigned long long field = 0;
        int read = 0;
        while (read < 7 && stat >> field) ++read;
        if (read == 7) return field;
    }
    std::ifstream vmstat("/proc/vmstat");
    std::string name;
    unsigned long long value = 0;
    while (vmstat >> name >> value)
        if (name == "nr_written") return value;
    return std::nullopt;
}

}  // namespace

void setLifeSink(LifeSink sink) noexcept { g_sink.store(sink); }

void setLifeTestHook(LifeTestHook hook) noexcept { g_testHook.store(hook); }

void stillWorking(const char* step) noexcept {
    if (LifeSink sink = g_sink.load()) sink();
    if (LifeTestHook hook = g_testHook.load(); hook && step) hook(step);
}

int syncFileSystemShowingLife(int fd) {
    // Nobody watches this process: no thread is needed to tell anyone.
    if (!g_sink.load() && !g_testHook.load()) return ::syncfs(fd) == 0 ? 0 : errno;
    stillWorking("sync");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    struct Flush {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        int error = 0;
    };
    const auto flush = std::make_shared<Flush>();
    std::thread runner;
    try {
        runner = std::thread([flush, fd] {
            const int error = ::syncfs(fd) == 0 ? 0 : errno;
            std::lock_guard guard(flush->lock);
            flush->done = true;
            flush->error = error;
            flush->ended.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to spare: the flush goes on here, silent as it is.
        const int error = ::syncfs(fd) == 0 ? 0 : errno;
        stillWorking("sync");
        return error;
    }
    std::optional<unsigned long long> last = writtenSoFar(st.st_dev);
    {
        std::unique_lock guard(flush->lock);
        while (!flush->ended.wait_for(guard, kFlushLook, [&] { return flush->done; })) {
            guard.unlock();
            const std::optional<unsigned long long> now = writtenSoFar(st.st_dev);
            if (now && (!last || *now != *last)) stillWorking("sync");
            last = now;
            guard.lock();
        }
    }
    runner.join();
    stillWorking("sync");
    return flush->error;
}

}  // namespace bw::bm::utils
