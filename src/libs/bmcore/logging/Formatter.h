#pragma once
#include <boost/log/expressions/formatter.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace bw::bm::loggingutils {

// A message or payload of the process log longer than this many bytes is cut there (at a
// character boundary) and marked with its length (utils::cutAtCharacter): a completion report with
// a whole manifest must not push the session's start out of the files. Usage records (the
// roller's) are never cut.
inline constexpr std::size_t kMaxLoggedValueBytes = 8000;
// `value` as the process log writes it.
std::string cutLoggedValue(std::string_view value);

// The formatter of one log entry (time stamp, process and thread, severity, context, message,
// channel, source, scopes, payload), long values cut as above. Each sink gets its own.
boost::log::formatter makeFormatter();

}  // namespace bw::bm::loggingutils
