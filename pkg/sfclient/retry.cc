/*
 * Sends a request repeatedly until an answer or failure is final, the retries run out or the time
 * is up. Each pass of SendWithRetry checks the deadline, builds a fresh request, sends and wipes
 * it, classifies the outcome with the two IsRetryable functions, and picks a pause from RetryAfter
 * or NextRetryDelay. The previous delay, last status and last failure carry over from pass to
 * pass. The caller's clock drives the deadline and the pauses.
 */
#include "pkg/sfclient/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <random>

#include "pkg/crypto/crypto.h"
#include "pkg/log/log.h"

namespace sfclient {

using std::chrono::milliseconds;

bool IsRetryableStatus(int64_t status) {
  return (status >= 500 && status <= 599) || status == 408 || status == 429;
}

bool IsRetryableFailure(const errors::Error& error) {
  // An error that is not a transport error, such as a failed encoding, counts as final.
  const auto* t = errors::As<errors::TransportError>(error);
  if (t == nullptr) return false;
  using Reason = errors::TransportError::Reason;
  return t->reason == Reason::kConnect || t->reason == Reason::kTimeout ||
         t->reason == Reason::kSend || t->reason == Reason::kReceive;
}

std::optional<milliseconds> RetryAfter(const http::Response& response) {
  const auto value = response.GetHeader("Retry-After");
  if (!value) return std::nullopt;
  const auto first = value->find_first_not_of(" \t");
  const auto last = value->find_last_not_of(" \t");
  // Reached for an empty or all-blank value, before the positions are used to form pointers.
  if (first == std::string::npos) return std::nullopt;
  int64_t seconds = 0;
  const char* begin = value->data() + first;
  const char* end = value->data() + last + 1;
  const auto [rest, ec] = std::from_chars(begin, end, seconds);
  // The whole text must be one number: "120" gives 120000 ms, while "12s", "1.5", an HTTP date or
  // a number too big for int64_t gives nullopt and the usual back-off applies. Capping before the
  // multiplication below keeps it from overflowing.
  if (ec != std::errc() || rest != end || seconds < 0) return std::nullopt;
  // A server asking for more than a day is not waited for longer than the cap would allow.
  return milliseconds(std::min<int64_t>(seconds, 86400) * 1000);
}

// After 2000 ms the range is 1000 to 6000 ms, so a random of 0.5 gives 3500 ms. From 6000 ms the
// upper end is 18000 ms and the cap of 16000 ms can take effect. The lower end stays at the first
// delay, so a pause may be shorter than the one before.
milliseconds NextRetryDelay(milliseconds previous, double random) {
  const double low = static_cast<double>(kFirstRetryDelay.count());
  const double high = std::max(low, 3.0 * static_cast<double>(previous.count()));
  const double chosen = low + std::clamp(random, 0.0, 1.0) * (high - low);
  return std::min(kMaxRetryDelay, milliseconds(static_cast<int64_t>(chosen)));
}

Jitter DefaultJitter() {
  // Shared ownership lets copies of the std::function draw from one sequence; separate engines
  // would repeat the same numbers.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

namespace {

void WipeSecrets(http::Request& req) {
  crypto::Wipe(req.body);
  for (auto& h : req.headers) {
    // The name is compared exactly, so request builders must spell this header the same way.
    if (h.name == "Authorization") crypto::Wipe(h.value);
  }
}

std::string Attempts(int n) { return n == 1 ? "1 attempt" : fmt::format("{} attempts", n); }

// "POST /queries/v1/query-request": what -verbose names a request by. The query string is left
// out, and the host, which the settings already show.
std::string RequestName(const http::Request& req) {
  std::string_view url = req.url;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto path = url.find('/');
    // A URL with a host and no path is named "/".
    url = path == std::string_view::npos ? std::string_view("/") : url.substr(path);
  }
  return req.method + " " + std::string(url.substr(0, url.find('?')));
}

// "1.4 s": the waits that warnings name.
std::string Seconds(milliseconds d) {
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

Result<http::Response> SendWithRetry(const context::Context& ctx, http::Transport& transport,
                                     timeutil::Clock& clock, const Jitter& jitter,
                                     const RetryPlan& plan,
                                     const std::function<Result<http::Request>()>& make,
                                     bool* anySent) {
  // Wall time of the first attempt, sent unchanged with each retry as clientStartTime; time limits
  // use Monotonic() instead.
  const auto startMs = std::chrono::duration_cast<milliseconds>(clock.Now().time_since_epoch());
  // Seeds the jitter, so the first pause falls between 1 and 3 seconds.
  milliseconds delay = kFirstRetryDelay;
  // Zero stands for an attempt that got no HTTP answer.
  int64_t lastStatus = 0;
  std::optional<errors::Error> lastFailure;  // what the attempt before this one met
  bool toldSlow = false;                     // the slow-answer warning is given once per call
  for (int retry = 0;; ++retry) {
    const auto left = std::chrono::duration_cast<milliseconds>(plan.deadline - clock.Monotonic());
    // Comes before make() so that nothing is built or signed without time to send it. It also
    // catches a pause that ran longer than planned; retry then equals the number of attempts made.
    if (left <= milliseconds::zero()) {
      std::string text =
          fmt::format("no answer from snowflake within the time limit after {}", Attempts(retry));
      const errors::TransportError timeout{errors::TransportError::Reason::kTimeout};
      // Whatever the last attempt met says more than the time limit alone.
      return Fail(lastFailure ? errors::Wrap(std::move(*lastFailure), std::move(text), timeout)
                              : errors::Error(std::move(text), timeout));
    }
    auto req = make();
    if (!req) return Fail(req.error());
    auto guid = crypto::NewUuid();
    if (!guid) {
      // The request already holds its secrets, so this early exit has to wipe them as well.
      WipeSecrets(*req);
      return Fail(guid.error());
    }
    req->url += fmt::format("&request_guid={}", *guid);
    // A second retry after a 503 adds retryCount=2 and retryReason=503.
    if (retry > 0 && plan.retryParams) {
      req->url += fmt::format("&retryCount={}&retryReason={}&clientStartTime={}", retry, lastStatus,
                              startMs.count());
    }
    req->timeout = std::min(plan.attemptTimeout, left);
    const std::string path = RequestName(*req);
    const std::string what = plan.label.empty() ? path : plan.label;
    const std::string name = plan.label.empty() ? path : fmt::format("{} ({})", plan.label, path);
    if (!toldSlow) {
      req->slowAfter = http::kSlowAnswer;
      // The callback refers to locals of this pass, so the transport may call it only while Send
      // is running. The attempt number is captured by value.
      req->onSlow = [&, attempt = retry + 1] {
        toldSlow = true;
        // Rounded up and held at zero or more, so 4.2 s left reads as 5 s and a passed deadline as
        // 0 s.
        const auto rest = std::chrono::ceil<std::chrono::seconds>(
            std::max(plan.deadline - clock.Monotonic(), std::chrono::steady_clock::duration{}));
        logging::Warn(fmt::format(
            "snowflake {}: no answer after {} s (attempt {}); still waiting, for at most {} s "
            "more",
            what, std::chrono::seconds(http::kSlowAnswer).count(), attempt, rest.count()));
      };
    }
    const auto started = clock.Monotonic();
    auto resp = transport.Send(ctx, *req);
    // Done before any branch below can return, for answers and failures alike.
    WipeSecrets(*req);
    if (anySent != nullptr && !*anySent) {
      // Stays false only for a transport error that says the request was not sent; any other
      // outcome counts as possibly sent. Once true it is not reset by later attempts.
      const auto* failed = resp ? nullptr : errors::As<errors::TransportError>(resp.error());
      *anySent = resp || failed == nullptr || failed->sent;
    }
    const milliseconds elapsed =
        std::chrono::duration_cast<milliseconds>(clock.Monotonic() - started);
    const int64_t elapsedMs = elapsed.count();
    if (resp) {
      logging::Debug(fmt::format("snowflake {}: HTTP {} in {} ms", name, resp->status, elapsedMs));
    } else {
      logging::Debug(fmt::format("snowflake {}: no answer after {} ms", name, elapsedMs),
                     {{"error", resp.error()}});
    }

    std::optional<milliseconds> asked;
    if (resp) {
      if (!IsRetryableStatus(resp->status)) return resp;
      lastStatus = resp->status;
      asked = RetryAfter(*resp);
    } else {
      if (!IsRetryableFailure(resp.error())) return resp;
      // Cleared so that an older status is not reported as the reason for the next retry.
      lastStatus = 0;
    }
    auto last = resp ? errors::Error(fmt::format("snowflake answered HTTP status {}", lastStatus))
                     : resp.error();
    const int attempts = retry + 1;
    // With a limit of 7, the eighth attempt has retry 7 and ends here, before a pause is chosen.
    if (plan.maxRetries && retry >= *plan.maxRetries) {
      return Fail(errors::Wrap(
          std::move(last), fmt::format("no answer from snowflake after {}", Attempts(attempts))));
    }
    // The back-off advances even when the server named its own pause, so later jitter grows from
    // this value and not from the server's. The server's pause is not held to the 16 s cap.
    delay = NextRetryDelay(delay, jitter());
    const milliseconds wait = asked.value_or(delay);
    // The caller's context may end sooner; no attempt could be made after it.
    const bool contextEnds =
        ctx.Deadline() && context::Context::Clock::now() + wait >= *ctx.Deadline();
    // Gives up at once when the pause would reach the deadline: with 5 s left and a wait of 8 s,
    // sleeping could not lead to another attempt.
    if (clock.Monotonic() + wait >= plan.deadline || contextEnds) {
      return Fail(
          errors::Wrap(std::move(last),
                       fmt::format("no answer from snowflake within the time limit after {}",
                                   Attempts(attempts)),
                       errors::TransportError{errors::TransportError::Reason::kTimeout}));
    }
    logging::Warn(fmt::format("snowflake {}: attempt {} failed after {} ({}); attempt {} in {}",
                              what, attempts, Seconds(elapsed), last.String(), attempts + 1,
                              Seconds(wait)));
    // Moved only after the warning above has printed it; the deadline check at the top of the loop
    // may wrap it.
    lastFailure = std::move(last);
    // The wake descriptor lets the context cut the pause short. The loop then goes round again,
    // and Send receives the same context.
    clock.SleepUnlessWoken(wait, ctx.WakeFd());
  }
}

}  // namespace sfclient
