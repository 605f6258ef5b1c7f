#include "bmcef/FdReadiness.h"

#include <poll.h>

#include <memory>

namespace bw::bmcef::detail {

namespace bp = bw::platform;

namespace {

class ReadableObject : public bp::KernelObject {
public:
    explicit ReadableObject(int fd) : fd_(fd) {}
    bp::ObjectType type() const noexcept override { return bp::ObjectType::Other; }
    void pollFds(std::vector<pollfd>& out) const override { out.push_back(pollfd{fd_, POLLIN, 0}); }
    bp::Acquire tryAcquire() override {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) return bp::Acquire::Signalled;
        return bp::Acquire::None;
    }

private:
    int fd_;
};

}  // namespace

bp::UniqueHandle makeReadableHandle(int fd) {
    return bp::UniqueHandle(bp::registerHandle(std::make_shared<ReadableObject>(fd)));
}

}  // namespace bw::bmcef::detail
