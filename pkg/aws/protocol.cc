/*
 * Carries one service's requests from typed call to parsed answer. CallJson, CallQuery and
 * RestJson each build a request for their protocol and hand it to Send with the parser for that
 * protocol's errors; Send resolves the endpoint, then signs, sends, classifies and repeats until
 * an attempt succeeds or no further one is allowed. The clock offset, which clients of a session
 * may share, and the client's retry quota outlive single calls, so one call affects how later ones
 * are signed and retried. Reply bodies are wiped once parsed, since they may hold secrets.
 */
#include "pkg/aws/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "pkg/aws/service_error.h"
#include "pkg/aws/sigv4.h"
#include "pkg/aws/url.h"
#include "pkg/crypto/crypto.h"
#include "pkg/log/log.h"

namespace aws {
namespace {

// Send asks this before a pause: with 3 s left and a pause of 4 s the answer is true, and the call
// ends at once instead of sleeping into its deadline. Without a deadline it is false.
bool PastDeadline(const context::Context& ctx, std::chrono::milliseconds after) {
  return ctx.Deadline() && context::Context::Clock::now() + after >= *ctx.Deadline();
}

// One line per attempt for -verbose: the operation, the status or the failure, and the time.
// A refusal is named by its error code first, so that an answer a caller expects (a secret not
// found yet) does not read as a bare HTTP failure.
void logAttempt(const std::string& where, const Result<http::Response>& resp,
                const errors::Error* refusal, std::chrono::steady_clock::duration elapsed) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // `refusal` is also set for transport failures; those give a null `service` here and are logged
  // by the last branch.
  const auto* service = refusal ? errors::As<errors::AwsServiceError>(*refusal) : nullptr;
  if (resp && service != nullptr && !service->code.empty()) {
    logging::Debug(fmt::format("AWS {}: answered {} (HTTP {}) in {} ms", where, service->code,
                               resp->status, ms));
  } else if (resp) {
    logging::Debug(fmt::format("AWS {}: HTTP {} in {} ms", where, resp->status, ms));
  } else {
    logging::Debug(fmt::format("AWS {}: no answer after {} ms", where, ms),
                   {{"error", resp.error()}});
  }
}

// "1.4 s": the waits that warnings name.
std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

// `service` is kept by reference and must outlive the client. The jitter and the clock offset are
// filled in here because Send uses both without a null check; the transport and the clock get no
// such default, so the caller must set them.
ServiceClient::ServiceClient(const ServiceInfo& service, ClientOptions options,
                             bool limitExceededIsQuota)
    : service_(service), options_(std::move(options)), limitExceededIsQuota_(limitExceededIsQuota) {
  if (!options_.jitter) options_.jitter = DefaultJitter();
  if (!options_.clockOffset) options_.clockOffset = std::make_shared<std::atomic<int64_t>>(0);
}

// Runs the attempt loop. Only a 2xx reply returns as a response; any other outcome becomes an
// errors::Error, which decides between an immediate clock correction, a paused retry and giving
// up. When it gives up, the caller gets the last attempt's failure.
Result<http::Response> ServiceClient::Send(const context::Context& ctx, std::string_view operation,
                                           http::Request request, ErrorParser parseError,
                                           bool once) {
  const std::string where = fmt::format("{} {}", service_.id, operation);
  auto endpoint = ResolveEndpoint(service_, options_.region, options_.endpoint);
  if (!endpoint) return Fail(errors::Wrap(endpoint.error(), where));
  // Requests to the root go to a configured base path exactly as written ("/base" stays
  // "/base"), as the AWS SDKs send them; other paths are joined below it.
  auto parsed = ParseUrl(endpoint->url);
  if (request.url == "/" && parsed && parsed->path != "/") {
    request.url = endpoint->url;
  } else {
    std::string base = endpoint->url;
    while (base.ends_with('/')) base.pop_back();
    request.url = base + request.url;
  }
  request.timeout = options_.attemptTimeout;

  // Holds the quota cost of the latest retry only, so a success after two retries returns the
  // second one's cost and not the first's.
  int lastCost = 0;
  bool skewRetried = false;
  bool toldSlow = false;  // the slow-answer warning is given once per call
  for (int attempt = 1;; ++attempt) {
    // Signing and the slow-answer hook alter the request, so each attempt starts from a clean copy
    // and no signature is carried into the next.
    http::Request req = request;
    // Loaded anew for each attempt, so a correction made below, or by another client sharing the
    // offset, is used for the next signature.
    const auto signedAt =
        options_.clock->Now() + std::chrono::milliseconds(options_.clockOffset->load());
    if (options_.credentials) {
      // Asked for on each attempt, so a retry can pick up credentials that the provider has
      // renewed in the meantime.
      auto creds = options_.credentials->Retrieve(ctx);
      if (!creds) return Fail(errors::Wrap(creds.error(), where));
      if (auto s = Sign(req, *creds, endpoint->signingRegion, service_.signingName, signedAt); !s) {
        return Fail(errors::Wrap(s.error(), where));
      }
    }
    if (!toldSlow) {
      req.slowAfter = http::kSlowAnswer;
      // Captures locals of this iteration by reference, so the hook may run only while
      // transport->Send below is in progress. `attempt` is captured by value.
      req.onSlow = [&, attempt] {
        toldSlow = true;
        using std::chrono::milliseconds;
        // This attempt's own limit, or the caller's deadline when that comes first.
        auto rest =
            std::chrono::duration_cast<milliseconds>(req.timeout - milliseconds(http::kSlowAnswer));
        // The call as a whole: then each attempt left, at its full limit, after the longest
        // pause before it; again no later than the caller's deadline.
        auto all = rest;
        // A random factor of 1.0 gives the longest pause. With 3 attempts of 60 s, a warning
        // during the first adds 1 + 60 and 2 + 60 s to what is left of it, 123 s in all.
        for (int next = attempt; next < options_.maxAttempts; ++next) {
          all += Backoff(next, 1.0) + req.timeout;
        }
        if (ctx.Deadline()) {
          const auto untilDeadline = std::chrono::duration_cast<milliseconds>(
              *ctx.Deadline() - context::Context::Clock::now());
          rest = std::min(rest, untilDeadline);
          all = std::min(all, untilDeadline);
        }
        // Rounds up, so that "at most" holds: 1.2 s is shown as 2. A deadline already past shows
        // as 0, not as a negative number.
        const auto secondsOf = [](milliseconds d) {
          return std::chrono::ceil<std::chrono::seconds>(std::max(d, milliseconds{})).count();
        };
        const int after = options_.maxAttempts - attempt;
        logging::Warn(fmt::format(
            "AWS {}: no answer after {} s (attempt {} of {}); still waiting, for at most {} s "
            "more on this attempt{}",
            where, std::chrono::seconds(http::kSlowAnswer).count(), attempt, options_.maxAttempts,
            secondsOf(rest),
            after > 0 && all > rest
                ? fmt::format(
                      " and at most {} s in all with the {} after it", secondsOf(all),
                      after == 1 ? std::string("attempt") : fmt::format("{} attempts", after))
                : std::string()));
      };
    }
    // Durations come from the monotonic clock, which a change of the wall clock does not disturb;
    // signing needs the wall clock.
    const auto started = options_.clock->Monotonic();
    auto resp = options_.transport->Send(ctx, req);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        options_.clock->Monotonic() - started);
    if (resp && resp->status >= 200 && resp->status < 300) {
      logAttempt(where, resp, nullptr, elapsed);
      quota_.Success(lastCost);
      return resp;
    }
    // The typed cause has to survive this wrapping, because Classify, IsClockSkew and the `once`
    // check below look it up with errors::As.
    errors::Error failure =
        resp ? InRegion(parseError(*resp), options_.region) : errors::Wrap(resp.error(), where);
    logAttempt(where, resp, &failure, elapsed);
    // A clock that is off is corrected from the reply's Date and tried again once, at once,
    // as the Java, Go and JavaScript SDKs do; the offset stays for the rest of the run.
    if (resp && !skewRetried && IsClockSkew(failure)) {
      // Without a readable Date there is nothing to measure against, and the failure is treated
      // like any other below.
      if (auto serverTime = ParseHttpDate(resp->GetHeader("Date").value_or(""))) {
        skewRetried = true;
        // Measured against the uncorrected clock, so it replaces the old offset and is not added
        // to it. If the server says 12:05:00 when ours says 12:00:00, +300000 ms is stored.
        const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(
            *serverTime - options_.clock->Now());
        options_.clockOffset->store(offset.count());
        logging::Debug("correcting for clock skew",
                       {{"operation", where}, {"offsetMs", int64_t{offset.count()}}});
        // Cancels the loop's ++attempt, so the corrected request costs no attempt, pause or quota
        // and goes out even when maxAttempts is 1. skewRetried keeps this from repeating without
        // end.
        --attempt;
        continue;
      }
    }
    const RetryKind kind = Classify(failure, limitExceededIsQuota_);
    if (kind == RetryKind::kNone || attempt >= options_.maxAttempts) return Fail(failure);
    // Throttling means the service did not do the work, so it may be retried. Otherwise a reply of
    // any status, a failure that is not from the transport, or a request already sent ends the
    // call: a 500 is not repeated, a refused connection is.
    if (once && kind != RetryKind::kThrottling) {
      const auto* transport = errors::As<errors::TransportError>(failure);
      if (resp || transport == nullptr || transport->sent) return Fail(failure);
    }
    const auto pause = Backoff(attempt, options_.jitter());
    // Checked before the quota, so giving up because of the deadline takes no tokens.
    if (PastDeadline(ctx, pause)) return Fail(failure);
    if (options_.retryMode == RetryMode::kStandard) {
      // Zero means the bucket cannot pay. Legacy mode skips this, so lastCost stays 0 there and a
      // success adds a single token.
      lastCost = quota_.Acquire(kind);
      if (lastCost == 0) return Fail(failure);
    }
    logging::Warn(fmt::format("AWS {}: attempt {} of {} failed after {} ({}); attempt {} in {}",
                              where, attempt, options_.maxAttempts, Seconds(elapsed),
                              failure.String(), attempt + 1, Seconds(pause)));
    options_.clock->SleepUnlessWoken(pause, ctx.WakeFd());
  }
}

