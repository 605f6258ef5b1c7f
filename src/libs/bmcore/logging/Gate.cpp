/*
 * Keeps the sinks' filter rules and works out from them which severities of a channel no sink
 * would take. Changes happen under one mutex and raise a generation number, so a caller can keep a
 * mask and compare generations without locking until something changes.
 */
#include "bmcore/logging/Gate.h"

#include <atomic>

#include "common/Mutex.h"

namespace bw::log::gate {

namespace {

bw::Mutex gateMutex;
// Stays false until the first reset(), so masks before that reject nothing, whatever rules were
// added.
bool judging BM_GUARDED_BY(gateMutex) = false;
std::vector<SinkRule> rules BM_GUARDED_BY(gateMutex);
// Bumped under gateMutex after every change; read without it.
std::atomic<std::uint64_t> currentGeneration{1};

void bump() { currentGeneration.fetch_add(1, std::memory_order_release); }

// Must give the same answer as the filter set on the sink. A non-empty included list decides
// alone; excluded is consulted when it is empty.
bool accepts(const SinkRule& r, const std::string& channel, Severity s) {
    if (r.acceptsAll) return true;
    if (static_cast<int>(s) < static_cast<int>(r.minSeverity)) return false;
    for (const auto& c : r.included)
        if (c == channel) return true;
    if (!r.included.empty()) return false;
    for (const auto& c : r.excluded)
        if (c == channel) return false;
    return true;
}

}  // namespace

void reset() {
    bw::MutexLock lock(gateMutex);
    rules.clear();
    judging = true;
    bump();
}

void addRule(SinkRule rule) {
    bw::MutexLock lock(gateMutex);
    rules.push_back(std::move(rule));
    bump();
}

void removeRule(const void* sink) {
    bw::MutexLock lock(gateMutex);
    std::erase_if(rules, [sink](const SinkRule& r) { return r.sink == sink; });
    bump();
}

std::uint64_t generation() noexcept { return currentGeneration.load(std::memory_order_acquire); }

std::uint64_t rejectMask(const std::string& channel) {
    bw::MutexLock lock(gateMutex);
    // With generation 3 the stamp is 0x300; a single sink from info up adds bits 0 and 1, giving
    // 0x303.
    const std::uint64_t stamp = currentGeneration.load(std::memory_order_relaxed) << 8;
    // No sink at all means the core's own default sink: let the core decide.
    if (!judging || rules.empty()) return stamp;
    std::uint64_t mask = 0;
    for (int s = 0; s < 6; ++s) {
        bool taken = false;
        for (const auto& r : rules) {
            if (!r.known || accepts(r, channel, static_cast<Severity>(s))) {
                taken = true;
                break;
            }
        }
        if (!taken) mask |= std::uint64_t{1} << s;
    }
    return stamp | mask;
}

}  // namespace bw::log::gate
