#pragma once
// The logging statement for places where nothing may escape: destructors, noexcept functions and
// handlers on the way out, where a failed log line (an allocation, an operand that throws) must
// not end the program.
//
//   LOG_NOTHROW(error, "[zep] Cleanup failed: " << text);
//
// It writes one record as LOG does; the record of a statement that threw is dropped.
#include <ostream>

#include "bmcore/logging/Log.h"

namespace bw::log::detail {

template <class Write>
void logNoThrow(Severity s, int line, const char* file, const char* function, Write&& write) noexcept {
    try {
        RecordPump pump(s);
        if (pump.accepted()) write(pump.stream(line, file, function));
    } catch (...) {
        // Nothing is left to report it to.
    }
}

}  // namespace bw::log::detail

#define LOG_NOTHROW(sev, ...)                                                             \
    ::bw::log::detail::logNoThrow(::bw::log::Severity::sev, __LINE__, __FILE__, __func__, \
                                  [&](::std::ostream& bm_log_nothrow_out_) { bm_log_nothrow_out_ << __VA_ARGS__; })
