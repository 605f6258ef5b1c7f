#pragma once
#include <boost/log/expressions/formatter.hpp>

namespace bw::bm::loggingutils {

// The formatter of one log entry (time stamp, process and thread, severity, context, message,
// channel, source, scopes, payload). Each sink gets its own.
boost::log::formatter makeFormatter();

}  // namespace bw::bm::loggingutils
