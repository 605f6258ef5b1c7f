#include "platform/SocketReadiness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Synch.h"

namespace bw::platform {
namespace {

using bw::bm::utils::UniqueFd;

struct Pair {
    UniqueFd a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

using ReadyList = std::vector<std::pair<std::uint64_t, unsigned>>;

ReadyList collected(SocketReadiness& set) {
    ReadyList out;
    for (const auto& r : set.collect()) out.emplace_back(r.token, r.events);
    return out;
}

TEST(SocketReadiness, SignalledWhileADescriptorIsReady) {
    auto [handle, set] = SocketReadiness::create();
    UniqueHandle owner(handle);
    Pair one, two;
    ASSERT_TRUE(set->add(one.a.get(), SocketReadiness::Readable, 7));
    ASSERT_TRUE(set->add(two.a.get(), SocketReadiness::Readable, 8));
    EXPECT_EQ(waitForSingleObject(handle, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(collected(*set).empty());

    ASSERT_EQ(::write(two.b.get(), "x", 1), 1);
    EXPECT_EQ(waitForSingleObject(handle, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(collected(*set), (ReadyList{{8, SocketReadiness::Readable}}));
    // Level-triggered: still ready until the byte is read; nothing is consumed by a wait.
    EXPECT_EQ(waitForSingleObject(handle, 0), WAIT_OBJECT_0);
    char c;
    ASSERT_EQ(::read(two.a.get(), &c, 1), 1);
    // What the last wait saw is handed out once more; after that the set is quiet.
    set->collect();
    EXPECT_EQ(waitForSingleObject(handle, 0), WAIT_TIMEOUT);

    // A peer that closes is reported as readable and hung up.
    one.b.reset();
    EXPECT_EQ(waitForSingleObject(handle, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(collected(*set), (ReadyList{{7, SocketReadiness::Readable | SocketReadiness::Hangup}}));
    ASSERT_TRUE(set->remove(one.a.get()));
    EXPECT_EQ(waitForSingleObject(handle, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(collected(*set).empty());

    // Watching for room to write.
    ASSERT_TRUE(set->modify(two.a.get(), SocketReadiness::Writable, 9));
    EXPECT_EQ(collected(*set), (ReadyList{{9, SocketReadiness::Writable}}));
    EXPECT_FALSE(set->add(two.a.get(), SocketReadiness::Readable, 10));
    EXPECT_FALSE(set->remove(-1));
}

TEST(SocketReadiness, OneShotTimer) {
    auto [handle, set] = SocketReadiness::create();
    UniqueHandle owner(handle);
    ASSERT_TRUE(set->armTimer(42, 1));
    EXPECT_EQ(waitForSingleObject(handle, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(collected(*set), (ReadyList{{42, SocketReadiness::Readable}}));
    // Reported once.
    EXPECT_EQ(waitForSingleObject(handle, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(collected(*set).empty());
    // A cancelled timer is not reported, fired or not.
    ASSERT_TRUE(set->armTimer(43, 0));
    set->cancelTimer();
    EXPECT_TRUE(collected(*set).empty());
    EXPECT_EQ(waitForSingleObject(handle, 0), WAIT_TIMEOUT);
}

}  // namespace
}  // namespace bw::platform
