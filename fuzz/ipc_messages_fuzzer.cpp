// Feeds arbitrary bytes to both tray-agent message decoders: they must refuse bad input with their
// errors, never crash or allocate more than the input, and what they accept must survive encoding
// and decoding again. The first byte selects the set.
#include <boost/archive/archive_exception.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ipc/messages/Messages.h"

namespace ui = bw::bm::ipc::messages_uiapp;
namespace tray = bw::bm::ipc::messages_tray_agent;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <typename Decode, typename Encode>
void roundTrip(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode) {
    try {
        auto message = decode(data, size);
        auto bytes = encode(message);
        check(decode(bytes.data(), bytes.size()) == message);
    } catch (const boost::archive::archive_exception&) {
    } catch (const nlohmann::json::exception&) {  // the parser's errors (syntax, number range)
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        roundTrip(
            data + 1, size - 1, [](const void* d, std::size_t n) { return ui::decode(d, n); },
            [](const ui::Message& m) { return ui::encode(m); });
    } else {
        roundTrip(
            data + 1, size - 1, [](const void* d, std::size_t n) { return tray::decode(d, n); },
            [](const tray::Message& m) { return tray::encode(m); });
    }
    return 0;
}
