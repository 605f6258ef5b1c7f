// The client's parts on their own: the call queue, the call-back object, the receiver of one call,
// the completion check, the mutex watchdog and the start-up records.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/UiFriendlyException.h"
#include "deployment2/client/Service.h"
#include "deployment2/client/futuristic.h"
#include "deployment2/client/win/ClientStub.h"
#include "deployment2/client/win/CoQueue.h"
#include "deployment2/client/win/ServiceMutexWatchdog.h"
#include "deployment2/client/win/deployment.h"
#include "platform/ComError.h"
#include "platform/Synch.h"
#include "platform/com/Com.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "winsupport/ComText.h"

namespace {

namespace bp = bw::platform;
namespace com = bw::platform::com;
namespace d2 = bw::bm::deployment2;

// Records what reached it.
struct PartsTestClient : d2::IClient {
    // Guards `seen`: the watchdog completes clients from a thread of its own while the test is
    // polling.
    std::mutex lock;
    std::vector<std::string> seen;
    // Writes the kind as its number and the progress as current/total, so a test can compare a
    // whole run of calls as plain strings.
    void reportProgress(d2::ReportKind kind, const d2::DeployProgress& p) override {
        std::lock_guard guard(lock);
        seen.push_back("progress " + std::to_string(static_cast<unsigned>(kind)) + " " + std::to_string(p.current) +
                       "/" + std::to_string(p.total) + " " + p.text);
    }
    // The status is kept as a number because tests also send values that no Status has, such as
    // 99.
    void Complete(d2::Status status, const std::string& text) override {
        std::lock_guard guard(lock);
        seen.push_back("complete " + std::to_string(static_cast<unsigned>(status)) + " " + text);
    }
    // Returns a copy made under the lock, so the caller can look through it while further calls
    // come in.
    std::vector<std::string> taken() {
        std::lock_guard guard(lock);
        return seen;
    }
};

TEST(CoQueue, CallsFromManyThreadsRunOneAtATimeInQueueOrder) {
    d2::detail::CoQueue queue;
    std::mutex orderLock;
    // Guarded by orderLock, as is the place in the queue, so ticket n is the nth call to be
    // queued.
    int nextTicket = 0;
    std::vector<int> ran;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    // 8 threads with 25 calls each give the 200 entries checked at the end.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                std::future<int> result;
                int ticket = 0;
                {
                    // The ticket and the queue place are taken together: queue order is ticket order.
                    std::lock_guard guard(orderLock);
                    ticket = nextTicket++;
                    // The ticket is captured by value and the shared counters by reference. Those
                    // references stay good because the threads wait for their results and are
                    // joined before the locals go away.
                    result = queue.enqueue([&, ticket] {
                        // fetch_add returns the count before the addition, so anything but 0 means
                        // that another call was still running.
                        if (inside.fetch_add(1) != 0) overlapped = true;
                        ran.push_back(ticket);  // only the worker writes
                        // Gives other threads a turn in the middle of the call, which makes an
                        // overlap more likely to show if two calls could run at once.
                        std::this_thread::yield();
                        inside.fetch_sub(1);
                        return ticket * 2;
                    });
                }
                // Waits outside the lock. Waiting inside it would let just one call be queued at a
                // time, and the order would hold without testing the queue.
                EXPECT_EQ(result.get(), ticket * 2);
            }
        });
    }
    for (auto& t : threads) t.join();
    queue.stop();
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(ran.size(), 200u);
    // Entry i must be ticket i: no call was lost, run twice or moved ahead of another.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[i], i);
}

