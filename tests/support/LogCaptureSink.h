#pragma once
// The sink behind a log capture, for the tests of the logging set-up itself.
#include <boost/shared_ptr.hpp>

#include "bmcore/logging/LoggingSetup.h"
#include "support/LogCapture.h"

namespace bw::test {

// A capture attached by itself has the project's formatter and no filter.
const boost::shared_ptr<bw::bm::loggingutils::FormattingSink>& sinkOf(const LogCapture& capture);

}  // namespace bw::test
