// What SIGINT and SIGTERM (Ctrl-C, a systemd stop, a cancelled job) do to a run: the first
// cancels the run's context, so that the call in flight ends and the run takes its failure path
// (reverts included); a second ends the process at once.
#pragma once

#include <memory>

#include "pkg/context/context.h"

namespace opstools {

// Installs the handlers, once per process, and returns the cancellation they set, with the
// reason "interrupted by SIGINT" or "interrupted by SIGTERM". A signal that was ignored when the
// process started stays ignored. A second signal exits with 128 + its number, without any
// further output. The cancellation lives until the process ends.
std::shared_ptr<context::Cancellation> CancelOnInterrupt();

// Lines the handler writes on standard error while a step that an interrupt does not cut short
// is in flight: `onFirst` when the first signal comes, `onSecond` just before a second signal
// ends the process. Each must live as long as the process (a string literal) and end with a
// line feed; nullptr writes nothing. Set both before such a step, and both to nullptr after it.
// Async-signal-safe.
void SetInterruptNotices(const char* onFirst, const char* onSecond) noexcept;

// 128 + the number of the first signal that came (130 for SIGINT, 143 for SIGTERM), the exit
// status of an interrupted run; 0 when none came.
[[nodiscard]] int InterruptStatus();

}  // namespace opstools
