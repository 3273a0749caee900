#include "pkg/errors/error.h"

#include <gtest/gtest.h>

#include "pkg/errors/matchers.h"

namespace errors {
namespace {

using ::testing::Not;

TEST(ErrorTest, WrapPrintsContextThenCauseAndKeepsCauseReachable) {
  Error inner("ResourceNotFoundException: no such secret",
              AwsServiceError{"ResourceNotFoundException", "no such secret", 400, "r-1"});
  Error outer =
      Wrap(Wrap(inner, "cannot find secret x"), "unable to retrieve user admin credentials");

  EXPECT_EQ(outer.String(),
            "unable to retrieve user admin credentials: cannot find secret x: "
            "ResourceNotFoundException: no such secret");
  EXPECT_EQ(outer.Message(), "unable to retrieve user admin credentials");
  const auto* aws = As<AwsServiceError>(outer);
  ASSERT_NE(aws, nullptr);
  EXPECT_EQ(aws->code, "ResourceNotFoundException");
  EXPECT_EQ(aws->requestId, "r-1");
  EXPECT_FALSE(Is<SnowflakeError>(outer));
}

TEST(ErrorTest, AContextEndingInAColonGetsNoSecondOne) {
  EXPECT_EQ(Wrap(Error("refused"), "could not update the x secret in UpdateSecret:").String(),
            "could not update the x secret in UpdateSecret: refused");
}

TEST(ErrorTest, RotationKindsPrintExactlyTheirText) {
  struct Row {
    const char* name;
    Error error;
  };
  const Row rows[] = {
      {"root", NewRootSessionFailure("390100: incorrect username or password")},
      {"primary", NewPrimaryKVError("primary KV failure, secondary KV verified successfully")},
      {"complete", NewCompleteKVError("primary and secondary KV failure")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.String(), row.error.Message());
    EXPECT_EQ(Wrap(row.error, "ctx").String(), "ctx: " + row.error.Message());
  }
  EXPECT_EQ(As<RootSessionFailure>(rows[0].error)->err, "390100: incorrect username or password");
  EXPECT_THAT(rows[1].error, HasKind<PrimaryKVError>());
  EXPECT_THAT(rows[1].error, Not(HasKind<CompleteKVError>()));
}

TEST(ErrorTest, KindIsFoundOutsideInAcrossTheWholeChain) {
  Error chain = Wrap(Wrap(NewCompleteKVError("inner"), "mid"), "outer");
  EXPECT_THAT(chain, HasKind<CompleteKVError>());
  EXPECT_THAT(chain, PrintsAs("outer: mid: inner"));

  Error twoKinds = Wrap(NewCompleteKVError("inner"), "outer", PrimaryKVError{{"outer"}});
  EXPECT_THAT(twoKinds, PrintsAs("outer: inner"));
  EXPECT_EQ(As<PrimaryKVError>(twoKinds)->err, "outer");
  EXPECT_EQ(As<CompleteKVError>(twoKinds)->err, "inner");
}

TEST(ErrorTest, ResultMatchers) {
  Result<int> ok = 3;
  Result<int> bad = Fail(NewPrimaryKVError("p"));
  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(bad, Not(IsOk()));
  EXPECT_THAT(bad, HasKind<PrimaryKVError>());
  EXPECT_THAT(bad, PrintsAs("p"));
  EXPECT_THAT(ok, Not(HasKind<PrimaryKVError>()));
}

}  // namespace
}  // namespace errors
