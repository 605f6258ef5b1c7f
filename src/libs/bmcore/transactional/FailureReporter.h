#pragma once
// What happens when a transaction cannot be finished (its rollback, or its roll-forward after the
// commit mark, threw): the journal file stays for the next start and the text is reported.
#include <exception>
#include <functional>
#include <string>

namespace bw::bm::transactional {

// Receives the report text. Called on the thread that destroyed the transaction; must not throw.
using FailureReporter = std::function<void(const std::string& text)>;

// The text of a failure as the top-level error display words it.
std::string failureReportText(const std::exception_ptr& error);

// The reporter used when none is injected: it queues a task to the main thread's run loop
// (WinRunLoop::postToMain) that logs the text at error, shows it on standard error and ends the
// process with exit code 1; the reporting thread does not wait. Without a main loop it only logs
// the text at error.
FailureReporter defaultFailureReporter();

}  // namespace bw::bm::transactional
