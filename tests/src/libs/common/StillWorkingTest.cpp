#include "common/StillWorking.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/UniqueFd.h"
#include "support/TestSupport.h"

namespace {

std::atomic<int> g_signs{0};
void countSign() noexcept { ++g_signs; }

// A flush of a file system with data written shows life and says how it ended; one of a descriptor
// that is not open fails with its errno rather than hanging or passing for done.
TEST(StillWorking, AFlushShowsLifeAndSaysHowItEnded) {
    const auto folder = bw::test::makeTempDir("flush");
    bw::test::writeFile(folder / "written", std::string(std::size_t{16} << 20, 'w'));
    const bw::bm::utils::UniqueFd open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(open);
    const int closed = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(closed, 0);
    ::close(closed);
    const struct {
        const char* what;
        int fd;
        int error;
    } cases[] = {{"an open folder", open.get(), 0}, {"a closed descriptor", closed, EBADF}};
    bw::bm::utils::setLifeSink(&countSign);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_signs = 0;
        EXPECT_EQ(bw::bm::utils::syncFileSystemShowingLife(c.fd), c.error) << std::strerror(c.error);
        EXPECT_GE(g_signs.load(), 1);
    }
    bw::bm::utils::setLifeSink(nullptr);
}

// A flush that does not end (a hung syncfs) while the count it is judged by keeps moving (other
// writers on the same device, or the whole system's count) shows life only up to its ceiling: past
// it the flush counts as stopped, so that it cannot keep a stuck worker alive for ever. A count that
// stands still (a stalled disk) shows no life at all; a moving one within the ceiling does.
TEST(StillWorking, AFlushShowsLifeOnlyWhileItsCountMovesAndNotPastItsCeiling) {
    using namespace std::chrono_literals;
    constexpr int kLooks = 12;
    const struct {
        const char* what;
        bool moves;
        std::chrono::milliseconds ceiling;
        bool showsLife;
    } cases[] = {
        {"a count that moves, within the ceiling", true, std::chrono::hours(1), true},
        {"a count that stands still", false, std::chrono::hours(1), false},
        {"a count that moves, past the ceiling", true, 0ms, false},
    };
    bw::bm::utils::setLifeSink(&countSign);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_signs = 0;
        std::mutex lock;
        std::condition_variable looked;
        int looks = 0;
        unsigned long long count = 0;
        // The flush is held until the waiting thread has looked at the count kLooks times.
        const auto flush = [&] {
            std::unique_lock guard(lock);
            looked.wait(guard, [&] { return looks >= kLooks; });
            return EIO;
        };
        const auto written = [&]() -> std::optional<unsigned long long> {
            std::lock_guard guard(lock);
            ++looks;
            if (c.moves) ++count;
            looked.notify_all();
            return count;
        };
        EXPECT_EQ(bw::bm::utils::detail::flushShowingLife(flush, written, 5ms, c.ceiling), EIO);
        // The sign once the flush has ended is always given; the rest came while it ran.
        const int whileRunning = g_signs.load() - 1;
        if (c.showsLife)
            EXPECT_GE(whileRunning, kLooks - 1);
        else
            EXPECT_EQ(whileRunning, 0);
    }
    bw::bm::utils::setLifeSink(nullptr);
}

}  // namespace
