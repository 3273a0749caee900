// The "standard" retry mode of the AWS SDKs: which failures are worth another attempt, the
// full-jitter exponential back-off, and the per-client retry quota.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "pkg/errors/error.h"

namespace aws {

// AWS_RETRY_MODE / retry_mode: "standard" (3 attempts, with the retry quota) or "legacy"
// (5 attempts, no quota), as botocore counts them.
enum class RetryMode { kStandard, kLegacy };

enum class RetryKind {
  kNone,        // not retried
  kTransient,   // a 5xx status, a dropped connection, a transient error code
  kThrottling,  // a throttling error code
  kTimeout,     // the request timed out (costs the quota more)
};

// How an attempt's error should be treated. `limitExceededIsQuota`: the service uses
// LimitExceededException for hard limits (KMS, Secrets Manager), so it is not throttling.
[[nodiscard]] RetryKind Classify(const errors::Error& error, bool limitExceededIsQuota);

// Whether the service refused a request for the time it was signed at: RequestTimeTooSkewed,
// RequestExpired, RequestInTheFuture, or a signature error whose message names the time
// ("Signature expired", "Signature not yet current").
[[nodiscard]] bool IsClockSkew(const errors::Error& error);

// An HTTP Date header ("Tue, 02 Jan 2024 04:00:00 GMT"); nullopt when it is not one.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ParseHttpDate(
    std::string_view text);

// The pause after failed attempt `attempt` (1-based): `random` (in [0, 1)) times
// min(2^(attempt-1) s, 20 s).
[[nodiscard]] std::chrono::milliseconds Backoff(int attempt, double random);

// The token bucket that stops retry storms: 500 tokens, a retry costs 5 (10 after a
// time-out), a success without retry gives 1 back, a retried success returns its cost.
class RetryQuota {
 public:
  static constexpr int kCapacity = 500;

  // Takes the cost of one retry; 0 when the bucket cannot pay it (then do not retry).
  [[nodiscard]] int Acquire(RetryKind kind);
  // After a success: `lastCost` is what the last retry took (0 when there was none).
  void Success(int lastCost);
  [[nodiscard]] int Available() const { return tokens_; }

 private:
  int tokens_ = kCapacity;
};

// The pseudo-random source of the jitter, uniform in [0, 1).
using Jitter = std::function<double()>;
[[nodiscard]] Jitter DefaultJitter();

}  // namespace aws
