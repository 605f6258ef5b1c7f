#pragma once
// Calls to a client's call-back object, each waited for a bounded time. A client that does not
// answer (stopped, or stuck in its handler) must not hold the service's one task worker, or its
// user's service mutex, for ever: the calls run on a thread of their own, one at a time and in
// order, and the caller stops waiting when the limit has passed.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Types.h"

namespace bw::bm::deployment_service {

// How long a client may take to answer one call-back, and a user's running task to let the user's
// service mutex go before a call-back job gives up: 30 s each unless set (a test program sets less).
std::chrono::milliseconds clientAnswerLimit();
void setClientAnswerLimit(std::chrono::milliseconds limit);

class ClientCallLine {
public:
    ClientCallLine();
    // Joins the thread once its calls have run; a lost client's unanswered call is left to an owned
    // thread of the process (common/OwnedThreads.h), which joins it when it ends. At exit that wait
    // is cancelled: the exit does not wait for a client that may never answer, and the call ends
    // with the process.
    ~ClientCallLine();
    ClientCallLine(const ClientCallLine&) = delete;
    ClientCallLine& operator=(const ClientCallLine&) = delete;

    // Runs `call` on the line and waits up to clientAnswerLimit(): its result, or RPC_E_TIMEOUT
    // when it has not returned by then. From then on the client counts as lost: later calls fail
    // at once with RPC_E_TIMEOUT.
    bw::platform::HRESULT call(std::function<bw::platform::HRESULT()> call);
    // Like `call`; for a lost client the call is queued behind the unanswered one instead (it is
    // made if the client answers after all, unless the exit began meanwhile: then no further call
    // is made and nothing is released) and RPC_E_TIMEOUT is returned at once.
    bw::platform::HRESULT callEvenIfLost(std::function<bw::platform::HRESULT()> call);
    bool lost() const;

private:
    struct State;
    struct LostLines;
    static LostLines& lostLines();
    bw::platform::HRESULT run(std::function<bw::platform::HRESULT()> call, bool evenIfLost);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace bw::bm::deployment_service
