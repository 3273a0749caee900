/*
 * Runs SQL statements over Snowflake's HTTP interface, from login to close, on one session whose
 * tokens may be replaced on the way. Query submits a statement, polls a result path while no rows
 * are ready and turns the final answer into a QueryResult; when time runs out or the caller
 * interrupts, Abort asks the service to stop the statement and words the error. Its requests go
 * through Exchange, which adds the current token and, on an expired session, calls Renew and if
 * need be LogInAgain. These share tokens_, role_ and lostRole_: the role follows the service's
 * answers so that a new login can take it up again.
 */
#include "pkg/sfclient/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pkg/crypto/crypto.h"
#include "pkg/log/log.h"
#include "pkg/sfclient/sqltext.h"
#include "pkg/sfclient/text.h"

namespace sfclient {
namespace {

using std::chrono::milliseconds;

// A result path from the server may only name a path on the same host.
bool IsResultPath(std::string_view path) {
  // The path is appended to the base URL and fetched with the session token. "/queries/01/result"
  // passes, while "/", "//h/x" and "/a b" do not. The size test comes first, so path[0] and
  // path[1] exist when they are read.
  return path.size() > 1 && path[0] == '/' && path[1] != '/' &&
         std::all_of(path.begin(), path.end(), [](char c) {
           // The cast is needed because isalnum is undefined for negative values, which a plain
           // char can hold for non-ASCII bytes.
           return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                  std::string_view("/-_.~?=&%").find(c) != std::string_view::npos;
         });
}

// Turns the data of a successful answer into rows. Formats this client cannot read are refused
// rather than skipped, and a missing or null rowset is a valid result with no rows.
Result<QueryResult> ParseResult(const nlohmann::json& data) {
  std::string format = StringMember(data, "queryResultFormat");
  // An answer may carry Arrow data without naming the format. Taking it for JSON would find no
  // rowset and report an empty result, so it is marked as arrow and refused below.
  if (format.empty() && !StringMember(data, "rowsetBase64").empty()) format = "arrow";
  if (!format.empty() && !EqualsFold(format, "json")) {
    return Fail(errors::Error(fmt::format(
        "snowflake answered in the \"{}\" result format; this client reads only JSON", format)));
  }
  // Inline rows beside chunks would be only part of the result, so returning them would lose rows
  // silently. An empty chunks array is accepted.
  if (const auto chunks = data.find("chunks");
      chunks != data.end() && chunks->is_array() && !chunks->empty()) {
    return Fail(errors::Error(
        "snowflake answered with a chunked result; this client reads only inline rows"));
  }
  QueryResult result;
  result.queryId = StringMember(data, "queryId");
  if (const auto rowtype = data.find("rowtype"); rowtype != data.end() && rowtype->is_array()) {
    // Stays at its default when the answer has no rowtype; FirstRowString then falls back on the
    // width of the row.
    result.columns = rowtype->size();
    for (const auto& column : *rowtype) result.columnNames.push_back(StringMember(column, "name"));
  }
  const auto rowset = data.find("rowset");
  if (rowset == data.end() || rowset->is_null()) return result;
  if (!rowset->is_array()) return Fail(errors::Error("snowflake result rowset is not an array"));
  for (const auto& row : *rowset) {
    if (!row.is_array()) return Fail(errors::Error("snowflake result row is not an array"));
    Row cells;
    for (const auto& cell : row) {
      if (cell.is_null()) {
        // A null stays distinct from an empty string. Cells that are neither null nor strings are
        // kept as their JSON text, so the number 5 becomes "5" and true becomes "true".
        cells.emplace_back(std::nullopt);
      } else if (cell.is_string()) {
        cells.emplace_back(cell.get<std::string>());
      } else {
        cells.emplace_back(cell.dump());
      }
    }
    result.rows.push_back(std::move(cells));
  }
  return result;
}

// Where to fetch the result when the answer holds none yet: while the statement runs, and
// when the rowset is missing although rows exist.
std::optional<std::string> PendingResultPath(const Envelope& env) {
  const bool running = env.code == kCodeQueryInProgress || env.code == kCodeAsyncInProgress;
  const auto rowset = env.data.find("rowset");
  const auto total = env.data.find("total");
  // A null rowset with a total of 0 is a finished, empty result; only a positive total means that
  // there are rows still to fetch.
  const bool rowsMissing = (rowset == env.data.end() || rowset->is_null()) &&
                           total != env.data.end() && total->is_number_integer() &&
                           total->get<int64_t>() > 0;
  if (!running && !rowsMissing) return std::nullopt;
  std::string path = StringMember(env.data, "getResultUrl");
  // Without a URL from the service the path is built from the query ID: "01ab" gives
  // "/queries/01ab/result".
  if (path.empty()) path = "/queries/" + StringMember(env.data, "queryId") + "/result";
  return path;
}

// A role name as the service reports it, written so that USE ROLE names exactly that role: as
// it is when unquoted text would mean the same, else as a quoted identifier.
std::string RoleIdentifier(std::string_view role) {
  // Snowflake folds unquoted identifiers to upper case, so a name with lower-case letters has to
  // be quoted to survive. ANALYST stays as it is, while Analyst becomes "Analyst" in quotes.
  const bool plain = IsPlainIdentifier(role) &&
                     std::none_of(role.begin(), role.end(), [](char c) {
                       return std::islower(static_cast<unsigned char>(c)) != 0;
                     });
  if (plain) return std::string(role);
  std::string quoted = "\"";
  for (char c : role) {
    // A quote inside the name is doubled, so a"b is written "a""b"; a single one would end the
    // identifier early.
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

// Reads a single value from the first row and ignores any later rows. No rows, more than one
// column and a null value are each an error, so a returned string is always a real value.
Result<std::string> FirstRowString(const QueryResult& result) {
  if (result.rows.empty()) return Fail(errors::Error("snowflake query returned no rows"));
  const Row& row = result.rows.front();
  const size_t columns = result.columns > 0 ? result.columns : row.size();
  // Both counts must be 1. The test on the row also guards row.front() below, which must not be
  // called on an empty row.
  if (columns != 1 || row.size() != 1) {
    return Fail(errors::Error(
        fmt::format("snowflake query returned {} columns where one was expected", columns)));
  }
  if (!row.front()) return Fail(errors::Error("snowflake query returned a null value"));
  return *row.front();
}

// Timeouts that are zero or negative in the configuration fall back to the defaults. The role is
// read from tokens_ because the tokens parameter has been moved from by then, which requires
// tokens_ to be declared before role_ in the class.
Session::Session(http::Transport& transport, timeutil::Clock& clock, const Config& config,
                 Endpoint endpoint, LoginTokens tokens)
    : transport_(transport),
      clock_(clock),
      config_(config),
      endpoint_(std::move(endpoint)),
      requestTimeout_(config.RequestTimeout.count() > 0 ? config.RequestTimeout
                                                        : kDefaultRequestTimeout),
      attemptTimeout_(config.AttemptTimeout.count() > 0 ? config.AttemptTimeout
                                                        : kDefaultAttemptTimeout),
      jitter_(DefaultJitter()),
      tokens_(std::move(tokens)),
      role_(tokens_.role) {}

// Only wipes the secrets held in memory and sends nothing; ending the session on the server takes
// a call to Close beforehand.
Session::~Session() {
  crypto::Wipe(tokens_.token);
  crypto::Wipe(tokens_.masterToken);
  crypto::Wipe(config_.Password);
}

// Logs in before constructing, so a Session exists only once it has tokens, and a failed login
// returns just the error.
Result<std::unique_ptr<Session>> Session::Open(const context::Context& ctx,
                                               http::Transport& transport, timeutil::Clock& clock,
                                               const Config& config, const Endpoint& endpoint) {
  auto tokens = Login(ctx, transport, clock, config, endpoint);
  if (!tokens) return Fail(tokens.error());
  return std::unique_ptr<Session>(
      new Session(transport, clock, config, endpoint, std::move(*tokens)));
}

// Leaves out the Authorization header, because the token to use depends on the call: Exchange and
// Close add the session token, Renew the master token.
http::Request Session::NewRequest(std::string method, std::string url,
                                  std::string_view accept) const {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = BaseHeaders(accept);
  return req;
}

// The deadline bounds the whole call including its pauses, and attemptTimeout bounds each single
// attempt within it.
RetryPlan Session::Plan(std::chrono::steady_clock::time_point deadline, bool retryParams,
                        std::string label) const {
  RetryPlan plan;
  plan.label = std::move(label);
  plan.deadline = deadline;
  plan.attemptTimeout = attemptTimeout_;
  plan.retryParams = retryParams;
  return plan;
}

// Sends a request with the current session token and returns the envelope, also one that reports
// an error, so callers must check success. An expired session is renewed, or replaced by a new
// login, and the request is sent once more; a second expired answer goes back to the caller, which
// keeps the loop finite.
Result<Envelope> Session::Exchange(const context::Context& ctx, const http::Request& req,
                                   std::chrono::steady_clock::time_point deadline,
                                   bool retryParams, std::string label, bool* sent) {
  for (bool renewed = false;; renewed = true) {
    // Built per attempt, so that an attempt after a renewal carries the new token.
    auto resp = SendWithRetry(
        ctx, transport_, clock_, jitter_, Plan(deadline, retryParams, label),
        [&]() -> Result<http::Request> {
          http::Request attempt = req;
          attempt.headers.push_back(
              {"Authorization", fmt::format("Snowflake Token=\"{}\"", tokens_.token)});
          return attempt;
        },
        sent);
    if (!resp) return Fail(resp.error());
    auto env = ReadEnvelope(*resp);
    if (!env) return Fail(env.error());
    if (env->success || env->code != kCodeSessionExpired || renewed) return env;
    auto renewal = Renew(ctx, deadline);
    if (renewal) continue;
    const auto* refused = errors::As<errors::SnowflakeError>(renewal.error());
    // Only a refusal by the service with a matching code leads to a new login; a renewal that
    // failed on the network is returned as it is. The flag stops a cycle: LogInAgain runs Query,
    // which comes back through here.
    if (refused == nullptr || !IsLogInAgainCode(refused->code) || loggingInAgain_) {
      return Fail(renewal.error());
    }
    // The request is then sent again under the same deadline, so the time the login took counts
    // against it.
    if (auto again = LogInAgain(ctx); !again) return Fail(again.error());
  }
}

Result<void> Session::LogInAgain(const context::Context& ctx) {
  // The master token is spent (a renewal whose answer was lost, then retried), expired or
  // refused: a new login, as the connectors make.
  auto tokens = Login(ctx, transport_, clock_, config_, endpoint_);
  if (!tokens) return Fail(errors::Wrap(tokens.error(), "cannot log in again to snowflake"));
  // The old server session ends as far as its tokens still allow; a failure changes nothing
  // for the statement, which goes on in the new one.
  if (auto closed = Close(context::Context::WithTimeout(kCloseTimeout)); !closed) {
    logging::Debug("the old snowflake session could not be closed", {{"error", closed.error()}});
  }
  // Close wipes the tokens only when it succeeds, so they are wiped here for the case where it did
  // not.
  crypto::Wipe(tokens_.token);
  crypto::Wipe(tokens_.masterToken);
  tokens_ = std::move(*tokens);
  // Remembers the role in use and sets role_ to the login's. If the old session had switched from
  // PUBLIC to ANALYST and the login gives PUBLIC, wanted is ANALYST and USE ROLE follows.
  const std::string wanted = std::exchange(role_, tokens_.role);
  if (wanted.empty() || wanted == role_) return {};
  // The new session starts in the login's role, not in the one the old session had taken up.
  loggingInAgain_ = true;
  // Query itself updates role_ when the answer names the final role, which is what the check below
  // compares with.
  auto used = Query(ctx, "USE ROLE " + RoleIdentifier(wanted));
  loggingInAgain_ = false;
  // An answer that names no role leaves role_ at the login's: USE ROLE still succeeded.
  if (used && (role_ == wanted || role_ == tokens_.role)) {
    role_ = wanted;
    return {};
  }
  if (used) {
    used = Fail(errors::Error(fmt::format("the session is in role {}", role_)));
  }
  // The error is stored as well as returned: from then on Query refuses each statement with it, so
  // that none runs under a role the caller did not choose.
  lostRole_ = errors::Wrap(used.error(),
                           fmt::format("snowflake logged in again, but the new session could not "
                                       "take up role {} again",
                                       wanted));
  return Fail(*lostRole_);
}

// Swaps an expired session token for a new one, authenticating with the master token and naming
// the old token in the body. It calls SendWithRetry directly, because Exchange would answer an
// expired session by calling Renew again.
Result<void> Session::Renew(const context::Context& ctx,
                            std::chrono::steady_clock::time_point deadline) {
  constexpr std::string_view kContext = "cannot renew the expired snowflake session";
  auto requestId = crypto::NewUuid();
  if (!requestId) return Fail(errors::Wrap(requestId.error(), std::string(kContext)));
  // Built once, outside the factory, so that all attempts of one renewal carry the same request
  // ID.
  const std::string url = WithRequestId(endpoint_.BaseUrl() + "/session/token-request", *requestId);
  auto resp = SendWithRetry(
      ctx, transport_, clock_, jitter_, Plan(deadline, false, "session renewal"),
      [&]() -> Result<http::Request> {
        http::Request req = NewRequest("POST", url, "application/json");
        req.headers.push_back(
            {"Authorization", fmt::format("Snowflake Token=\"{}\"", tokens_.masterToken)});
        req.body =
            nlohmann::json{{"oldSessionToken", tokens_.token}, {"requestType", "RENEW"}}.dump();
        return req;
      });
  if (!resp) return Fail(errors::Wrap(resp.error(), std::string(kContext)));
  auto env = ReadEnvelope(*resp);
  if (!env) return Fail(errors::Wrap(env.error(), std::string(kContext)));
  if (!env->success) return Fail(errors::Wrap(EnvelopeError(*env), std::string(kContext)));
  std::string token = StringMember(env->data, "sessionToken");
  // Checked before anything is wiped, so an unusable answer leaves the current tokens in place.
  if (token.empty())
    return Fail(errors::Error(fmt::format("{}: the answer has no session token", kContext)));
  crypto::Wipe(tokens_.token);
  tokens_.token = std::move(token);
  // The master token is replaced only when the answer brings a new one; otherwise the present one
  // remains in use.
  if (std::string master = StringMember(env->data, "masterToken"); !master.empty()) {
    crypto::Wipe(tokens_.masterToken);
    tokens_.masterToken = std::move(master);
  }
  return {};
}

// Asks the service to stop a statement and builds the error for its caller. It returns an error in
// every case, with the outcome marked unknown, and a failed abort only changes the wording. A
// non-null interrupted selects the interrupt text and drops cause.
errors::Error Session::Abort(std::string_view requestId, std::string_view queryId,
                             std::string_view kind, std::optional<errors::Error> cause,
                             const char* interrupted) {
  const std::string statement =
      queryId.empty() ? "snowflake statement" : fmt::format("snowflake statement {}", queryId);
  // What the abort tells, which is never whether the statement ran: a statement that finished,
  // or whose request never arrived, is "not currently executing"; one that was cancelled may
  // have done its work before.
  std::string told;
  if (auto id = crypto::NewUuid(); !id) {
    told = fmt::format("and could not be aborted ({})", id.error().String());
  } else {
    http::Request req =
        NewRequest("POST", WithRequestId(endpoint_.BaseUrl() + "/queries/v1/abort-request", *id),
                   "application/json");
    // The body names the statement by the ID it was submitted with, while the ID in the URL
    // belongs to the abort request itself.
    req.body = nlohmann::json{{"requestId", requestId}}.dump();
    // The statement's own time is spent, or its caller was interrupted: the abort gets as long
    // as a close, on a context of its own.
    auto env = Exchange(context::Context::WithTimeout(kCloseTimeout), req,
                        clock_.Monotonic() + kCloseTimeout, false,
                        fmt::format("abort of statement {}", kind));
    if (env && env->success) {
      told = "(the service was asked to abort it)";
    } else if (env && env->code == kCodeNotExecuting) {
      told = "(it was no longer running when the service was asked to abort it)";
    } else {
      told = fmt::format("and could not be aborted ({})",
                         env ? EnvelopeError(*env).String() : env.error().String());
    }
  }
  const errors::Unanswered unknown{errors::Unanswered::Outcome::kUnknown};
  if (interrupted != nullptr) {
    // The cause only repeats the interrupt.
    return errors::Error(
        fmt::format("{} {}; the statement may have run {}", statement, interrupted, told),
        unknown);
  }
  std::string text = fmt::format("{} did not finish within the time limit of {} ms; it may have run {}",
                                 statement, requestTimeout_.count(), told);
  // There is no cause when the time ran out between polls, since no exchange failed then.
  return cause ? errors::Wrap(std::move(*cause), std::move(text), unknown)
               : errors::Error(std::move(text), unknown);
}

// Runs one statement to its end. Failures are marked so that a caller can tell whether repeating
// is harmless: kNotSent when the statement did not reach the service, kUnknown when it may have
// run.
Result<QueryResult> Session::Query(const context::Context& ctx, std::string_view sql) {
  const errors::Unanswered notSent{errors::Unanswered::Outcome::kNotSent};
  if (lostRole_) {
    return Fail(errors::Wrap(*lostRole_, "snowflake statement not sent", notSent));
  }
  // Nothing to abort yet: the statement is not sent at all.
  if (const char* interrupted = ctx.CancelReason()) {
    return Fail(errors::Error(fmt::format("snowflake statement not sent: {}", interrupted),
                              notSent));
  }
  // One deadline covers the submission, any renewal and all polls, so the request timeout limits
  // the statement as a whole.
  const auto deadline = clock_.Monotonic() + requestTimeout_;
  const std::string kind = StatementKind(sql);
  auto requestId = crypto::NewUuid();
  if (!requestId) return Fail(requestId.error());
  auto body = JsonText(
      nlohmann::json{
          {"sqlText", sql},
          {"asyncExec", false},
          {"sequenceId", sequence_ + 1},
          {"querySubmissionTime",
           std::chrono::duration_cast<milliseconds>(clock_.Now().time_since_epoch()).count()},
          {"isInternal", false},
          {"parameters", {{kResultFormatParam, "JSON"}}},
      },
      "the snowflake statement");
  if (!body) return Fail(body.error());
  // Counted only once the body exists, so a statement that cannot be encoded uses up no sequence
  // number.
  ++sequence_;
  http::Request req = NewRequest(
      "POST", WithRequestId(endpoint_.BaseUrl() + "/queries/v1/query-request", *requestId),
      "application/snowflake");
  req.body = std::move(*body);

  bool submitting = true;
  bool sent = false;  // whether the statement may have reached the service
  std::string queryId;
  milliseconds delay = kFirstPollDelay;
  const auto submitted = clock_.Monotonic();
  bool toldRunning = false;
  for (;;) {
    // Resubmissions carry the retry parameters; polls only read.
    auto env = Exchange(ctx, req, deadline, submitting,
                        (submitting ? "statement " : "result of statement ") + kind,
                        &sent);
    if (!env) {
      // The flag is declared outside the loop and passed to each exchange, so it speaks for the
      // statement as a whole and not just for the latest request.
      if (!sent) {
        return Fail(errors::Wrap(env.error(), "snowflake statement not sent", notSent));
      }
      // The policy retries these until the deadline, and an interrupt may come at any time:
      // either way the statement may still be running.
      if (ctx.Cancelled()) {
        return Fail(Abort(*requestId, queryId, kind, env.error(), ctx.CancelReason()));
      }
      if (IsRetryableFailure(env.error())) {
        return Fail(Abort(*requestId, queryId, kind, env.error(), nullptr));
      }
      // Failures of other kinds, such as an answer that cannot be read, arrive here: no abort is
      // sent, but the outcome is still marked unknown.
      return Fail(errors::Wrap(env.error(),
                               queryId.empty() ? std::string("snowflake statement may have run")
                                               : fmt::format("snowflake statement {} may have run",
                                                             queryId),
                               errors::Unanswered{errors::Unanswered::Outcome::kUnknown}));
    }
    // Here the service itself has reported the error, so the outcome is known and the error
    // carries no Unanswered mark.
    if (!env->success) return Fail(EnvelopeError(*env));
    const auto path = PendingResultPath(*env);
    if (!path) {
      // Follows role changes made by the statement itself, such as USE ROLE, so that LogInAgain
      // knows which role to restore.
      if (std::string role = StringMember(env->data, "finalRoleName"); !role.empty()) {
        role_ = std::move(role);
      }
      return ParseResult(env->data);
    }
    if (!IsResultPath(*path)) {
      return Fail(errors::Error("snowflake answered with an unusable result URL"));
    }
    queryId = StringMember(env->data, "queryId");
    // If the next pause would end after the deadline, the statement is aborted now. With 3 s left
    // and a delay of 4 s, waiting could not lead to another poll in time.
    if (clock_.Monotonic() + delay > deadline) {
      return Fail(Abort(*requestId, queryId, kind, std::nullopt, nullptr));
    }
    // A statement that runs long is a wait as well: said once, while it lasts.
    if (!toldRunning && clock_.Monotonic() - submitted >= http::kSlowAnswer) {
      toldRunning = true;
      // Rounded up, so that a remainder of 0.4 s is announced as 1 s and not as 0.
      const auto rest = std::chrono::ceil<std::chrono::seconds>(deadline - clock_.Monotonic());
      logging::Warn(fmt::format(
          "snowflake statement {}: still running after {} s; waiting for at most {} s more",
          kind, std::chrono::duration_cast<std::chrono::seconds>(clock_.Monotonic() - submitted)
                    .count(),
          rest.count()));
    }
    // The pause is given the context's wake descriptor, so an interrupt need not wait for the full
    // poll delay.
    clock_.SleepUnlessWoken(delay, ctx.WakeFd());
    // The delay doubles after each poll up to kMaxPollDelay, so short statements return quickly
    // and long ones cause few requests.
    delay = std::min(delay * 2, kMaxPollDelay);
    // Polls reuse the request ID of the submission, and req is replaced so that the statement's
    // text is not sent again.
    req = NewRequest("GET", WithRequestId(endpoint_.BaseUrl() + *path, *requestId),
                     "application/snowflake");
    submitting = false;
  }
}

// Ends the session on the server. An answer that it is already gone or expired counts as success.
// The call goes around Exchange, so an expired session is not renewed merely to be deleted.
Result<void> Session::Close(const context::Context& ctx) {
  constexpr std::string_view kContext = "cannot close the snowflake session";
  auto requestId = crypto::NewUuid();
  if (!requestId) return Fail(errors::Wrap(requestId.error(), std::string(kContext)));
  const std::string url = WithRequestId(endpoint_.BaseUrl() + "/session?delete=true", *requestId);
  auto resp = SendWithRetry(
      ctx, transport_, clock_, jitter_,
      Plan(clock_.Monotonic() + kCloseTimeout, false, "session close"),
      [&]() -> Result<http::Request> {
        http::Request req = NewRequest("POST", url, "application/json");
        req.headers.push_back(
            {"Authorization", fmt::format("Snowflake Token=\"{}\"", tokens_.token)});
        return req;
      });
  if (!resp) return Fail(errors::Wrap(resp.error(), std::string(kContext)));
  auto env = ReadEnvelope(*resp);
  if (!env) return Fail(errors::Wrap(env.error(), std::string(kContext)));
  if (!env->success && env->code != kCodeSessionGone && env->code != kCodeSessionExpired) {
    return Fail(errors::Wrap(EnvelopeError(*env), std::string(kContext)));
  }
  // Reached only when the session is over on the server; after a failure the tokens remain, so
  // Close can be called again. After a success the session can send no further statements with
  // them.
  crypto::Wipe(tokens_.token);
  crypto::Wipe(tokens_.masterToken);
  return {};
}

}  // namespace sfclient
