// What SIGINT, SIGTERM and SIGQUIT (Ctrl-C, a systemd stop, a cancelled job, Ctrl-\) do to a
// run. The first SIGINT or SIGTERM cancels the run's context, so that the call in flight ends
// and the run takes its failure path (reverts included). A later one never cuts that clean-up
// short: it only says what is still finishing and how long it may take. SIGQUIT is the forced
// stop: it writes what each store may hold and ends the process at once.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "pkg/context/context.h"

namespace opstools {

// Installs the handlers, once per process, and returns the cancellation they set, with the
// reason "interrupted by SIGINT" or "interrupted by SIGTERM". A signal that was ignored when the
// process started stays ignored (SIGQUIT included). The cancellation lives until the process
// ends.
std::shared_ptr<context::Cancellation> CancelOnInterrupt();

// The clean-up after a first signal ends within `bound` of it; a further signal says how much is
// left. Unset (or zero): the further signal says no time.
void SetCleanupBound(std::chrono::seconds bound) noexcept;

// Lines the handler writes on standard error while a step that an interrupt does not cut short
// is in flight. `onFirst` is written when the first SIGINT or SIGTERM comes. `onSecond` is
// written at every later one, saying what is still finishing; the handler adds on the same line
// how many whole seconds are left of the bound, and that SIGQUIT (Ctrl-\) stops at once at the
// risk `onSecond` names. The process does not exit. nullptr: nothing on the first signal, generic
// words on a later one. Each must live as long as the process (a string literal) and end with a
// line feed. Set both before such a step, and both to nullptr after it. Async-signal-safe.
void SetInterruptNotices(const char* onFirst, const char* onSecond) noexcept;

// What SIGQUIT writes before it ends the process with status 131 (no core file): what each store
// may hold now. `toStderr` goes to standard error, `toStdout` to standard output (a tool's result
// record). Each is copied into the handler's own buffers (kForcedStopTextMax bytes each; a longer
// text is cut, keeping its last line feed), so that a SIGQUIT at any moment writes one whole text
// as last set, never part of two. Both empty: SIGQUIT writes a line saying only that it stopped.
inline constexpr size_t kForcedStopTextMax = 8192;
void SetForcedStopText(std::string_view toStderr, std::string_view toStdout = {}) noexcept;

// 128 + the number of the first SIGINT or SIGTERM that came (130 for SIGINT, 143 for SIGTERM),
// the exit status of an interrupted run; 0 when none came.
[[nodiscard]] int InterruptStatus();

}  // namespace opstools
