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

// The line that a second signal writes to standard error (with a line break after it) before
// the process exits, for a step whose outcome that exit leaves unknown; nullptr: nothing.
// `line` must live for the whole process (a string literal): the handler writes it with
// write(2). Async-signal-safe to read; set it before the step and clear it after.
void SetSecondSignalNote(const char* line) noexcept;

// 128 + the number of the first signal that came (130 for SIGINT, 143 for SIGTERM), the exit
// status of an interrupted run; 0 when none came.
[[nodiscard]] int InterruptStatus();

}  // namespace opstools
