#pragma once
// What travels with one method call: where the reply goes, the call's uid and the signal that
// its reply has been written.
#include <cstdint>

#include <boost/thread/future.hpp>

namespace bw::bm::jmeta {

struct MethodInvocationArgs {
    std::uint64_t connectionId = 0;
    std::uint64_t uid = 0;
    // Ready once the call's reply was written (or found no connection); broken when the reply
    // task was dropped or the server is gone. Empty for a settlement.
    boost::shared_future<void> replySent;
};

}  // namespace bw::bm::jmeta
