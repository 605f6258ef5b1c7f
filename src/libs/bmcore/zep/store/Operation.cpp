/*
 * Passes an operation's progress events to its listener while holding one mutex that the emitter's
 * copies share, so that close() on one copy waits for a running listener and silences the others
 * from then on.
 */
#include "bmcore/zep/store/Operation.h"

#include <mutex>

namespace bw::bm::zep {

struct Emitter::Gate {
    std::mutex lock;  // held while the listener runs
    bool closed = false;
};

Emitter::Emitter(std::shared_ptr<EventSource> source, const Listener& listener)
        : listener_(listener), source_(std::move(source)), gate_(std::make_shared<Gate>()) {}

void Emitter::emit(const Progress& progress) const {
    if (!listener_) throw std::bad_function_call();
    std::lock_guard guard(gate_->lock);
    if (gate_->closed) return;
    listener_(Event<Progress>{source_, progress});
}

void Emitter::close() const {
    std::lock_guard guard(gate_->lock);
    gate_->closed = true;
}

}  // namespace bw::bm::zep
