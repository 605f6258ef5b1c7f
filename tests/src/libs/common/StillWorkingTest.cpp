#include "common/StillWorking.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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

}  // namespace