TEST(CoQueue, AThrowingCallReachesItsCallerAndTheQueueGoesOnAndDrainsOnStop) {
    d2::detail::CoQueue queue;
    // The exception is thrown on the queue's worker and must come out of get() in the caller's
    // thread. The next call shows that the worker survived it.
    auto failing = queue.enqueue([]() -> int { throw std::runtime_error("Service call failed"); });
    auto next = queue.enqueue([] { return 5; });
    EXPECT_EQ(bw::test::failureOf([&] { failing.get(); }), "Service call failed");
    EXPECT_EQ(next.get(), 5);
    // Queued behind a slow call right before stop: still run, its caller gets the result.
    std::atomic<bool> release{false};
    // Keeps the worker busy until `release` is set, so that the following call is still waiting in
    // the queue when stop may arrive.
    auto slow = queue.enqueue([&] {
        while (!release) std::this_thread::yield();
    });
    auto last = queue.enqueue([] { return std::string("ran"); });
    // stop() may have to wait for the slow call, so it gets its own thread. Called right here it
    // could block before `release` is ever set.
    std::thread stopper([&] { queue.stop(); });
    release = true;
    stopper.join();
    slow.get();
    EXPECT_EQ(last.get(), "ran");
    // The worker ran in the multithreaded apartment.
    d2::detail::CoQueue other;
    // S_FALSE says the thread was already initialised with this same model. A fresh thread would
    // give S_OK, and an apartment-threaded one an error.
    EXPECT_EQ(other.enqueue([] { return com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED); }).get(), bp::S_FALSE);
}

TEST(ClientStub, ForwardsToItsClientAndLivesByItsCount) {
    auto client = std::make_shared<PartsTestClient>();
    // Watches the client without owning it, so the test can tell when the last stub lets go.
    std::weak_ptr<PartsTestClient> watched = client;
    bw::test::LogCapture log;
    // A new stub starts with a count of 1, held by its maker. From here on it is freed by
    // Release() and not by delete.
    auto* stub = new d2::ClientStub(client);
    auto* bundle = new d2::ClientStub(client, d2::ReportKind::Bundle);
    // The two stubs are now the sole owners of the client.
    client.reset();

    // Starts as a non-null value so that the failed query can be seen to clear it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(stub->QueryInterface(d2::IID_IDeploymentSession2, &out), bp::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // A successful query hands out a reference of its own, which has to be released like the
    // maker's.
    EXPECT_EQ(stub->QueryInterface(d2::IID_IDeploymentClient2, &out), bp::S_OK);
    EXPECT_EQ(out, static_cast<d2::IDeploymentClient2*>(stub));
    EXPECT_EQ(stub->AddRef(), 3u);  // one from the maker, one from the query
    // This call and the next answer S_OK but reach no client: the list below holds just the two
    // progress reports and the two completions.
    EXPECT_EQ(stub->Callback(4), bp::S_OK);
    EXPECT_EQ(stub->CBProgressReport(50), bp::S_OK);
    EXPECT_EQ(stub->ReportProgress(42, BW::Winsupport::toBSTR("Kopiere Dateien nach ü").get()), bp::S_OK);
    // The report kind is fixed when a stub is made, so the same method gives kind 1 here and kind
    // 0 on the first stub. The total is given as 100 in both.
    EXPECT_EQ(bundle->ReportProgress(7, BW::Winsupport::toBSTR("Install").get()), bp::S_OK);
    EXPECT_EQ(stub->Complete(0, BW::Winsupport::toBSTR("").get()), bp::S_OK);
    // An unknown status is passed on as the number it is; in the log it is named as undefined.
    EXPECT_EQ(stub->Complete(99, BW::Winsupport::toBSTR("odd").get()), bp::S_OK);
    EXPECT_EQ(watched.lock()->taken(),
              (std::vector<std::string>{"progress 0 42/100 Kopiere Dateien nach ü", "progress 1 7/100 Install",
                                        "complete 0 ", "complete 99 odd"}));
    EXPECT_TRUE(log.contains("info [deployment] Service client: completion report with status OK, extra text: "));
    EXPECT_TRUE(log.contains(
        "info [deployment] Service client: completion report with status UNDEFINED Status, extra text: odd"));

    // Release() returns the count that is left: 3 goes to 2, then 1, and the last release further
    // down gives 0.
    EXPECT_EQ(stub->Release(), 2u);
    EXPECT_EQ(stub->Release(), 1u);
    EXPECT_EQ(bundle->Release(), 0u);
    EXPECT_FALSE(watched.expired());  // the other stub still holds it
    // The last reference destroys the stub and with it the last hold on the client, so `stub` must
    // not be used after this line.
    EXPECT_EQ(stub->Release(), 0u);
    EXPECT_TRUE(watched.expired());
}

