/*
 * Gathers many descriptors and one timer behind a single epoll descriptor that a wait can poll.
 * `tryAcquire` and `collect` both read through `fetch`, which keeps one batch in `pending_` until
 * `collect` takes it. The timer sits in the same set under a reserved key and is translated to its
 * owner's token on the way out. No lock guards `pending_` or `timerToken_` here.
 */
#include "platform/SocketReadiness.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Win32Error.h"

namespace bw::platform {

namespace {

// epoll data of the set's own timer; owners' tokens never reach it.
constexpr std::uint64_t kTimerKey = ~std::uint64_t(0);

std::uint32_t toEpoll(unsigned events) {
    std::uint32_t e = 0;
    // A peer's half-close is asked for only along with Readable; epoll reports EPOLLHUP and
    // EPOLLERR unasked.
    if (events & SocketReadiness::Readable) e |= EPOLLIN | EPOLLRDHUP;
    if (events & SocketReadiness::Writable) e |= EPOLLOUT;
    return e;
}

unsigned fromEpoll(std::uint32_t e) {
    unsigned events = 0;
    if (e & EPOLLIN) events |= SocketReadiness::Readable;
    if (e & EPOLLOUT) events |= SocketReadiness::Writable;
    if (e & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) events |= SocketReadiness::Hangup;
    return events;
}

bool fail() {
    setLastError(win32FromErrno(errno));
    return false;
}

}  // namespace

std::pair<HANDLE, std::shared_ptr<SocketReadiness>> SocketReadiness::create() {
    std::shared_ptr<SocketReadiness> set(new SocketReadiness());
    set->epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!set->epoll_) throwErrno("Cannot create a readiness set", errno);
    HANDLE h = detail::registerHandle(set);
    return {h, std::move(set)};
}

// An epoll descriptor is itself readable while something in its set is ready, so one entry stands
// for all.
void SocketReadiness::pollFds(std::vector<pollfd>& out) const { out.push_back({epoll_.get(), POLLIN, 0}); }

bool SocketReadiness::fetch() {
    if (!pending_.empty()) return true;
    epoll_event events[64];
    int n;
    do {
        n = ::epoll_wait(epoll_.get(), events, 64, 0);
    } while (n < 0 && errno == EINTR);
    // Descriptors beyond the 64 stay ready in epoll and come with a later batch.
    if (n > 0) pending_.assign(events, events + n);
    return n > 0;
}

detail::Acquire SocketReadiness::tryAcquire() { return fetch() ? detail::Acquire::Signalled : detail::Acquire::None; }

bool SocketReadiness::add(int fd, unsigned events, std::uint64_t token) {
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.u64 = token;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0 || fail();
}

// Replaces both the event mask and the token, so pass the full mask. A batch already in `pending_`
// keeps the old values.
bool SocketReadiness::modify(int fd, unsigned events, std::uint64_t token) {
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.u64 = token;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0 || fail();
}

// Dropping the batch loses no other readiness: sockets are level-triggered, and a fired timer
// stays readable until its count is read.
bool SocketReadiness::remove(int fd) {
    // A removed descriptor's number may be reused at once; its kept readiness must not be reported.
    // Tokens cannot be matched to descriptors here, so the kept list is dropped and read again.
    pending_.clear();
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) == 0 || fail();
}

bool SocketReadiness::prepareTimer() {
    if (timer_) return true;
    timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer_) return fail();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerKey;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), &ev) != 0) {
        // Taken before `reset`, which could change errno. The timer is then dropped so that a
        // later call tries again.
        bool r = fail();
        timer_.reset();
        return r;
    }
    return true;
}

bool SocketReadiness::armTimer(std::uint64_t token, unsigned milliseconds) {
    if (!prepareTimer()) return false;
    timerToken_ = token;
    itimerspec spec{};
    // A zero value would disarm the timer; the shortest wait is one nanosecond.
    spec.it_value.tv_sec = milliseconds / 1000;
    // 1500 ms gives 1 s and 500000000 ns. The interval stays zero, so the timer fires once.
    spec.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L + (milliseconds == 0 ? 1 : 0);
    return ::timerfd_settime(timer_.get(), 0, &spec, nullptr) == 0 || fail();
}

void SocketReadiness::cancelTimer() {
    if (!timer_) return;
    itimerspec spec{};
    ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
    std::uint64_t expirations;
    while (::read(timer_.get(), &expirations, sizeof expirations) > 0) {}
    // A timer entry left in the batch would keep the set signalled with nothing to report.
    std::erase_if(pending_, [](const epoll_event& e) { return e.data.u64 == kTimerKey; });
}

std::vector<SocketReadiness::Ready> SocketReadiness::collect() {
    std::vector<Ready> ready;
    fetch();
    std::vector<epoll_event> events;
    // Leaves `pending_` empty, so the next `tryAcquire` asks epoll afresh.
    events.swap(pending_);
    for (const auto& e : events) {
        if (e.data.u64 == kTimerKey) {
            std::uint64_t expirations = 0;
            // Reading the count ends the timer's readiness. If the timer was armed again after
            // this batch was fetched, the count is back at zero, the read fails and the stale
            // expiry is not reported.
            if (::read(timer_.get(), &expirations, sizeof expirations) == sizeof expirations) {
                ready.push_back({timerToken_, Readable});
            }
            continue;
        }
        ready.push_back({e.data.u64, fromEpoll(e.events)});
    }
    return ready;
}

}  // namespace bw::platform
