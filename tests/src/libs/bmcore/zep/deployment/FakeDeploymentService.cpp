/*
 * Carries out bundle deployment calls inside the test process. The ZEP calls pack their arguments
 * into a task for accept, which binds the session to one client and starts a worker; the worker
 * runs the task and passes its text, or the exception's, to completeOnce. WatchClient can add a
 * second thread that waits on the same named mutex. Both threads share client_ and completed_
 * under lock_, and the first to set completed_ in completeOnce sends the completion. The
 * destructor joins both, so tasks may hold a plain this pointer.
 */
#include "FakeDeploymentService.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "bmcore/transactional/Journal.h"
#include "bmcore/zep/deploy/BundleDeploymentImpl.h"
#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/fscompat/SystemQueries.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/Manifest.h"
#include "bmcore/zep/store/AsyncId.h"
#include "bmcore/zep/store/Operation.h"
#include "platform/Synch.h"

namespace bw::test {

namespace {

namespace fakesvc = bw::bm::deployment2;
namespace fakezep = bw::bm::zep;

std::filesystem::path fakeServiceJournalFolder(const bw::bm::Configuration& configuration) {
    return configuration.getPath("zep.root_dir") / "service_transactions";
}

// As the service's wrapper: every event becomes a report of kind 1.
fakezep::Emitter fakeServiceEmitter(fakesvc::IClient& client) {
    auto source = std::make_shared<fakezep::EventSource>(fakezep::makeAsyncId(0), "");
    // The client is captured by reference, so the emitter must not outlive it; the worker's
    // closure holds the shared pointer until the task has returned.
    return fakezep::Emitter(source, [&client](const fakezep::Event<fakezep::Progress>& event) {
        client.reportProgress(fakesvc::ReportKind::Bundle,
                              fakesvc::DeployProgress{static_cast<std::uint64_t>(event.value.current),
                                                      static_cast<std::uint64_t>(event.value.total), event.value.step});
        return true;
    });
}

fakezep::BundleDeploymentImpl fakeServiceImpl(bw::bm::transactional::Journal journal, fakesvc::IClient& client) {
    return fakezep::BundleDeploymentImpl(std::move(journal), fakeServiceEmitter(client),
                                         fakezep::currentFilesystemUser());
}

}  // namespace

// options_ is declared before mutex_, whose name is read from it. The mutex starts unowned, so
// that a worker can take it. The stop event is manual-reset: once set, it stays set for whichever
// wait of the watch comes next.
FakeDeploymentService::FakeDeploymentService(const bw::bm::Configuration& configuration, Options options,
                                             std::shared_ptr<Record> record)
        : configuration_(std::make_unique<bw::bm::Configuration>(configuration)),
          options_(std::move(options)),
          record_(std::move(record)),
          mutex_(bw::platform::createMutex(nullptr, false, options_.mutexName.c_str())),
          stop_(bw::platform::createEvent(nullptr, true, false, nullptr)) {
    if (!mutex_ || !stop_) throw std::runtime_error("ERROR: Can't create or open the service mutex");
}

// Stops the watch but not the worker, which never looks at stop_: destruction blocks until the
// running task or reply has returned. Both threads use members of this object, so they must end
// before the members go.
FakeDeploymentService::~FakeDeploymentService() {
    bw::platform::setEvent(stop_.get());
    if (worker_.joinable()) worker_.join();
    if (watch_.joinable()) watch_.join();
}

fakesvc::ServiceFactory FakeDeploymentService::factory(Options options, std::shared_ptr<Record> record) {
    return [options = std::move(options), record = std::move(record)](const bw::bm::Configuration& configuration) {
        return std::make_shared<FakeDeploymentService>(configuration, options, record);
    };
}

// OK means only that the call was taken; its result reaches the client later. A call refused by
// options_.busy leaves no record, whereas a second call on the same session is recorded first and
// then refused.
fakesvc::Status FakeDeploymentService::accept(const std::string& call, std::shared_ptr<fakesvc::IClient> client,
                                              Task task) {
    if (options_.busy) return fakesvc::Status::ServiceBusy;
    {
        std::lock_guard<std::mutex> guard(record_->lock);
        record_->calls.push_back(call);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (client_) return fakesvc::Status::ServiceBusy;  // one call per session
        client_ = client;
    }
    if (options_.remote) return fakesvc::Status::OK;
    worker_ = std::thread([this, client = std::move(client), task = std::move(task)] {
        // The reply runs without the service mutex and talks to the client itself, so completed_
        // is set directly; from then on the watch sends no completion.
        if (options_.reply) {
            options_.reply(*client);
            std::lock_guard<std::mutex> guard(lock_);
            completed_ = true;
            return;
        }
        // The service's task runs under its mutex, which tells the watch that the service lives.
        bw::platform::waitForSingleObject(mutex_.get(), bw::platform::INFINITE);
        fakesvc::Status status = fakesvc::Status::OK;
        std::string text;
        try {
            text = task(*client);
        } catch (const std::exception& e) {
            status = fakesvc::Status::Error;
            text = e.what();
        }
        // Released by the thread that took it, as a mutex demands, and before the completion, so
        // that a call the client makes in response can get it. A watch that takes it in between
        // sees a normal release, not a crash.
        bw::platform::releaseMutex(mutex_.get());
        completeOnce(status, text);
    });
    return fakesvc::Status::OK;
}

// Worker and watch may both arrive here; the later one returns silently. Complete is called after
// lock_ is dropped, because a client that calls back into this object would block on it.
void FakeDeploymentService::completeOnce(fakesvc::Status status, const std::string& text) {
    std::shared_ptr<fakesvc::IClient> client;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (completed_) return;
        completed_ = true;
        client = client_;
    }
    if (client) client->Complete(status, text);
}

