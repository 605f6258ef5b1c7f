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
    HANDLE h = registerHandle(set);
    return {h, std::move(set)};
}

void SocketReadiness::pollFds(std::vector<pollfd>& out) const { out.push_back({epoll_.get(), POLLIN, 0}); }

Acquire SocketReadiness::tryAcquire() {
    pollfd p{epoll_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? Acquire::Signalled : Acquire::None;
}

bool SocketReadiness::add(int fd, unsigned events, std::uint64_t token) {
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.u64 = token;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0 || fail();
}

bool SocketReadiness::modify(int fd, unsigned events, std::uint64_t token) {
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.u64 = token;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0 || fail();
}

bool SocketReadiness::remove(int fd) { return ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) == 0 || fail(); }

bool SocketReadiness::prepareTimer() {
    if (timer_) return true;
    timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer_) return fail();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerKey;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), &ev) != 0) {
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
    spec.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L + (milliseconds == 0 ? 1 : 0);
    return ::timerfd_settime(timer_.get(), 0, &spec, nullptr) == 0 || fail();
}

void SocketReadiness::cancelTimer() {
    if (!timer_) return;
    itimerspec spec{};
    ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
    std::uint64_t expirations;
    while (::read(timer_.get(), &expirations, sizeof expirations) > 0) {
    }
}

std::vector<SocketReadiness::Ready> SocketReadiness::collect(std::size_t max) {
    std::vector<Ready> ready;
    if (max == 0) return ready;
    std::vector<epoll_event> events(std::min<std::size_t>(max, 256));
    int n;
    do {
        n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 0);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kTimerKey) {
            std::uint64_t expirations = 0;
            if (::read(timer_.get(), &expirations, sizeof expirations) == sizeof expirations) {
                ready.push_back({timerToken_, Readable});
            }
            continue;
        }
        ready.push_back({events[i].data.u64, fromEpoll(events[i].events)});
    }
    return ready;
}

}  // namespace bw::platform
