/*
 * Tests how a shared cancellation reaches the contexts built on it, and how SeeThrough swaps that
 * cancellation for a deadline. The tests keep their own pointer to the switch, set it by hand with
 * no signal involved, and look at the wake descriptor with a poll that does not wait.
 */
#include "pkg/context/context.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace context {
namespace {

// A zero timeout makes poll report the present state at once, and nothing is read, so the check
// does not itself change the descriptor.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ContextTest, CancellationIsSeenByEveryContextOnItAndWakesTheirWaits) {
  auto cancellation = std::make_shared<Cancellation>();
  const Context ctx = Context::WithCancellation(cancellation);
  // Fails when the pipe could not be made, in which case the readability checks below would mean
  // nothing.
  ASSERT_GE(ctx.WakeFd(), 0);
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_EQ(ctx.CancelReason(), nullptr);
  EXPECT_FALSE(Readable(ctx.WakeFd()));

  cancellation->Cancel("interrupted by SIGINT");
  cancellation->Cancel("interrupted by SIGTERM");  // the first reason stays
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_STREQ(ctx.CancelReason(), "interrupted by SIGINT");
  EXPECT_TRUE(Readable(ctx.WakeFd()));
  EXPECT_TRUE(Readable(ctx.WakeFd()));  // and stays readable
}

TEST(ContextTest, BackgroundAndDeadlineContextsAreNeverCancelled) {
  for (const Context& ctx :
       {Context::Background(), Context::WithTimeout(std::chrono::seconds(1))}) {
    EXPECT_FALSE(ctx.Cancelled());
    EXPECT_EQ(ctx.WakeFd(), -1);
  }
}

// A step seen through is not ended by the interrupt, and every such step ends within the grace
// of the interrupt, however late it starts.
TEST(ContextTest, SeeThroughIgnoresTheCancellationButEndsWithinTheGraceOfIt) {
  using std::chrono::seconds;
  auto cancellation = std::make_shared<Cancellation>();
  const Context run = Context::WithCancellation(cancellation);
  // Taken before the call, so the clock reading inside SeeThrough cannot be earlier and the lower
  // bound below holds however slowly the test runs.
  const auto before = Context::Clock::now();
  const Context calm = run.SeeThrough(seconds(60), seconds(5));
  ASSERT_TRUE(calm.Deadline().has_value());
  EXPECT_GE(*calm.Deadline(), before + seconds(60));  // not cancelled: the whole limit

  cancellation->Cancel("interrupted by SIGTERM");
  const auto at = cancellation->CancelledAt();
  ASSERT_TRUE(at.has_value());
  const Context late = run.SeeThrough(seconds(60), seconds(5));
  EXPECT_FALSE(late.Cancelled());
  EXPECT_EQ(late.WakeFd(), -1);
  ASSERT_TRUE(late.Deadline().has_value());
  // Exact equality works because the deadline is computed from the stored cancellation time, not
  // from a new clock reading: five seconds after it comes well before sixty seconds from now.
  EXPECT_EQ(*late.Deadline(), *at + seconds(5));
  // With a one-second limit either bound may be the earlier one, depending on how late this runs,
  // so only the upper bound is checked.
  EXPECT_LE(*run.SeeThrough(seconds(1), seconds(5)).Deadline(), *at + seconds(5));
  EXPECT_FALSE(Cancellation().CancelledAt().has_value());
}

}  // namespace
}  // namespace context
