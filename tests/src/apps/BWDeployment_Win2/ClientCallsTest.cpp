// The line of calls to a client's call-back object: a client that stops answering holds neither
// the caller nor, at exit, the process.
#include "BWDeployment_Win2/ClientCalls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "common/OwnedThreads.h"
#include "platform/ComError.h"
#include "support/TestSupport.h"

namespace bw::bm::deployment_service {
namespace {

namespace bp = bw::platform;
using namespace std::chrono_literals;

TEST(ClientCallLineDeathTest, TheExitDoesNotWaitForALostClientsCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = std::chrono::steady_clock::now();
    // The exit would wait a minute for the owned threads still running: a lost call that it
    // waited for would show.
    EXPECT_EXIT(
        {
            utils::setOwnedThreadsExitWait(60s);
            setClientAnswerLimit(50ms);
            std::promise<void> never;
            std::future<void> answer = never.get_future();
            {
                ClientCallLine line;
                const bp::HRESULT hr = line.call([&answer] {
                    answer.wait();  // a client stuck in its handler
                    return bp::S_OK;
                });
                if (hr != bp::RPC_E_TIMEOUT || !line.lost()) std::_Exit(3);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the exit waited for the lost client's call";
}

TEST(ClientCallLine, ALostClientsLateAnswerStillEndsItsLine) {
    setClientAnswerLimit(50ms);
    std::promise<void> release;
    std::shared_future<void> answer = release.get_future().share();
    const std::size_t before = utils::runningOwnedThreads();
    {
        ClientCallLine line;
        EXPECT_EQ(line.call([answer] {
            answer.wait();
            return bp::S_OK;
        }),
                  bp::RPC_E_TIMEOUT);
        EXPECT_TRUE(line.lost());
        EXPECT_EQ(line.call([] { return bp::S_OK; }), bp::RPC_E_TIMEOUT);
    }
    // The line's thread is waited for by an owned thread until the client answers after all.
    EXPECT_EQ(utils::runningOwnedThreads(), before + 1);
    release.set_value();
    EXPECT_TRUE(test::waitFor([&] { return utils::runningOwnedThreads() == before; }));
    setClientAnswerLimit(30s);
}

}  // namespace
}  // namespace bw::bm::deployment_service
