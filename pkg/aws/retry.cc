/*
 * Decides whether a failed AWS call deserves another attempt and how long to wait for it. Classify
 * sorts the error into a RetryKind, which sets the price that RetryQuota charges, while Backoff
 * turns the attempt number and a jitter value into a pause. Clock skew is judged apart from this,
 * by IsClockSkew and ParseHttpDate, because its remedy is a new signing time and not a wait.
 */
#include "pkg/aws/retry.h"

#include <time.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <random>
#include <string_view>

#include "pkg/timeutil/clock.h"

namespace aws {
namespace {

// These are retried whatever HTTP status they come with, so a 400 carrying one of them still
// counts as transient.
constexpr std::string_view kTransientCodes[] = {"RequestTimeout", "RequestTimeoutException",
                                                "PriorRequestNotComplete",
                                                // STS: the identity provider did not answer.
                                                "IDPCommunicationError"};
constexpr std::string_view kThrottlingCodes[] = {"Throttling",
                                                 "ThrottlingException",
                                                 "ThrottledException",
                                                 "RequestThrottledException",
                                                 "TooManyRequestsException",
                                                 "ProvisionedThroughputExceededException",
                                                 "TransactionInProgressException",
                                                 "RequestLimitExceeded",
                                                 "BandwidthLimitExceeded",
                                                 "LimitExceededException",
                                                 "RequestThrottled",
                                                 "SlowDown",
                                                 "EC2ThrottledException"};

// Takes the array by reference so that its length is deduced; codes must match exactly, including
// case.
template <size_t N>
bool Contains(const std::string_view (&list)[N], std::string_view code) {
  return std::find(std::begin(list), std::end(list), code) != std::end(list);
}

}  // namespace

// A transport error is judged by its reason alone. For a service error the code comes before the
// status, so a 503 with "SlowDown" is throttling and not merely transient, which matters to calls
// that may be sent only once.
RetryKind Classify(const errors::Error& error, bool limitExceededIsQuota) {
  if (const auto* t = errors::As<errors::TransportError>(error)) {
    using Reason = errors::TransportError::Reason;
    switch (t->reason) {
      case Reason::kTimeout:
        return RetryKind::kTimeout;
      case Reason::kConnect:
      case Reason::kSend:
      case Reason::kReceive:
        return RetryKind::kTransient;
      case Reason::kTls:        // a certificate that failed once fails again
      case Reason::kCancelled:  // the operator stopped the run
      case Reason::kProxy:      // the proxy refuses this tunnel every time
      case Reason::kOther:
        return RetryKind::kNone;
    }
  }
  const auto* service = errors::As<errors::AwsServiceError>(error);
  if (service == nullptr) return RetryKind::kNone;
  // When it stands for a quota, LimitExceededException falls through to the status test, where a
  // 400 ends as kNone.
  if (Contains(kThrottlingCodes, service->code) &&
      !(limitExceededIsQuota && service->code == "LimitExceededException")) {
    return RetryKind::kThrottling;
  }
  if (Contains(kTransientCodes, service->code)) return RetryKind::kTransient;
  const int64_t s = service->httpStatus;
  // Other 5xx statuses, such as 501, are not retried unless their code is listed above.
  if (s == 500 || s == 502 || s == 503 || s == 504) return RetryKind::kTransient;
  return RetryKind::kNone;
}

bool IsClockSkew(const errors::Error& error) {
  const auto* service = errors::As<errors::AwsServiceError>(error);
  if (service == nullptr) return false;
  const std::string& code = service->code;
  if (code == "RequestTimeTooSkewed" || code == "RequestExpired" || code == "RequestInTheFuture") {
    return true;
  }
  const std::string& text = service->message;
  // These codes also report a wrong key or a malformed signature, which no clock correction cures,
  // so the message has to name the time as well.
  return (code == "InvalidSignatureException" || code == "SignatureDoesNotMatch" ||
          code == "AuthFailure") &&
         (text.find("Signature expired") != std::string::npos ||
          text.find("Signature not yet current") != std::string::npos);
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  // RFC 9110's IMF-fixdate, the form every AWS endpoint sends.
  std::tm tm{};
  // strptime needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" makes the whole header invalid.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. Its error value
  // -1 is also the second before the epoch, so that one instant is refused too.
  const time_t seconds = ::timegm(&tm);
  if (seconds == -1) return std::nullopt;
  return timeutil::SinceEpoch(std::chrono::seconds(seconds));
}

std::chrono::milliseconds Backoff(int attempt, double random) {
  constexpr double kCapSeconds = 20;
  // Attempts 1 to 5 give 1, 2, 4, 8 and 16 s. From 6 on the power would exceed the cap, and
  // skipping the shift keeps large attempt numbers from overflowing it. `attempt` must be at least
  // 1.
  const double base =
      attempt >= 6 ? kCapSeconds : std::min(kCapSeconds, double(1 << (attempt - 1)));
  // Attempt 3 with a random value of 0.5 waits 0.5 * 4 * 1000 = 2000 ms.
  return std::chrono::milliseconds(
      static_cast<int64_t>(std::clamp(random, 0.0, 1.0) * base * 1000));
}

int RetryQuota::Acquire(RetryKind kind) {
  const int cost = kind == RetryKind::kTimeout ? 10 : 5;
  // Nothing is taken on refusal: with 7 tokens left a time-out (10) gets 0, yet a dropped
  // connection (5) can still be paid and leaves 2.
  if (tokens_ < cost) return 0;
  tokens_ -= cost;
  return cost;
}

void RetryQuota::Success(int lastCost) {
  // The cap keeps a long run of successes from saving up more than a full bucket.
  tokens_ = std::min(kCapacity, tokens_ + (lastCost > 0 ? lastCost : 1));
}

Jitter DefaultJitter() {
  // Held by a shared_ptr so that copies of the returned function draw from one sequence; an engine
  // copied with each of them would repeat the same numbers.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace aws