fakesvc::Status FakeDeploymentService::ZEPCreate(std::uint64_t transactionId,
                                                 const fakezep::InstallationEnvironment& environment,
                                                 const fakesvc::ZepFileMap& files, bool createArchive,
                                                 std::shared_ptr<fakesvc::IClient> client) {
    // The real call sends copies over the wire; so does this one.
    return accept((createArchive ? "archive " : "create ") + std::to_string(transactionId), std::move(client),
                  [this, transactionId, environment, files, createArchive](fakesvc::IClient& caller) {
                      bw::bm::transactional::Journal journal(std::to_string(transactionId),
                                                             fakeServiceJournalFolder(*configuration_));
                      auto impl = fakeServiceImpl(std::move(journal), caller);
                      nlohmann::json reply;
                      if (createArchive) {
                          auto [manifest, path] =
                              impl.createArchive(environment, files, configuration_->getPath("zep.temp_dir"));
                          reply["manifest"] = manifest;
                          reply["path"] = path.string();
                      } else {
                          reply["manifest"] = impl.createManifest(environment, files);
                      }
                      return reply.dump();
                  });
}

fakesvc::Status FakeDeploymentService::ZEPExecute(std::uint64_t transactionId, fakezep::DeploymentPlan&& plan,
                                                  std::shared_ptr<fakesvc::IClient> client) {
    // The plan is moved out before accept decides, so it is consumed even when the call is
    // refused. Sharing it keeps the closure copyable, as std::function requires, without copying
    // the plan.
    auto owned = std::make_shared<fakezep::DeploymentPlan>(std::move(plan));
    return accept("execute " + std::to_string(transactionId), std::move(client),
                  [this, transactionId, owned](fakesvc::IClient& caller) {
                      bw::bm::transactional::Journal journal(std::to_string(transactionId),
                                                             fakeServiceJournalFolder(*configuration_));
                      auto impl = fakeServiceImpl(std::move(journal), caller);
                      // An explicit array makes the reply hold [] and not null when execute
                      // returns no paths.
                      nlohmann::json paths = nlohmann::json::array();
                      for (const auto& path : impl.execute(*owned)) paths.push_back(path.string());
                      return nlohmann::json{{"paths", paths}}.dump();
                  });
}

// Nothing carries over in memory from the call that executed the plan: this session finds the
// transaction by its id alone, so id 7 opens the journal file 7 in the folder. Success completes
// with an empty text.
fakesvc::Status FakeDeploymentService::ZEPCommit(std::uint64_t transactionId,
                                                 std::shared_ptr<fakesvc::IClient> client) {
    return accept("commit " + std::to_string(transactionId), std::move(client),
                  [this, transactionId](fakesvc::IClient& caller) {
                      bw::bm::transactional::Journal journal(
                          bw::bm::transactional::PendingFile{},
                          fakeServiceJournalFolder(*configuration_) / std::to_string(transactionId));
                      fakeServiceImpl(std::move(journal), caller).commit();
                      return std::string();
                  });
}

fakesvc::Status FakeDeploymentService::ZEPRollback(std::uint64_t transactionId,
                                                   std::shared_ptr<fakesvc::IClient> client) {
    return accept("rollback " + std::to_string(transactionId), std::move(client),
                  [this, transactionId](fakesvc::IClient& caller) {
                      bw::bm::transactional::Journal journal(
                          bw::bm::transactional::PendingFile{},
                          fakeServiceJournalFolder(*configuration_) / std::to_string(transactionId));
                      fakeServiceImpl(std::move(journal), caller).rollback();
                      return std::string();
                  });
}

// Must follow an accepted call: a client other than the stored one is ignored, as is a second
// request once a watch runs, and neither is counted.
void FakeDeploymentService::WatchClient(std::shared_ptr<fakesvc::IClient> client) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (client != client_ || watch_.joinable()) return;
    }
    ++record_->watched;
    watch_ = std::thread([this] { watch(); });
}

// The stop event has index 0 and the mutex index 1, so WAIT_OBJECT_0 + 1 means the mutex, and a
// set stop event wins when both are ready.
void FakeDeploymentService::watch() {
    const bw::platform::HANDLE handles[2] = {stop_.get(), mutex_.get()};
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (completed_) return;
        }
        const auto result = bw::platform::waitForMultipleObjects(2, handles, false, bw::platform::INFINITE);
        // An abandoned mutex still passes to the waiter, so it has to be released here, or the end
        // of this thread would abandon it again.
        if (result == bw::platform::WAIT_ABANDONED_0 + 1) {
            bw::platform::releaseMutex(mutex_.get());
            completeOnce(fakesvc::Status::ServiceUnavailable, "The service process has crashed");
            return;
        }
        if (result != bw::platform::WAIT_OBJECT_0 + 1) return;  // stopped, or the wait failed
        // The mutex is free: no task runs right now. Look again a little later.
        bw::platform::releaseMutex(mutex_.get());
        // Pausing on the stop event lets destruction cut the 10 ms short, and leaves the mutex
        // free for a worker meanwhile.
        if (bw::platform::waitForSingleObject(stop_.get(), 10) == bw::platform::WAIT_OBJECT_0) return;
    }
}

}  // namespace bw::test