Result<nlohmann::json> ServiceClient::CallJson(const context::Context& ctx,
                                               std::string_view targetPrefix,
                                               std::string_view operation,
                                               const nlohmann::json& input, bool once) {
  const std::string where = fmt::format("{} {}", service_.id, operation);
  http::Request req;
  req.method = "POST";
  req.url = "/";
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", fmt::format("{}.{}", targetPrefix, operation)}};
  try {
    req.body = input.dump();
  } catch (const nlohmann::json::exception&) {
    // The library's text would quote the offending bytes, which may be secret.
    return Fail(errors::Error(where + ": the request holds text that is not valid UTF-8"));
  }
  auto resp = Send(ctx, operation, std::move(req), JsonServiceError, once);
  if (!resp) return Fail(resp.error());
  if (resp->body.empty()) return nlohmann::json::object();
  // With `false` as third argument a parse error gives a discarded value instead of an exception,
  // so the wipe on the next line is always reached.
  auto out = nlohmann::json::parse(resp->body, nullptr, false);
  crypto::Wipe(resp->body);
  // Operations without output members may be answered with null, as botocore accepts.
  if (out.is_null()) return nlohmann::json::object();
  if (out.is_discarded() || !out.is_object()) {
    return Fail(errors::Error(where + ": the answer is not a JSON object"));
  }
  return out;
}

