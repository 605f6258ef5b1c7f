#pragma once
// A cheap first look at whether any sink can take a record, so that a record nobody wants costs a
// few atomic loads instead of a trip through the logging core.
//
// The gate knows the sinks that LoggingSetup attached and the filters it gave them. It only ever
// says "no" when every attached sink is known and all of them refuse the channel and severity;
// otherwise the core decides. Sinks therefore must be attached through LoggingSetup (addSink,
// addConsoleSink, attachSink), and a sink's filter must not be changed after it was attached.
#include <cstdint>
#include <string>
#include <vector>

#include "bmcore/logging/Log.h"

namespace bw::log::gate {

struct SinkRule {
    const void* sink = nullptr;
    bool known = true;        // false: a filter the gate cannot read; the core decides everything
    bool acceptsAll = false;  // no filter
    std::vector<std::string> included, excluded;
    Severity minSeverity = Severity::trace;
};

// All sinks were removed from the core; the gate starts judging.
void reset();
void addRule(SinkRule rule);
void removeRule(const void* sink);

// Bitmask of the severities (bit = value) that no attached sink takes on `channel`; 0 when the
// gate does not judge. Generation-stamped in the upper bits for callers' caches.
std::uint64_t rejectMask(const std::string& channel);
std::uint64_t generation() noexcept;

}  // namespace bw::log::gate
