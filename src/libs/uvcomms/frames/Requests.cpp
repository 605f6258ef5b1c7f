/*
 * Builds promise completions and write requests. A write request checks its payload and computes
 * its header when constructed, so the loop only has to send them.
 */
#include "uvcomms/frames/Requests.h"

#include <limits>
#include <stdexcept>

namespace bw::bm::uvcomms::dt {

IdCompletion promisingCallback(std::promise<std::pair<std::uint64_t, std::error_code>> promise) {
    // std::function needs a copyable callable and a promise can only be moved, hence the shared
    // pointer.
    auto shared = std::make_shared<std::promise<std::pair<std::uint64_t, std::error_code>>>(std::move(promise));
    return [shared](std::error_code error, std::uint64_t id) {
        try {
            shared->set_value({id, error});
        } catch (const std::future_error&) {
            // Already fulfilled: a completion runs once, but a copied callable might not.
        }
    };
}

void checkPayloadLength(std::size_t length) {
    if (length == 0) throw std::runtime_error("Zero length messages are not allowed");
    // The order picks the message: 4294967295 bytes stop here, 16777217 at the next test.
    if (length >= std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("Message length exceeds the 32-bit limit");
    if (length > kMaxFrameLength) throw std::runtime_error("Message length exceeds the 16 MiB frame limit");
}

WriteRequestImpl::WriteRequestImpl(std::uint64_t connectionId, std::string payload, ErrorCompletion completion)
        : connectionId_(connectionId), header_{}, completion_(std::move(completion)) {
    // Comes before the cast to 32 bits, which therefore cannot cut the size.
    checkPayloadLength(payload.size());
    header_ = makeFrameHeader(static_cast<std::uint32_t>(payload.size()));
    payload_ = std::move(payload);
}

}  // namespace bw::bm::uvcomms::dt
