// The interrupt handlers, each case in a child process of its own (a death test): handlers are
// installed once per process, and SIGQUIT ends it.
#include "cmd/opstools/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace opstools {
namespace {

// A later SIGINT or SIGTERM never ends the process: the clean-up the first one started goes on,
// and the exit status stays the first signal's.
TEST(InterruptDeathTest, FirstSignalCancelsAndLaterOnesDoNotExit) {
  EXPECT_EXIT(
      {
        auto cancellation = CancelOnInterrupt();
        raise(SIGTERM);
        if (std::strcmp(cancellation->Reason(), "interrupted by SIGTERM") != 0) _exit(1);
        if (InterruptStatus() != 143) _exit(2);
        raise(SIGINT);
        raise(SIGTERM);
        _exit(InterruptStatus() == 143 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A step that an interrupt does not cut short says what it is finishing on the first signal; a
// later signal says what is still in flight, the time left of the bound (rounded up: "at most"),
// and that SIGQUIT stops at once at that risk. Once the step is over, only generic words remain.
TEST(InterruptDeathTest, NoticesOfTheStepInFlight) {
  EXPECT_EXIT(
      {
        CancelOnInterrupt();
        SetCleanupBound(std::chrono::seconds(60));
        SetInterruptNotices("finishing the write\n", "the write's outcome may stay unknown\n");
        raise(SIGTERM);
        raise(SIGTERM);
        raise(SIGINT);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^finishing the write\n"
      "the write's outcome may stay unknown; at most 60 s left; "
      "SIGQUIT \\(Ctrl-\\\\\\) stops at once, at that risk\n"
      "the write's outcome may stay unknown; at most 60 s left; .*\n$");
  EXPECT_EXIT(
      {
        CancelOnInterrupt();
        SetInterruptNotices("first\n", "second\n");
        SetInterruptNotices(nullptr, nullptr);
        raise(SIGINT);
        raise(SIGINT);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[a-z_]+: already interrupted; still finishing what the first signal left in flight; "
      "SIGQUIT \\(Ctrl-\\\\\\) stops at once, leaving what is in flight unsettled\n$");
}

// Dups standard output onto standard error, which is all a death test sees.
void StdoutToStderr() { dup2(STDERR_FILENO, STDOUT_FILENO); }

// SIGQUIT writes the text last set, whole (the record on standard output first), and ends with
// 131 (an exit, not a death by the signal: no core file), after a first signal or without one.
TEST(InterruptDeathTest, QuitWritesTheLatestForcedStopTextAndExits) {
  EXPECT_EXIT(
      {
        StdoutToStderr();
        CancelOnInterrupt();
        SetForcedStopText("the secret may hold the new keys\n", "{\"record\":1}\n");
        SetForcedStopText("the secret holds its old keys\n", "{\"record\":2}\n");
        raise(SIGQUIT);
        _exit(0);
      },
      ::testing::ExitedWithCode(131), "^\\{\"record\":2\\}\nthe secret holds its old keys\n$");
  EXPECT_EXIT(
      {
        StdoutToStderr();
        CancelOnInterrupt();
        SetForcedStopText("stores as before\n");
        raise(SIGINT);
        raise(SIGQUIT);
        _exit(0);
      },
      ::testing::ExitedWithCode(131), "^stores as before\n$");
  // Nothing set: a line that says only what happened.
  EXPECT_EXIT(
      {
        CancelOnInterrupt();
        raise(SIGQUIT);
        _exit(0);
      },
      ::testing::ExitedWithCode(131), "^[a-z_]+: stopped by SIGQUIT\n$");
}

// A text longer than the buffer is cut to it, and still ends its line.
TEST(InterruptDeathTest, LongForcedStopTextIsCut) {
  EXPECT_EXIT(
      {
        CancelOnInterrupt();
        SetForcedStopText(std::string(2 * kForcedStopTextMax, 'x') + "\n");
        raise(SIGQUIT);
        _exit(0);
      },
      ::testing::ExitedWithCode(131), "^x{8191}\n$");
}

// A background job of a non-interactive shell starts with SIGINT ignored: it stays ignored, and
// SIGTERM still cancels. So does a SIGQUIT ignored at start.
TEST(InterruptDeathTest, SignalIgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        auto cancellation = CancelOnInterrupt();
        raise(SIGINT);
        raise(SIGQUIT);
        if (cancellation->Cancelled() || InterruptStatus() != 0) _exit(1);
        raise(SIGTERM);
        _exit(cancellation->Cancelled() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// The cancellation outlives every static destructor: a signal during exit still finds it.
TEST(InterruptDeathTest, CancellationOutlivesStaticDestructors) {
  EXPECT_EXIT(
      {
        std::weak_ptr<context::Cancellation> held = CancelOnInterrupt();
        if (!held.expired()) _exit(1);  // nobody owns it, so nothing frees it
        raise(SIGTERM);
        _exit(CancelOnInterrupt()->Cancelled() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace opstools
