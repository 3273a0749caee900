// The retry policy of every Snowflake request, as the official connectors apply it: which
// answers are worth another attempt, the decorrelated-jitter back-off, and the query parameters
// that let the service recognise a resubmitted request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/http/transport.h"
#include "pkg/timeutil/clock.h"

namespace sfclient {

// Back-off between attempts: decorrelated jitter from the first delay up to the cap.
inline constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
inline constexpr std::chrono::milliseconds kMaxRetryDelay{16000};
// Retries of a login; other requests are bounded by their deadline alone.
inline constexpr int kMaxLoginRetries = 7;
// Limit of one HTTP attempt when the settings give none.
inline constexpr std::chrono::milliseconds kDefaultAttemptTimeout{60000};

// HTTP 5xx, 408 and 429. Any other status is the answer.
[[nodiscard]] bool IsRetryableStatus(int64_t status);
// A transport failure that another attempt may not meet: connect, time-out, send, receive
// (reset, empty reply). TLS failures are not, since a refused certificate is refused again.
[[nodiscard]] bool IsRetryableFailure(const errors::Error& error);
// The delay a Retry-After header asks for, in whole seconds; nullopt when absent or not a
// number of seconds.
[[nodiscard]] std::optional<std::chrono::milliseconds> RetryAfter(const http::Response& response);
// The pause after `previous`: `random` (in [0, 1)) of the way from the first delay to three
// times `previous`, at most the cap.
[[nodiscard]] std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds previous,
                                                       double random);

struct RetryPlan {
  std::chrono::steady_clock::time_point deadline;  // on the clock's Monotonic() time
  std::optional<int> maxRetries;                   // none: until the deadline
  std::chrono::milliseconds attemptTimeout = kDefaultAttemptTimeout;
  // retryCount, retryReason and clientStartTime on retries, as on resubmitted statements.
  bool retryParams = false;
  // What the console calls the request ("login as user BOB", "statement USE ROLE"), never with
  // a secret in it; empty: its method and path.
  std::string label;
};

// The uniform random source in [0, 1) of the jitter.
using Jitter = std::function<double()>;
[[nodiscard]] Jitter DefaultJitter();

// Sends one logical request until it gets an answer that is not retried. `make` builds each
// attempt afresh (a login signs a new JWT), its URL already carrying the request's one
// requestId; every attempt gets a new request_guid. Each attempt's limit is the plan's attempt
// time-out, cut to what is left before the deadline; no retry waits past the deadline or the
// context's. Each attempt's body and Authorization header are wiped after sending.
//
// `anySent`, when given, is set once an attempt may have left (an answer came, or a failure
// does not say that the request never left): a write then may have been carried out, whatever
// the last attempt met.
//
// Returns the first answer whose status is not retried, or a failure that is not retried, as
// it is. When the retries run out it returns an error that names the attempts and carries the
// last failure; at the deadline that error is of the TransportError kind with the kTimeout
// reason. Pauses go through `clock`, so tests never wait.
//
// Every attempt is a debug record; every retry a warning that names the request, the attempt,
// what it met and the pause before the next; and an attempt still without an answer after
// http::kSlowAnswer a warning while it waits, once per call.
[[nodiscard]] Result<http::Response> SendWithRetry(
    const context::Context& ctx, http::Transport& transport, timeutil::Clock& clock,
    const Jitter& jitter, const RetryPlan& plan,
    const std::function<Result<http::Request>()>& make, bool* anySent = nullptr);

}  // namespace sfclient
