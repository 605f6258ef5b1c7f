#include "common/StillWorking.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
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
// How long a flush may show life at most: gigabytes written out to a slow disk, with room.
constexpr auto kFlushLifeCeiling = std::chrono::minutes(10);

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
    return detail::flushShowingLife([fd] { return ::syncfs(fd) == 0 ? 0 : errno; },
                                    [dev = st.st_dev] { return writtenSoFar(dev); }, kFlushLook, kFlushLifeCeiling);
}

namespace detail {

int flushShowingLife(const std::function<int()>& flush,
                     const std::function<std::optional<unsigned long long>()>& written, std::chrono::milliseconds look,
                     std::chrono::milliseconds ceiling) {
    struct Flush {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        int error = 0;
    };
    const auto state = std::make_shared<Flush>();
    std::thread runner;
    try {
        runner = std::thread([state, flush] {
            const int error = flush();
            std::lock_guard guard(state->lock);
            state->done = true;
            state->error = error;
            state->ended.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to spare: the flush goes on here, silent as it is.
        const int error = flush();
        stillWorking("sync");
        return error;
    }
    const auto started = std::chrono::steady_clock::now();
    std::optional<unsigned long long> last = written();
    {
        std::unique_lock guard(state->lock);
        while (!state->ended.wait_for(guard, look, [&] { return state->done; })) {
            guard.unlock();
            const std::optional<unsigned long long> now = written();
            // The count may move for other writers than this flush (the whole system's count, or
            // another file system on the same device): past the ceiling a flush that has not ended
            // counts as stopped, so that it cannot keep a stuck worker alive for ever.
            if (now && (!last || *now != *last) && std::chrono::steady_clock::now() - started < ceiling)
                stillWorking("sync");
            last = now;
            guard.lock();
        }
    }
    runner.join();
    stillWorking("sync");
    return state->error;
}

}  // namespace detail

}  // namespace bw::bm::utils
