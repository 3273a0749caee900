/*
 * Checks the retry policy by its results: which errors may be retried and as what kind, how long
 * to wait, and how a token budget limits retries. One table runs service, transport and plain
 * errors through Classify, while the other two tests call Backoff and RetryQuota directly. Backoff
 * takes its random factor as an argument, so the waits can be compared exactly. The quota test
 * keeps one running balance, so its steps depend on their order.
 */
#include "pkg/aws/retry.h"

#include <gtest/gtest.h>

#include "pkg/aws/service_error.h"

namespace aws {
namespace {

using std::chrono::milliseconds;

errors::Error Transport(errors::TransportError::Reason reason) {
  return errors::Error("transport", errors::TransportError{reason});
}

TEST(RetryTest, Classification) {
  using Reason = errors::TransportError::Reason;
  struct Row {
    const char* name;
    errors::Error error;
    // Passed as Classify's second argument. It decides LimitExceededException: false gives
    // kThrottling, true gives kNone.
    bool quotaService;
    RetryKind want;
  } rows[] = {
      {"throttling", ServiceError("ThrottlingException", "Rate exceeded", 400, ""), true,
       RetryKind::kThrottling},
      {"STS throttling", ServiceError("Throttling", "", 400, ""), false, RetryKind::kThrottling},
      {"wrapped throttling",
       errors::Wrap(ServiceError("TooManyRequestsException", "", 429, ""), "ctx"), true,
       RetryKind::kThrottling},
      {"limit exceeded on STS", ServiceError("LimitExceededException", "", 400, ""), false,
       RetryKind::kThrottling},
      {"limit exceeded on KMS is a quota", ServiceError("LimitExceededException", "", 400, ""),
       true, RetryKind::kNone},
      {"transient code", ServiceError("RequestTimeoutException", "", 408, ""), true,
       RetryKind::kTransient},
      {"internal error", ServiceError("KMSInternalException", "", 500, ""), true,
       RetryKind::kTransient},
      {"503 page", ServiceError("503", "Service Unavailable", 503, ""), true,
       RetryKind::kTransient},
      {"502 bad gateway", ServiceError("502", "Bad Gateway", 502, ""), true, RetryKind::kTransient},
      {"504 gateway time-out", ServiceError("504", "Gateway Timeout", 504, ""), true,
       RetryKind::kTransient},
      {"501 is final", ServiceError("501", "", 501, ""), true, RetryKind::kNone},
      {"not found", ServiceError("ResourceNotFoundException", "", 400, ""), true, RetryKind::kNone},
      {"access denied", ServiceError("AccessDeniedException", "", 400, ""), true, RetryKind::kNone},
      {"connection refused", Transport(Reason::kConnect), true, RetryKind::kTransient},
      {"send failure", Transport(Reason::kSend), true, RetryKind::kTransient},
      {"reset while reading", Transport(Reason::kReceive), true, RetryKind::kTransient},
      {"time-out", Transport(Reason::kTimeout), true, RetryKind::kTimeout},
      {"bad certificate", Transport(Reason::kTls), true, RetryKind::kNone},
      {"tunnel refused by the proxy", Transport(Reason::kProxy), true, RetryKind::kNone},
      {"plain error", errors::Error("no region"), true, RetryKind::kNone},
  };
  for (const auto& row : rows) {
    // Names the failing row, since the rows share one EXPECT_EQ.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Classify(row.error, row.quotaService), row.want);
  }
}

TEST(RetryTest, FullJitterBackoffIsCappedAtTwentySeconds) {
  // The waits equal the factor times min(1000 ms * 2^(n-1), 20000 ms): n = 1 gives 0.5 * 1000, and
  // n = 3 gives 0.999 * 4000 = 3996.
  EXPECT_EQ(Backoff(1, 0.5), milliseconds(500));
  EXPECT_EQ(Backoff(2, 0.5), milliseconds(1000));
  EXPECT_EQ(Backoff(3, 0.999), milliseconds(3996));
  // At n = 6 the doubling would reach 32000, so the cap applies: 0.5 * 20000 = 10000. At n = 40
  // the result must be the same, without overflow on the way.
  EXPECT_EQ(Backoff(6, 0.5), milliseconds(10000));
  EXPECT_EQ(Backoff(40, 0.5), milliseconds(10000));
  EXPECT_EQ(Backoff(1, 0.0), milliseconds(0));
}

TEST(RetryTest, QuotaRunsDryAndRefills) {
  RetryQuota quota;
  EXPECT_EQ(quota.Acquire(RetryKind::kTimeout), 10);
  EXPECT_EQ(quota.Acquire(RetryKind::kThrottling), 5);
  // A full quota of 500, less 10 and 5.
  EXPECT_EQ(quota.Available(), 485);
  quota.Success(5);  // a retried success returns its cost
  EXPECT_EQ(quota.Available(), 490);
  quota.Success(0);  // a first-time success gives one token
  EXPECT_EQ(quota.Available(), 491);
  // Acquire returns 0 once the balance can't cover the cost. From 491, whole costs leave 1 token,
  // which is not taken as part payment.
  while (quota.Acquire(RetryKind::kTransient) != 0) {
  }
  EXPECT_EQ(quota.Available(), 1);
  // These returns add up to 5000, far over the capacity, so the balance has to stop there.
  for (int i = 0; i < 1000; ++i) quota.Success(5);
  EXPECT_EQ(quota.Available(), RetryQuota::kCapacity);
}

}  // namespace
}  // namespace aws
