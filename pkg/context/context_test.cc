#include "pkg/context/context.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace context {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ContextTest, CancellationIsSeenByEveryContextOnItAndWakesTheirWaits) {
  auto cancellation = std::make_shared<Cancellation>();
  const Context ctx = Context::WithCancellation(cancellation);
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

}  // namespace
}  // namespace context
