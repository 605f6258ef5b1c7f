#pragma once
// What travels with one method call: where the reply goes, the call's uid and the signal that
// its reply has been written.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/thread/future.hpp>

namespace bw::bm::jmeta {

struct MethodInvocationArgs {
    MethodInvocationArgs() = default;
    MethodInvocationArgs(std::uint64_t connection, std::uint64_t callUid, boost::shared_future<void> sent)
            : connectionId(connection), uid(callUid), replySent(std::move(sent)) {}

    std::uint64_t connectionId = 0;
    std::uint64_t uid = 0;
    // Ready once the call's reply was written (or found no connection); broken when the reply
    // task was dropped or the server is gone. Empty for a settlement.
    boost::shared_future<void> replySent;
    // Set when the call's reply was made as a success, the only reply that carries its promise
    // fields: a reply that failed after its fields were made shows them to nobody, and their
    // settlements are not sent.
    std::shared_ptr<std::atomic<bool>> fieldsInReply = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace bw::bm::jmeta
