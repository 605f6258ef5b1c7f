// The helper's bridge worker in this process against real listeners of the pipe layer, and the
// helper program's entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrindleManagerNext/bm_cef_helper/IPCWorker.h"
#include "ipc/Connect.h"
#include "ipc/Listener.h"
#include "platform/Process.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace bw::bm::cefhelper {
namespace {

using namespace std::chrono_literals;

// A server end on a test loop: keeps every connection and notes what arrives.
class WorkerTestServer : public ipc::Listener::Delegate, public ipc::Connection::Delegate {
public:
    // Nothing listens yet after construction. The name is served from start() on, which lets a
    // test choose the moment the server appears.
    WorkerTestServer(test::MainLoopThread& loop, std::string name) : loop_(loop), name_(std::move(name)) {}
    // Destruction goes through stop(), so the listener is destroyed in a call on the loop. After
    // an earlier stop() the reset finds a null pointer and does nothing.
    ~WorkerTestServer() override { stop(); }
    void start() {
        loop_.call([this] { listener_ = ipc::Listener::create(name_, this).second; });
    }
    // Closes every connection of the endpoint.
    void stop() {
        loop_.call([this] { listener_.reset(); });
    }
    bool ListenerConnectionAccepted(ipc::Listener*, ipc::Connection* c) override {
        // Makes this object the receiver of the connection's messages too;
        // ConnectionMessageArrived depends on it.
        c->setDelegate(this);
        ++accepted;
        return true;
    }
    void ListenerClosed(ipc::Listener*, ipc::Connection*) override {}
    void ConnectionMessageArrived(ipc::Connection*, const char* data, unsigned size) override {
        // Messages are noted here while the test's thread polls received(), so both take the lock.
        // received() hands out a copy, which stays valid as more arrive.
        std::lock_guard g(lock);
        messages.emplace_back(data, size);
    }
    void ConnectionClosed(ipc::Connection*) override {}
    std::vector<std::string> received() {
        std::lock_guard g(lock);
        return messages;
    }

