#pragma once
// The task worker: at most one task in the process, run on a thread of its own while it holds the
// service mutex of the session's user; progress and the outcome go to the caller's call-back.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/UniqueFunction.h"
#include "deployment2/Interfaces.h"
#include "deployment2/Status.h"
#include "platform/Handle.h"

namespace bw::bm::deployment_service {

class Session;

// Returns false to ask the task to stop.
using ProgressCallback = std::function<bool(std::uint32_t progress, const std::string& text)>;
using TaskResult = std::pair<deployment2::Status, std::string>;
using TaskBody = bw::bm::functional::unique_function<TaskResult(const ProgressCallback&)>;

// "Global\com.brindleworks.deployment.servicemutex.<uid>".
std::string serviceMutexName(uid_t uid);
// The service mutex of `uid`, in that user's folder of machine-wide objects, opened for waiting
// when that user or root made it; null (the last error set) when it is missing or not the user's.
bw::platform::HANDLE openServiceMutex(uid_t uid);

// What a task is for: real work, or a diagnostic that only exercises the machinery.
enum class TaskKind { Work, Diagnostic };
// What a task is to its user's transaction: other work, a step that the transaction's commit or
// rollback follows (an execution, a package's installation or uninstallation), or that commit or
// rollback.
enum class TaskStep { New, Opens, Finishes };
// The transaction a step is of: the install engine's or a bundle's, by the client's number.
struct TaskTransaction {
    enum class Kind { Engine, Bundle };
    Kind kind = Kind::Engine;
    std::int64_t id = 0;
    bool operator==(const TaskTransaction&) const = default;
};
// How long the turn is kept for the commit or rollback of a transaction that a task opened (ten
// seconds); tests set another.
void setAsyncTaskFinishHold(std::chrono::milliseconds hold);

// True when the task was handed to a worker thread (exactly one Complete follows), false when
// refused (the user's own task runs, the user's service mutex is missing or not the user's, or no
// thread can be started for it).
// Users take turns: work that finds another user's task running waits for the worker (at most 30 s;
// a diagnostic task is asked to stop for it), and the next turn goes to a waiting user other than the
// one served last. Only so that a transaction's commit or rollback is not split from it: once per
// transaction, a TaskStep::Opens task that succeeded keeps the turn for that transaction's commit or
// rollback (`transaction`) for the finish hold (not when its client had gone before it ended). The
// kept turn serves nothing else; it ends when that commit or rollback starts, when the hold runs out,
// or when its user's other work waits for a turn (the commit is not next then). A user's second
// start while one waits is refused; so is one while the user's own task runs, unless that task's
// client has gone (its rollback is waited for). A diagnostic task is refused while any task runs,
// waits or holds the turn.
bool AsyncTaskStart(Session* session, deployment2::IDeploymentClient2* client, TaskBody task,
                    TaskKind kind = TaskKind::Work, TaskStep step = TaskStep::New, TaskTransaction transaction = {});
// Sends `client` the outcome of a call that needs no task (a refusal) without taking the worker or
// the user's service mutex. True when it is on its way: exactly one Complete follows. False (and no
// Complete) when the user already has four answers on their way that its clients have not taken.
bool AsyncTaskAnswer(Session* session, deployment2::IDeploymentClient2* client, deployment2::Status status,
                     std::string text);
// The service is stopping: a turn kept for a user's next step is let go (no new session can bring
// that step now), so that the starts waiting for it do not hold the stop back.
void AsyncTaskServiceStopping();
// How many starts wait for their turn now.
std::size_t AsyncTaskWaitingStarts();
// Asks the running task to stop when it is `session`'s (any task for null); true when asked now,
// otherwise the stop flag as it is.
bool AsyncTaskStop(Session* session);
// When `session`'s task runs, or its Complete is being sent: waits until that Complete has been
// sent, true. Otherwise false at once.
bool AsyncTaskWait(Session* session);

}  // namespace bw::bm::deployment_service
