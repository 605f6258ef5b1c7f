#pragma once
// A seam for crash tests: the journal calls the hook before and after each row it writes and
// before each step of a commit or rollback walk, the points where an abrupt end of the process
// must leave a state that recovery can finish, and before recovery takes each journal it found,
// where another process may finish it. The deployment service calls it too ("disposed") once a
// finished journal is gone and before the user's marker of it is. No hook is set in normal operation.
namespace bw::bm::transactional {

using StepHook = void (*)(const char* where);

void setStepHook(StepHook hook) noexcept;
void callStepHook(const char* where) noexcept;

// Each of those steps is also a sign of life of a long walk (a commit writes no report): the step
// passes one to utils::stillWorking before the step hook runs, so that a step held by a test still
// counts as no progress.

// A seam for tests of journal creation: called with a new journal's draft name once the draft is
// made and before it is locked, where another process's recovery may take it for abandoned.
using DraftHook = void (*)(const char* draft);

void setDraftHook(DraftHook hook) noexcept;
void callDraftHook(const char* draft) noexcept;

}  // namespace bw::bm::transactional
