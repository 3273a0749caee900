/*
 * Checks that error codes are found through layers of wrapping and that resource names split at
 * the right colons. The error tests build a service error with a helper and vary the list of codes
 * against it. The parsing test runs a table in which one expected string stands for either the
 * joined fields or the error text.
 */
#include "pkg/awsutils/awsutils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/errors/matchers.h"

namespace awsutils {
namespace {

using errors::IsOk;
using errors::PrintsAs;

// The code goes both into the message and into the typed detail; only the detail makes IsAnyError
// match, as the last check of the second test shows.
errors::Error ServiceError(std::string code) {
  return errors::Error(code + ": some message", errors::AwsServiceError{code, "some message", 400, "r1"});
}

TEST(IsAnyErrorTest, FindsTheCodeAnywhereInTheChain) {
  // Two layers lie over the service error, so a lookup that tried only the outermost error, or the
  // one just below it, would fail here.
  const errors::Error wrapped = errors::Wrap(
      errors::Wrap(ServiceError("ResourceNotFoundException"), "cannot find secret s"), "outer");
  EXPECT_TRUE(IsAnyError(wrapped, {"ResourceNotFoundException"}));
  EXPECT_TRUE(IsAnyError(wrapped, {"ThrottlingException", "ResourceNotFoundException"}));
  EXPECT_FALSE(IsAnyError(wrapped, {"ThrottlingException"}));
}

TEST(IsAnyErrorTest, FalseWithoutErrorCodeOrCodes) {
  EXPECT_FALSE(IsAnyError(nullptr, {"ResourceNotFoundException"}));
  EXPECT_FALSE(IsAnyError(ServiceError("ResourceNotFoundException"), {}));
  // Letter case counts: codes are compared exactly.
  EXPECT_FALSE(IsAnyError(ServiceError("ResourceNotFoundException"), {"resourcenotfoundexception"}));
  // The same text without the AWS kind is not a service error.
  EXPECT_FALSE(IsAnyError(errors::Error("ResourceNotFoundException"), {"ResourceNotFoundException"}));
}

TEST(ParseArnTest, Table) {
  struct Row {
    const char* name;
    const char* text;
    const char* want;  // partition|service|region|account|resource, or the error text
  } rows[] = {
      {"secret", "arn:aws:secretsmanager:us-west-2:123456789012:secret:MyTestDatabaseSecret-a1b2c3",
       "aws|secretsmanager|us-west-2|123456789012|secret:MyTestDatabaseSecret-a1b2c3"},
      {"iam without region", "arn:aws:iam::123456789012:user/Alice", "aws|iam||123456789012|user/Alice"},
      {"assumed role", "arn:aws-cn:sts::1:assumed-role/R/S", "aws-cn|sts||1|assumed-role/R/S"},
      {"five colons, empty resource", "arn:p:s:r:a:", "p|s|r|a|"},
      {"all empty", "arn:::::", "||||"},
      {"empty text", "", "arn: invalid prefix"},
      {"upper-case prefix", "ARN:aws:s3:::b", "arn: invalid prefix"},
      {"no colon after arn", "arnaws", "arn: invalid prefix"},
      {"four colons", "arn:aws:kms:us-east-1:123", "arn: not enough sections"},
      {"only the prefix", "arn:", "arn: not enough sections"},
  };
  for (const auto& row : rows) {
    // Puts the row's name into the failure messages, since the rows share the same assertions.
    SCOPED_TRACE(row.name);
    auto arn = ParseArn(row.text);
    // Safe to tell apart by prefix: an expected success has '|' after its first field, so it
    // cannot begin with "arn:" unless a field held that text, and no row does.
    if (std::string(row.want).starts_with("arn:")) {
      EXPECT_THAT(arn, PrintsAs(row.want));
      continue;
    }
    // The fields are read through the result below, so a failed parse has to stop here; the rows
    // after it are then not run.
    ASSERT_THAT(arn, IsOk());
    EXPECT_EQ(arn->Partition + "|" + arn->Service + "|" + arn->Region + "|" + arn->AccountID + "|" +
                  arn->Resource,
              row.want);
  }
}

}  // namespace
}  // namespace awsutils