TEST(ServiceClientReceiver, TheFirstCompletionStandsAndProgressArrivesInOrder) {
    std::vector<std::string> reports;
    // The function runs in the thread that reports, which here is the test's own, so `reports`
    // needs no lock.
    d2::detail::ServiceClient client([&](d2::ReportKind kind, const d2::DeployProgress& p) {
        reports.push_back(std::to_string(static_cast<unsigned>(kind)) + ":" + std::to_string(p.current) + ":" + p.text);
    });
    d2::CompletionFuture future = client.future();
    // 2^32 + 5 is 4294967301. Cut to 32 bits it would arrive as 5.
    const std::uint64_t big = (std::uint64_t{1} << 32) + 5;
    client.reportProgress(d2::ReportKind::Progress, {1, 100, "a"});
    client.reportProgress(d2::ReportKind::Bundle, {big, 100, "b"});
    bw::test::LogCapture log;
    client.Complete(d2::Status::OK, "{\"paths\":[]}");
    // A second completion must neither replace the first nor throw. It leaves a warning in the
    // log, and the future still gives OK with the first text.
    client.Complete(d2::Status::ServiceUnavailable, "The service process has crashed");
    EXPECT_EQ(reports, (std::vector<std::string>{"0:1:a", "1:" + std::to_string(big) + ":b"}));
    const d2::DeploymentCompletion done = future.get();
    EXPECT_EQ(done.status, d2::Status::OK);
    EXPECT_EQ(done.text, "{\"paths\":[]}");
    EXPECT_TRUE(log.contains("warning [deployment] Possible sync error in service callback: "));

    // A receiver can be made from an empty function, but the first report then throws. A caller
    // that wants no progress has to pass a function that does nothing.
    d2::detail::ServiceClient empty{d2::ProgressFunction{}};
    EXPECT_THROW(empty.reportProgress(d2::ReportKind::Progress, {}), std::bad_function_call);
}

