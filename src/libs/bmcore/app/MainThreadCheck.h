#pragma once
// The schedule list and the package delivery have no lock: they change on the main loop's thread
// only, which debug builds check.

namespace bw::bm::coreapp_detail {

// Aborts in debug builds when a main loop is marked and the caller is not on its thread.
void assertOnMainThread();

}  // namespace bw::bm::coreapp_detail
