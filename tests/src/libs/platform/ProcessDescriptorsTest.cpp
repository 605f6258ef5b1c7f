// Descriptors handed to a started program under numbers of its own, and its own process group.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace bw::platform {
namespace {

// Writes "<pid> <pgid>" to descriptor 4 and echoes one line from descriptor 3 back on 4.
BM_TEST_CHILD(echo_on_extra_fds) {
    char buf[64] = {};
    const ssize_t n = ::read(3, buf, sizeof buf - 1);
    const std::string reply = std::to_string(::getpid()) + " " + std::to_string(::getpgrp()) + " " +
                              std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return ::write(4, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 1;
}

TEST(ProcessDescriptors, ExtraDescriptorsArriveUnderTheirNumbersAndTheChildLeadsAGroup) {
    for (bool newGroup : {false, true}) {
        int toChild[2], fromChild[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toChild), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fromChild), 0);
        SpawnOptions opt;
        opt.argv = {test::selfExe().string(), "--bm-test-child=echo_on_extra_fds"};
        // Crossed on purpose: the child's 4 is a descriptor that could be taken by the 3 first.
        opt.extraFds = {{toChild[1], 3}, {fromChild[1], 4}};
        opt.newProcessGroup = newGroup;
        Process p = Process::spawn(opt);
        ::close(toChild[1]);
        ::close(fromChild[1]);
        ASSERT_EQ(::write(toChild[0], "ping", 4), 4);
        std::string got;
        char buf[128];
        ssize_t n;
        while ((n = ::read(fromChild[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(p.wait(), 0);
        const std::string pid = std::to_string(p.pid());
        const std::string group = newGroup ? pid : std::to_string(::getpgrp());
        EXPECT_EQ(got, pid + " " + group + " ping") << "new group: " << newGroup;
        ::close(toChild[0]);
        ::close(fromChild[0]);
    }
}

// A child gets its standard streams and what it is handed, nothing else: a descriptor opened
// without close-on-exec stays here unless it is handed over under a number of the child's own.
TEST(ProcessDescriptors, AChildGetsOnlyTheDescriptorsItIsHanded) {
    const auto file = test::makeTempDir("withheld") / "open-here";
    test::writeFile(file, "x");
    const int fd = ::open(file.c_str(), O_RDONLY);  // inheritable on purpose
    ASSERT_GE(fd, 0);
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> handed;
        bool childHoldsIt;
    } cases[] = {
        {"not handed over", {}, false},
        {"handed over", {{fd, 9}}, true},
        {"another one handed over", {{STDOUT_FILENO, 7}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions opt;
        opt.argv = {test::selfExe().string(), "--bm-test-child=holds_fd_to", file.string()};
        opt.extraFds = c.handed;
        EXPECT_EQ(Process::spawn(opt).wait(), c.childHoldsIt ? 1 : 0);
    }
    ::close(fd);
}

}  // namespace
}  // namespace bw::platform
