#include "platform/ConsoleControl.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace bw::platform {

namespace {

std::mutex gMutex;
std::vector<ConsoleHandlerRoutine>* gHandlers = new std::vector<ConsoleHandlerRoutine>;  // guarded by gMutex
// The thread that takes the console signals; made once and never freed, stopped and joined at exit.
struct SignalThread {
    std::thread thread;
    std::atomic<bool> stopping{false};
};
SignalThread* gSignalThread = nullptr;  // guarded by gMutex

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

void signalLoop() {
    const sigset_t set = consoleSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (gSignalThread->stopping.load()) return;
        std::vector<ConsoleHandlerRoutine> handlers;
        {
            std::lock_guard lock(gMutex);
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
    std::lock_guard lock(gMutex);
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
        gSignalThread->thread = std::thread(signalLoop);
        // At exit the thread is woken with a signal of its set and joined. A handler that ends the
        // process on that thread itself leaves it running: it cannot wait for itself.
        static struct Stopper {
            ~Stopper() {
                SignalThread* t = gSignalThread;
                if (t->thread.get_id() == std::this_thread::get_id()) return;
                t->stopping = true;
                ::pthread_kill(t->thread.native_handle(), SIGTERM);
                t->thread.join();
            }
        } stopper;
    }
    return 1;
}

}  // namespace bw::platform