// Sends the parameters as a form and finds the result element in the XML answer. An answer that is
// valid XML but lacks that element is no error: `result` is then an empty node, which the caller
// has to check.
Result<QueryReply> ServiceClient::CallQuery(
    const context::Context& ctx, std::string_view operation, std::string_view version,
    const std::vector<std::pair<std::string, std::string>>& params) {
  http::Request req;
  req.method = "POST";
  req.url = "/";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.body = fmt::format("Action={}&Version={}", UriEncode(operation), UriEncode(version));
  // Keys and values are both encoded, so an "&" or "=" inside a value cannot start another
  // parameter.
  for (const auto& [key, value] : params) req.body += "&" + UriEncode(key) + "=" + UriEncode(value);
  auto resp = Send(ctx, operation, std::move(req), QueryServiceError);
  if (!resp) return Fail(resp.error());
  QueryReply reply{std::make_shared<pugi::xml_document>(), {}};
  // load_buffer parses a copy of its own, so the wipe that follows leaves the document intact.
  const bool parsed = reply.doc->load_buffer(resp->body.data(), resp->body.size());
  crypto::Wipe(resp->body);
  if (!parsed) {
    return Fail(errors::Error(fmt::format("{} {}: the answer is not XML", service_.id, operation)));
  }
  // For AssumeRole this looks for <AssumeRoleResult> at any depth. The node found points into
  // reply.doc, which must stay alive as long as it is used.
  const std::string resultName = std::string(operation) + "Result";
  reply.result = reply.doc->find_node(
      [&](pugi::xml_node n) { return std::string_view(n.name()) == resultName; });
  return reply;
}

Result<nlohmann::json> ServiceClient::RestJson(const context::Context& ctx,
                                               std::string_view operation, std::string method,
                                               const std::string& pathAndQuery,
                                               std::vector<http::Header> headers,
                                               std::string body) {
  http::Request req;
  req.method = std::move(method);
  req.url = pathAndQuery;
  req.headers = std::move(headers);
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  auto resp = Send(ctx, operation, std::move(req), JsonServiceError);
  if (!resp) return Fail(resp.error());
  auto out = nlohmann::json::parse(resp->body, nullptr, false);
  crypto::Wipe(resp->body);
  // Stricter than CallJson: an empty body or null is an error here, not {}.
  if (out.is_discarded() || !out.is_object()) {
    return Fail(errors::Error(
        fmt::format("{} {}: the answer is not a JSON object", service_.id, operation)));
  }
  return out;
}

std::optional<std::string> JsonString(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> JsonBool(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<int64_t> JsonInt(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  // Only JSON integers count: 5 is read, while 5.0 is a floating-point value and gives nullopt.
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<std::chrono::system_clock::time_point> JsonTime(const nlohmann::json& obj,
                                                              std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  const double seconds = it->get<double>();
  // Tested before the conversion below, where a huge number would overflow.
  if (!timeutil::SinceEpoch(std::chrono::duration<double>(seconds))) return std::nullopt;
  // 1700000000.5 becomes 1700000000500000 microseconds. A double of that size cannot resolve
  // single nanoseconds, so nothing useful is lost by rounding.
  return std::chrono::system_clock::time_point(
      std::chrono::microseconds(std::llround(seconds * 1e6)));
}

}  // namespace aws