    std::atomic<int> accepted{0};
    std::mutex lock;
    std::vector<std::string> messages;

private:
    test::MainLoopThread& loop_;
    std::string name_;
    std::unique_ptr<ipc::Listener> listener_;
};

TEST(IPCWorker, GivesIdsFromOneSendsAndForgetsClosedOrDisconnectedConnections) {
    EXPECT_EQ(test::failureOf([] { IPCWorker::instance(); }), "IPCWorker instance has not been created");
    // The loop is declared before the servers and so outlives them: their destructors still call
    // into it.
    test::MainLoopThread loop;
    WorkerTestServer main(loop, "BrindleManagerBridge.Main"), ui(loop, "BrindleManagerBridge.UI");
    main.start();
    ui.start();
    auto worker = IPCWorkerWin::create();
    ASSERT_EQ(&IPCWorker::instance(), worker.get());
    // Two page contexts, each with its pair.
    std::vector<std::uint64_t> ids;
    // Each pass connects to Main first and UI second, so ids 1 and 3 belong to Main, 2 and 4 to
    // UI. The checks below rely on this.
    for (int context = 0; context < 2; ++context) {
        ids.push_back(worker->connect("BrindleManagerBridge.Main", nullptr).get());
        ids.push_back(worker->connect("BrindleManagerBridge.UI", nullptr).get());
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(worker->send(1, R"({"type":"method","name":"getAppURL","uid":1,"args":[]})").get());
    EXPECT_TRUE(worker->send(3, "second").get());
    // A send's true answer does not show that the server has noted the message yet, so the test
    // polls for both.
    EXPECT_TRUE(test::waitFor([&] { return main.received().size() == 2; }));
    EXPECT_EQ(main.received()[0], R"({"type":"method","name":"getAppURL","uid":1,"args":[]})");
    // An id that was never given out is answered with false, not with an exception.
    EXPECT_FALSE(worker->send(99, "nobody").get());

    EXPECT_TRUE(worker->disconnect(2).get());
    EXPECT_FALSE(worker->disconnect(2).get());
    EXPECT_FALSE(worker->send(2, "gone").get());
    // Connection 4 goes to the same server as the disconnected 2; forgetting one must not touch
    // the other.
    EXPECT_TRUE(worker->send(4, "still there").get());

    // The server ends: the worker forgets both of its connections.
    main.stop();
    // The worker may learn of the closing a little later, so sends are repeated until both ids are
    // refused.
    EXPECT_TRUE(test::waitFor([&] { return !worker->send(1, "x").get() && !worker->send(3, "x").get(); }));
    EXPECT_FALSE(worker->disconnect(1).get());
    EXPECT_TRUE(worker->send(4, "ui goes on").get());

    worker.reset();
    EXPECT_EQ(test::failureOf([] { IPCWorker::instance(); }), "IPCWorker instance has not been created");
}

TEST(IPCWorker, TasksPostedBeforeTheLoopRunsRunInOrderOnTheWorker) {
    // Unlike create(), whose worker the other tests use straight away, make() leaves start() to
    // the caller, so tasks can be queued first.
    auto worker = IPCWorkerWin::make();
    std::vector<int> order;
    std::thread::id ranOn;
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(worker->post([&order, &ranOn, i] {
            order.push_back(i);
            ranOn = std::this_thread::get_id();
        }));
    worker->start();
    // A send of an unknown id is answered after the three.
    EXPECT_FALSE(worker->send(7, "x").get());
    // order and ranOn need no lock: the worker wrote them before it answered the send whose get()
    // has returned.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    worker->stop();
    // After stop() a post reports refusal by its return value, whereas a send fails with an
    // exception.
    EXPECT_FALSE(worker->post([] {}));
    EXPECT_EQ(test::failureOf([&] { worker->send(1, "x").get(); }), "The IPC worker does not run.");
}

TEST(IPCWorker, ConnectingRetriesSixteenTimesAndReachesAServerThatStartsMeanwhile) {
    auto worker = IPCWorkerWin::create();
    // Nobody serves the name: 16 attempts, 15 pauses of 50 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test::failureOf([&] { worker->connect("BrindleManagerBridge.Main", nullptr).get(); }),
              "Cannot connect to the Cpp bridging service, error code 2");
    // 15 pauses of 50 ms make 750 ms. Only the lower bound is checked, since a busy machine may
    // take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);

    // The server starts between the third and the fourth attempt.
    test::MainLoopThread loop;
    WorkerTestServer main(loop, "BrindleManagerBridge.Main");
    // The hook holds a reference to main, so it is removed again before main goes out of scope.
    ipc::setConnectRetryHook([&](int retry, platform::DWORD) {
        if (retry == 3) main.start();
    });
    test::LogCapture log;
    const auto id = worker->connect("BrindleManagerBridge.Main", nullptr).get();
    ipc::setConnectRetryHook({});
    // The failed connect above used up no id: the first success still gets 1.
    EXPECT_EQ(id, 1u);
    EXPECT_TRUE(log.contains("debug Connection succeeded at attempt 3")) << log.text();
    EXPECT_TRUE(test::waitFor([&] { return main.accepted == 1; }));
}

// The program's entry for each kind of process.
TEST(HelperEntry, OtherKindsRunWithoutAWorkerAndARendererNeedsItsRelay) {
    // outLines must open the standard output in this order, and notInOut may appear nowhere in it.
    // The exit code also picks which text is expected on standard error.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> outLines;
        std::string notInOut;
    };
    const std::vector<Case> cases = {
        {{"--type=gpu-process"},
         0,
         {"process type: gpu-process", "Creating an OTHER type app object"},
         "IPC WORKER STARTED"},
        {{"--type=utility", "--foo"}, 0, {"process type: utility", "Creating an OTHER type app object"}, "RENDERER"},
        {{"--type=renderer"},
         1,
         {"process type: renderer", "Creating a RENDERER type app object", "IPC WORKER STARTED", "IPC WORKER DONE",
          "IPCWorker dtor"},
         "OTHER"},
        {{"--type=renderer", "--bm-relay-fd=57"}, 1, {"process type: renderer"}, "OTHER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        platform::SpawnOptions opt;
        opt.argv = {BM_CEF_HELPER_PATH};
        opt.argv.insert(opt.argv.end(), c.args.begin(), c.args.end());
        opt.stdoutMode = platform::StdioMode::Pipe;
        opt.stderrMode = platform::StdioMode::Pipe;
        auto p = platform::Process::spawn(opt);
        const std::string out = p.readAllStdout();
        const std::string err = p.readAllStderr();
        // The wait comes after reading the pipes, because a child blocked on a full pipe would not
        // exit.
        EXPECT_EQ(p.wait(), c.code);
        std::string expected;
        for (const auto& l : c.outLines) expected += l + "\n";
        // Output shorter than expected makes substr return what there is, so the check fails with
        // the text shown and nothing is thrown.
        EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
        EXPECT_EQ(out.find(c.notInOut), std::string::npos) << out;
        // Exit code 1 marks the renderer cases. For the others, substr(7) cuts off "--type=", so
        // "--type=utility" must give "SUBPROCESS exit: utility".
        if (c.code == 1)
            EXPECT_NE(err.find("needs its relay to the browser"), std::string::npos) << err;
        else
            EXPECT_NE(err.find("SUBPROCESS exit: " + c.args[0].substr(7)), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace bw::bm::cefhelper
