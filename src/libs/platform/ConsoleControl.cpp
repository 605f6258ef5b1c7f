#include "platform/ConsoleControl.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "common/Mutex.h"

namespace bw::platform {

namespace {

bw::Mutex gMutex;
std::vector<ConsoleHandlerRoutine>* const gHandlers BM_PT_GUARDED_BY(gMutex) = new std::vector<ConsoleHandlerRoutine>;
// The thread that takes the console signals; made once and never freed, stopped and joined at exit.
struct SignalThread {
    std::thread thread;
    std::atomic<bool> stopping{false};
};
SignalThread* gSignalThread BM_GUARDED_BY(gMutex) = nullptr;

sigset_t consoleSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    return set;
}

DWORD eventOf(int sig) {
    switch (sig) {
        case SIGINT: return CTRL_C_EVENT;
        case SIGQUIT: return CTRL_BREAK_EVENT;
        case SIGHUP: return CTRL_CLOSE_EVENT;
        default: return CTRL_SHUTDOWN_EVENT;
    }
}

void signalLoop(SignalThread* self) {
    const sigset_t set = consoleSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (self->stopping.load()) return;
        std::vector<ConsoleHandlerRoutine> handlers;
        {
            bw::MutexLock lock(gMutex);
            handlers = *gHandlers;
        }
        bool handled = false;
        for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) handled = (*it)(eventOf(sig)) != 0;
        if (!handled) ::_exit(128 + sig);  // what the default handler does: the process ends
    }
}

}  // namespace

int setConsoleCtrlHandler(ConsoleHandlerRoutine handler, int add) {
    if (!handler) return 0;
    bw::MutexLock lock(gMutex);
    if (!add) {
        auto it = std::find(gHandlers->rbegin(), gHandlers->rend(), handler);
        if (it == gHandlers->rend()) return 0;
        gHandlers->erase(std::next(it).base());
        return 1;
    }
    gHandlers->push_back(handler);
    if (!gSignalThread) {
        const sigset_t set = consoleSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        gSignalThread = new SignalThread;
        gSignalThread->thread = std::thread(signalLoop, gSignalThread);
        // At exit the thread is woken with a signal of its set and joined. A handler that ends the
        // process on that thread itself leaves it running: it cannot wait for itself.
        static struct Stopper {
            SignalThread* t;
            ~Stopper() {
                if (t->thread.get_id() == std::this_thread::get_id()) return;
                t->stopping = true;
                ::pthread_kill(t->thread.native_handle(), SIGTERM);
                t->thread.join();
            }
        } stopper{gSignalThread};
    }
    return 1;
}

}  // namespace bw::platform
