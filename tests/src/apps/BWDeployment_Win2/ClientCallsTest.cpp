// The line of calls to a client's call-back object: a client that stops answering holds neither
// the caller nor, at exit, the process.
#include "BWDeployment_Win2/ClientCalls.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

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

// What a lost client's late answer during the exit is observed by (never freed: it is used
// while the process's statics go).
struct ClientCallsTestLateAnswer {
    std::promise<void> answer;
    std::atomic<long> lineThread{0};
    std::atomic<bool> furtherCall{false};
};
ClientCallsTestLateAnswer& clientCallsTestLateAnswer() {
    static auto* late = new ClientCallsTestLateAnswer;
    return *late;
}

// Ends an exit step once the lost line's thread ended. 4: the line's thread did not end; 5: it
// made the call queued behind the answer.
[[noreturn]] void clientCallsTestEndOnceTheLineEnded(long lineThread, const std::atomic<bool>& furtherCall) {
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(lineThread);
    const bool ended = test::waitFor([&] { return !std::filesystem::exists(task); }, 30s);
    std::fflush(nullptr);
    std::_Exit(!ended ? 4 : furtherCall.load() ? 5 : 0);
}

// Runs after the exit cancelled the wait for the lost line: the client answers now.
void clientCallsTestAnswerDuringTheExit() {
    auto& late = clientCallsTestLateAnswer();
    late.answer.set_value();
    clientCallsTestEndOnceTheLineEnded(late.lineThread.load(), late.furtherCall);
}

TEST(ClientCallLineDeathTest, ALostClientAnsweringDuringTheExitGetsNoFurtherCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the line's statics are made, so it runs after their exit steps.
            std::atexit(clientCallsTestAnswerDuringTheExit);
            setClientAnswerLimit(50ms);
            {
                ClientCallLine line;
                const bp::HRESULT hr = line.call([] {
                    auto& late = clientCallsTestLateAnswer();
                    late.lineThread = static_cast<long>(::gettid());
                    late.answer.get_future().wait();
                    return bp::S_OK;
                });
                if (hr != bp::RPC_E_TIMEOUT) std::_Exit(3);
                line.callEvenIfLost([] {
                    clientCallsTestLateAnswer().furtherCall = true;
                    return bp::S_OK;
                });
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// A lost client answers before the exit, and the exit begins while the line lets go of what the
// answered call held (observed by the atexit step below, never freed).
struct ClientCallsTestExitWhileReleasing {
    std::promise<void> answer;
    std::promise<void> releasing;
    std::promise<void> exitBegan;
    std::atomic<long> lineThread{0};
    std::atomic<bool> furtherCall{false};
};
ClientCallsTestExitWhileReleasing& clientCallsTestExitWhileReleasing() {
    static auto* state = new ClientCallsTestExitWhileReleasing;
    return *state;
}

// Runs after the exit cancelled the wait for the lost line.
void clientCallsTestExitBeganWhileReleasing() {
    auto& state = clientCallsTestExitWhileReleasing();
    state.exitBegan.set_value();
    clientCallsTestEndOnceTheLineEnded(state.lineThread.load(), state.furtherCall);
}

// Held by the lost client's call; its release waits until the exit began.
struct ClientCallsTestHeldUntilTheExit {
    ClientCallsTestHeldUntilTheExit() = default;
    ClientCallsTestHeldUntilTheExit(const ClientCallsTestHeldUntilTheExit&) = delete;
    ClientCallsTestHeldUntilTheExit& operator=(const ClientCallsTestHeldUntilTheExit&) = delete;
    ~ClientCallsTestHeldUntilTheExit() {
        auto& state = clientCallsTestExitWhileReleasing();
        state.releasing.set_value();
        state.exitBegan.get_future().wait();
    }
};

TEST(ClientCallLineDeathTest, AnExitThatBeginsWhileALostClientsAnswerIsReleasedMakesNoFurtherCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the line's statics are made, so it runs after their exit steps.
            std::atexit(clientCallsTestExitBeganWhileReleasing);
            setClientAnswerLimit(50ms);
            auto& state = clientCallsTestExitWhileReleasing();
            {
                ClientCallLine line;
                auto held = std::make_shared<ClientCallsTestHeldUntilTheExit>();
                const bp::HRESULT hr = line.call([held] {
                    auto& late = clientCallsTestExitWhileReleasing();
                    late.lineThread = static_cast<long>(::gettid());
                    late.answer.get_future().wait();
                    return bp::S_OK;
                });
                held.reset();  // the call keeps the only reference
                if (hr != bp::RPC_E_TIMEOUT) std::_Exit(3);
                line.callEvenIfLost([] {
                    clientCallsTestExitWhileReleasing().furtherCall = true;
                    return bp::S_OK;
                });
            }
            state.answer.set_value();
            state.releasing.get_future().wait();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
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
