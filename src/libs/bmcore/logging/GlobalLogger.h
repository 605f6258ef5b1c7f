#pragma once
// The process-wide logger of Boost.Log. Only for code that talks to Boost.Log itself (sinks,
// set-up); everything else logs through Log.h.
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <string>

#include "bmcore/logging/Log.h"

namespace bw::bm {

using BmLogger = boost::log::sources::severity_channel_logger_mt<bw::log::Severity, std::string>;

// Created on first use, channel "bm"; one per process.
BOOST_LOG_GLOBAL_LOGGER(global_brindlemanager_logger, BmLogger)

}  // namespace bw::bm
