/*
 * Gives Boost.Log the initializer that constructs the shared logger with its starting channel.
 */
#include "bmcore/logging/GlobalLogger.h"

#include <boost/log/keywords/channel.hpp>

namespace bw::bm {

BOOST_LOG_GLOBAL_LOGGER_INIT(global_brindlemanager_logger, BmLogger) {
    return BmLogger(boost::log::keywords::channel = std::string("bm"));
}

}  // namespace bw::bm
