// The interrupt handlers, each case in a child process of its own (a death test): handlers are
// installed once per process and a second signal ends it.
#include "cmd/opstools/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace opstools {
namespace {

TEST(InterruptDeathTest, FirstSignalCancelsAndSecondExits) {
  EXPECT_EXIT(
      {
        auto cancellation = CancelOnInterrupt();
        raise(SIGTERM);
        if (std::strcmp(cancellation->Reason(), "interrupted by SIGTERM") != 0) _exit(1);
        if (InterruptStatus() != 143) _exit(2);
        raise(SIGINT);
        _exit(3);
      },
      ::testing::ExitedWithCode(128 + SIGINT), "");
}

// A step that an interrupt does not cut short says what it is finishing on the first signal,
// and what its outcome leaves unknown on a second one; once the step is over, nothing is written.
TEST(InterruptDeathTest, NoticesOfTheStepInFlight) {
  EXPECT_EXIT(
      {
        CancelOnInterrupt();
        SetInterruptNotices("finishing the write\n", "its outcome is unknown\n");
        raise(SIGTERM);
        raise(SIGTERM);
        _exit(0);
      },
      ::testing::ExitedWithCode(143), "^finishing the write\nits outcome is unknown\n$");
  EXPECT_EXIT(
      {
        CancelOnInterrupt();
        SetInterruptNotices("first\n", "second\n");
        SetInterruptNotices(nullptr, nullptr);
        raise(SIGINT);
        raise(SIGINT);
        _exit(0);
      },
      ::testing::ExitedWithCode(130), "^$");
}

// A background job of a non-interactive shell starts with SIGINT ignored: it stays ignored, and
// SIGTERM still cancels.
TEST(InterruptDeathTest, SignalIgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_IGN);
        auto cancellation = CancelOnInterrupt();
        raise(SIGINT);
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