TEST(WaitForCompletion, OnlyOkIsASuccess) {
    struct Case {
        // A plain number and not a Status, so that values without a name, such as 4, 7 and 255,
        // can be tried too.
        std::uint32_t status;
        std::string text;
        std::string message;  // empty: returns
    };
    // With status 0 the text plays no part, and the call returns for "done" as for "". With
    // another status the text is appended unchanged, so an empty one leaves the message ending in
    // a space.
    const Case cases[] = {
        {0, "done", ""},
        {0, "", ""},
        {1, "The service process has crashed", "Deployment error<ServiceUnavailable> The service process has crashed"},
        {2, "late", "Deployment error<ServiceTimeout> late"},
        {3, "h9", "Deployment error<InvalidHostInstanceList> h9"},
        {4, "four", "Deployment error<UNDEFINED Status> four"},
        {5, "Error immediately returned by asynchronous call",
         "Deployment error<ServiceBusy> Error immediately returned by asynchronous call"},
        {6, "disk full", "Deployment error<Error> disk full"},
        {6, "", "Deployment error<Error> "},
        {7, "odd", "Deployment error<UNDEFINED Status> odd"},
        {255, "", "Deployment error<UNDEFINED Status> "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        boost::promise<d2::DeploymentCompletion> promise;
        // The value is set before the future is taken, so waitForCompletion finds it ready and the
        // test cannot hang.
        promise.set_value({static_cast<d2::Status>(c.status), c.text});
        try {
            d2::waitForCompletion(promise.get_future());
            // Also catches an error status that returned without throwing. The opposite case, an
            // OK that throws, fails in the handler because its expected message is empty.
            EXPECT_TRUE(c.message.empty()) << "returned";
        } catch (const bw::bm::utils::UiFriendlyException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(std::string(e.userMessage()), c.message);
        }
    }
    boost::promise<d2::DeploymentCompletion> broken;
    // An exception stored in the promise comes out as it is, without the "Deployment error"
    // wording used for a status.
    broken.set_exception(std::runtime_error("no value"));
    EXPECT_EQ(bw::test::failureOf([&] { d2::waitForCompletion(broken.get_future()); }), "no value");
}

// How a service ends up with a commit call: its answer, what it completes the call with before
// answering (nothing when `completion` is empty), and whether its connection ended right after.
struct PartsTestAnswer {
    d2::Status status;
    // An empty value leaves the client uncompleted, which differs from completing it with an empty
    // text.
    std::optional<d2::DeploymentCompletion> completion;
    bool endsAfter;
};

// A service that answers commits as scripted and, once its connection has ended, has a
// replacement of its own kind (which takes every call and completes it at once).
class PartsTestService final : public d2::ServiceBase {
public:
    explicit PartsTestService(PartsTestAnswer answer) : answer_(std::move(answer)) {}
    // Counts the commits that reached this instance. A replacement has its own count, so the test
    // can tell where a commit ran.
    int commits = 0;
    // Kept so that the test can look at the replacement after commit() has returned; null when
    // none was asked for.
    std::shared_ptr<PartsTestService> replacement;

    d2::Status TransactionCommitAsync(std::uint64_t, std::shared_ptr<d2::IClient> client) override {
        ++commits;
        // The completion comes before the answer, so the caller must be ready to be completed
        // while its call is still running.
        if (answer_.completion) client->Complete(answer_.completion->status, answer_.completion->text);
        // Set during the commit and not before it, so the service counts as alive until it has
        // been asked once.
        ended_ = answer_.endsAfter;
        return answer_.status;
    }
    // The commit test needs none of the calls from here to SetExpediteExitMode. Those that return
    // a status answer Error without completing their client, so a stray use would not pass for a
    // success.
    int ImmediateCall(int) override { return 0; }
    d2::Status AsyncCall(int, std::shared_ptr<d2::IClient>) override { return d2::Status::Error; }
    d2::Status MandatorySetup() override { return d2::Status::Error; }
    d2::Status InstallPackage(const std::string&, const std::string&, const d2::StringList&, const d2::StringMap&,
                              const d2::StringMap&, std::shared_ptr<d2::IClient>) override {
        return d2::Status::Error;
    }
    d2::Status UninstallPackage(const std::string&, const d2::StringList&, const d2::StringMap&,
                                std::shared_ptr<d2::IClient>) override {
        return d2::Status::Error;
    }
    d2::Status ZEPCreate(std::uint64_t, const bw::bm::zep::InstallationEnvironment&, const d2::ZepFileMap&, bool,
                         std::shared_ptr<d2::IClient>) override {
        return d2::Status::Error;
    }
    d2::Status ZEPExecute(std::uint64_t, bw::bm::zep::DeploymentPlan&&, std::shared_ptr<d2::IClient>) override {
        return d2::Status::Error;
    }
    d2::Status ZEPRollback(std::uint64_t, std::shared_ptr<d2::IClient>) override { return d2::Status::Error; }
    d2::Status ZEPCommit(std::uint64_t, std::shared_ptr<d2::IClient>) override { return d2::Status::Error; }
    d2::Status TransactionStartAsync(std::uint64_t, std::shared_ptr<d2::IClient>) override { return d2::Status::Error; }
    d2::Status TransactionRollbackAsync(std::uint64_t, std::shared_ptr<d2::IClient>) override {
        return d2::Status::Error;
    }
    void SetExpediteExitMode() override {}

protected:
    std::shared_ptr<d2::IService> replacementForEndedService() override {
        // Null means that the service is still there and there is nothing to turn to.
        if (!ended_) return nullptr;
        // Answers OK, completes with a default completion and does not end, so a commit that is
        // passed on succeeds and asks for no third service.
        replacement =
            std::make_shared<PartsTestService>(PartsTestAnswer{d2::Status::OK, d2::DeploymentCompletion{}, false});
        return replacement;
    }

private:
    PartsTestAnswer answer_;
    bool ended_ = false;
};

// A commit is asked of a new service only when the call never reached the old one: a call that the
// service took has run (or runs) there, and asking another would commit twice, or report a commit
// that went through as failed.
TEST(ServiceBase, OnlyACallThatNeverReachedItsServiceIsAskedOfANewOne) {
    // The rows separate the two conditions for asking again. In the second row the service has
    // ended but had taken the call; in the last it refused the call but is still there. Neither is
    // enough alone; the third row, with both, is the one that gets a replacement.
    const struct {
        const char* what;
        PartsTestAnswer answer;
        bool replaced;
        std::string failure;
    } cases[] = {
        {"taken and completed, then gone", {d2::Status::OK, d2::DeploymentCompletion{}, true}, false, "no failure"},
        {"taken, then gone before it completed",
         {d2::Status::OK, d2::DeploymentCompletion{d2::Status::ServiceUnavailable, "The service process has crashed"},
          true},
         false,
         "Deployment error<ServiceUnavailable> The service process has crashed"},
        {"never reached it: its connection had just ended",
         {d2::Status::ServiceUnavailable, std::nullopt, true},
         true,
         "no failure"},
        {"refused, the service still there",
         {d2::Status::ServiceBusy, std::nullopt, false},
         false,
         "Deployment error<ServiceBusy> Error immediately returned by asynchronous call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PartsTestService service(c.answer);
        // commit() comes from the base class and works through the overrides above:
        // TransactionCommitAsync first, then replacementForEndedService when a new service is
        // wanted.
        EXPECT_EQ(bw::test::failureOf([&] { service.commit(7); }), c.failure);
        // The old service is asked exactly once in all four rows, even when the commit then goes
        // to another.
        EXPECT_EQ(service.commits, 1);
        // Tests the pointer first, since it stays null in the rows without a replacement.
        EXPECT_EQ(service.replacement && service.replacement->commits == 1, c.replaced);
    }
}

// The mutex held by another process stands in for the service's task.
BM_TEST_CHILD(partsTestMutexHolder) {
    // The arguments are the mutex name, the file that reports the mutex as held and the file that
    // tells the child to let go.
    bp::HANDLE mutex = bp::createMutex(nullptr, false, args.at(0).c_str());
    // Exit code 2 sets a failed start apart from the 0 of a normal end, which the parent checks.
    if (!mutex || bp::waitForSingleObject(mutex, bp::INFINITE) != bp::WAIT_OBJECT_0) return 2;
    // Written after the wait has succeeded, so a parent that sees the file knows the mutex is
    // owned.
    bw::test::writeFile(args.at(1), "held");
    // Released when the parent writes the go file, else held until killed.
    while (!std::filesystem::exists(args.at(2))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bp::releaseMutex(mutex);
    return 0;
}

TEST(ServiceMutexWatchdog, CompletesOnlyTheCallsOfAServiceThatDied) {
    EXPECT_EQ(bw::test::failureOf([] { d2::ServiceMutexWatchdog none(nullptr); }),
              "ERROR: Invalid service mutex for watchdog");
    // The process id keeps test processes that run at the same time from sharing one mutex.
    const std::string name = "Local\\bmtest.watchdog." + std::to_string(::getpid());
    // Created without owning it. This handle keeps the mutex in being after a child has been
    // killed, so the watchdog can still learn how it was left.
    bp::UniqueHandle mutex(bp::createMutex(nullptr, false, name.c_str()));
    ASSERT_TRUE(mutex);
    d2::ServiceMutexWatchdog watchdog(mutex.get());
    struct Case {
        const char* what;
        bool dies;
    };
    int n = 0;
    // Both cases run on one watchdog and one mutex, so the second also shows that an ended watch
    // does not get in the way of a later one.
    for (const Case c : {Case{"task ends", false}, Case{"service dies", true}}) {
        SCOPED_TRACE(c.what);
        // Gives the cases separate files; otherwise the first child's "held" file would satisfy
        // the wait for the second.
        const std::string tag = std::to_string(++n);
        const auto held = bw::test::sandbox() / ("held" + tag);
        const auto go = bw::test::sandbox() / ("go" + tag);
        const auto child = bw::test::spawnChild("partsTestMutexHolder", {name, held.string(), go.string()});
        // The watch must not start earlier: it would find the mutex free, take it and end as if
        // the task were already over.
        ASSERT_TRUE(bw::test::waitFor([&] { return std::filesystem::exists(held); }));
        auto client = std::make_shared<PartsTestClient>();
        watchdog.watch(client);
        if (c.dies) {
            ::kill(child.pid, SIGKILL);
            // The completion comes from the watch and not from this thread, so the test has to
            // poll for it.
            EXPECT_TRUE(bw::test::waitFor([&] { return !client->taken().empty(); }));
            // Status 1 is ServiceUnavailable. A killed process cannot release its mutex, and that
            // abandoned state is what tells a crash from a task that ended.
            EXPECT_EQ(client->taken(), (std::vector<std::string>{std::string("complete 1 ") + d2::serviceCrashedText}));
        } else {
            bw::test::writeFile(go, "");
            // Exit code 0 confirms that the child released the mutex itself, so it was handed over
            // and not abandoned.
            EXPECT_EQ(bw::test::waitChild(child), 0);
            // The watch took the free mutex and ended; the next watch joins it.
            watchdog.watch(std::make_shared<PartsTestClient>());
            // Looked at after the first watch was joined, so a late completion cannot slip past
            // the check.
            EXPECT_TRUE(client->taken().empty());
        }
        // Collects the killed child; the other case has already waited for its own.
        if (c.dies) bw::test::waitChild(child);
    }
    // Three watches were started by now, two in the first case and one in the second, so at most 2
    // means that ended ones are dropped and do not pile up.
    EXPECT_LE(watchdog.watchCount(), 2u);

    // Stopped while a task runs: no completion, and later watches end at once.
    const auto held = bw::test::sandbox() / "held-stop";
    // The go file can never appear, so this child holds the mutex until it is killed.
    const auto child = bw::test::spawnChild("partsTestMutexHolder", {name, held.string(), "/nonexistent/go"});
    ASSERT_TRUE(bw::test::waitFor([&] { return std::filesystem::exists(held); }));
    auto waiting = std::make_shared<PartsTestClient>();
    watchdog.watch(waiting);
    // The mutex is still held here, so stop() has to end the wait itself. The client gets no
    // completion because nothing is known to have gone wrong.
    watchdog.stop();
    EXPECT_EQ(watchdog.watchCount(), 0u);
    EXPECT_TRUE(waiting->taken().empty());
    // A watch asked for after stop() must neither wait for the mutex, which is still held, nor
    // complete its client.
    watchdog.watch(waiting);
    watchdog.stop();
    EXPECT_TRUE(waiting->taken().empty());
    ::kill(child.pid, SIGKILL);
    bw::test::waitChild(child);
}

// How many CoInitializeEx calls of `model` the thread still owes an undoing for: 0 when a new
// call is the first.
bool partsTestApartmentFree(bp::DWORD model) {
    // On a thread that owes nothing this gives S_OK; after an earlier start in the same model it
    // gives S_FALSE, and in another model an error. The last two both count as not free.
    const bp::HRESULT hr = com::coInitializeEx(nullptr, model);
    // S_OK and S_FALSE both add to the thread's count, so both are undone here and the probe
    // leaves no trace. A failed call added nothing and must not be undone.
    if (hr >= 0) com::coUninitialize();
    return hr == bp::S_OK;
}

TEST(ComStartup, EachThreadStartsAndEndsItsOwnRecords) {
    struct Case {
        const char* what;
        std::function<void()> steps;
        // The model the thread was last meant to be in. For a thread that still owes an undoing,
        // the probe in this model gives S_FALSE.
        bp::DWORD probeModel;
        bool probeFree;        // nothing owed on the thread afterwards
        std::string logged;    // "" : no error record
        bool securityWarning;  // a start after the process's first
    };
    // The order matters. The first case expects no security warning, so its Startup() has to be
    // the first in the whole process; another test that called it earlier in the same process
    // would break that.
    const Case cases[] = {
        {"start and shut down",
         [] {
             d2::Startup();
             d2::Shutdown();
         },
         com::COINIT_APARTMENTTHREADED, true, "", false},
        {"started twice: the second undoes the first",
         [] {
             // One Shutdown() is enough for two starts, because the second start first undoes what
             // the first had done and the thread's count stays at 1.
             d2::Startup();
             d2::Startup();
             d2::Shutdown();
         },
         com::COINIT_APARTMENTTHREADED, true, "", true},
        {"shut down without a start",
         [] {
             // Without a recorded start there is nothing to undo, however often it is called, and
             // no security set-up runs, so the log stays empty.
             d2::Shutdown();
             d2::Shutdown();
         },
         com::COINIT_APARTMENTTHREADED, true, "", false},
        {"already started (S_FALSE): one undoing, the thread's own start stays",
         [] {
             // The thread's own start makes the count 1, Startup() makes it 2 and Shutdown() takes
             // it back to 1, so the probe must not find the thread free.
             com::coInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
             d2::Startup();
             d2::Shutdown();
         },
         com::COINIT_APARTMENTTHREADED, false, "", true},
        {"other model: failure logged, nothing undone",
         [] {
             // The failed start must leave no record. If Shutdown() undid one anyway, it would
             // take away the thread's own multithreaded start and the probe would find it free.
             // The security warning still appears, so that step runs even after the failure.
             com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED);
             d2::Startup();
             d2::Shutdown();
         },
         com::COINIT_MULTITHREADED, false,
         "error [deployment] ERROR: CoInitializeEx(COINIT_APARTMENTTHREADED) failed: 0x80010106", true},
        {"multithreaded start and end",
         [] {
             // Two starts and one end leave nothing owed, as with Startup(). No security warning
             // is expected, although the process has had its first start, so this pair does not
             // touch COM security.
             d2::detail::coInitializeMultithreaded();
             d2::detail::coInitializeMultithreaded();
             d2::detail::coUninitializeMultithreaded();
         },
         com::COINIT_MULTITHREADED, true, "", false},
        {"multithreaded on an apartment thread",
         [] {
             // The same clash seen from the other side: the multithreaded start fails and is
             // logged, and the thread's own apartment-threaded start stays.
             com::coInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
             d2::detail::coInitializeMultithreaded();
             d2::detail::coUninitializeMultithreaded();
         },
         com::COINIT_APARTMENTTHREADED, false,
         "error [deployment] ERROR: CoInitializeEx(COINIT_MULTITHREADED) failed: 0x80010106", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bw::test::LogCapture log;
        bool free = false;
        // COM initialisation belongs to a thread, so a new one gives the case a clean beginning.
        // The probe has to run on that same thread, and the join makes `free` ready to read.
        std::thread([&] {
            c.steps();
            free = partsTestApartmentFree(c.probeModel);
        }).join();
        EXPECT_EQ(free, c.probeFree);
        if (c.logged.empty()) {
            // Matches the ERROR records alone, so a case that expects just the security warning
            // still passes.
            EXPECT_FALSE(log.contains("[deployment] ERROR")) << log.text();
        } else {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
        // The process-wide security is set by the first start only; later ones warn.
        EXPECT_EQ(log.contains("warning [deployment] WARNING: CoInitializeSecurity failed: 0x80010119. COM security "
                               "may already be initialized; deployment service callbacks may be blocked by default "
                               "COM security."),
                  c.securityWarning)
            << log.text();
    }
    bw::test::LogCapture quiet;
    // S_FALSE and S_OK are both successes and must write no record, so callers can pass on
    // whatever result they got.
    d2::logComInitializeFailure("X", bp::S_FALSE);
    d2::logComInitializeFailure("X", bp::S_OK);
    EXPECT_TRUE(quiet.lines().empty());
    // Lower-case digits, no leading zeros.
    d2::logComInitializeFailure("CoInitializeEx(X)", static_cast<bp::HRESULT>(0x8001010E));
    EXPECT_TRUE(quiet.contains("error [deployment] ERROR: CoInitializeEx(X) failed: 0x8001010e")) << quiet.text();
}

}  // namespace
