// One logged-in Snowflake session: statements with polling and token renewal, and its close.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/http/transport.h"
#include "pkg/sfclient/config.h"
#include "pkg/sfclient/login.h"
#include "pkg/sfclient/retry.h"
#include "pkg/sfclient/wire.h"
#include "pkg/timeutil/clock.h"

namespace sfclient {

using Row = std::vector<std::optional<std::string>>;  // a null cell is nullopt

struct QueryResult {
  std::string queryId{};
  size_t columns = 0;                      // from the row type
  std::vector<std::string> columnNames{};  // from the row type, as the service names them
  std::vector<Row> rows{};
};

// A result as QueryRowString reads it: the first row's only value. No row, a column count
// other than one, or a null value is an error.
[[nodiscard]] Result<std::string> FirstRowString(const QueryResult& result);

// Back-off between polls of a running statement: doubling from the first to the cap.
inline constexpr std::chrono::milliseconds kFirstPollDelay{100};
inline constexpr std::chrono::milliseconds kMaxPollDelay{2000};
inline constexpr std::chrono::milliseconds kCloseTimeout{5000};

class Session {
 public:
  // Logs in with `config` (already checked by ResolveEndpoint). A failed login's error names
  // the account, the user and, for key pairs, the fingerprint offered (DescribeLoginAttempt).
  [[nodiscard]] static Result<std::unique_ptr<Session>> Open(const context::Context& ctx,
                                                             http::Transport& transport,
                                                             timeutil::Clock& clock,
                                                             const Config& config,
                                                             const Endpoint& endpoint);
  // Wipes the tokens and the password; the server session stays until Close.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement and reads its JSON result, all within the request time-out (measured on
  // the monotonic clock). Every request goes through the retry policy (retry.h); resubmissions
  // keep the statement's requestId so that the service runs it once. A statement still running
  // (333333/333334) is polled through its result URL with a growing pause; an expired session
  // token (390112) is renewed with the master token and the request sent again. A complete
  // answer is used even when the context was cancelled while it came. A Snowflake refusal is an
  // error of the Snowflake kind; a result in another format than JSON, or in chunks, is an
  // error. Error texts never quote the statement.
  //
  // A failure without the service's answer carries an errors::Unanswered kind (outermost):
  // kNotSent when the statement never left (the context was already cancelled, or no attempt
  // reached the service), "snowflake statement not sent: ..."; kUnknown when it may have run:
  // interrupted or out of time after it left (it is then aborted on the service first, on a
  // context of its own, but neither a successful abort nor the answer "not currently
  // executing" (000605) says that it did not run), or an answer that cannot be read.
  [[nodiscard]] Result<QueryResult> Query(const context::Context& ctx, std::string_view sql);

  // Ends the session on the server (POST /session?delete=true), retrying for at most
  // kCloseTimeout. A session that is already gone or expired counts as closed.
  [[nodiscard]] Result<void> Close(const context::Context& ctx);

  // The role the session is in, as the login and each statement's finalRoleName report it.
  [[nodiscard]] const std::string& Role() const { return role_; }

 private:
  Session(http::Transport& transport, timeutil::Clock& clock, const Config& config,
          Endpoint endpoint, LoginTokens tokens);

  // Sends `req` with the session token until `deadline` and reads the envelope, renewing once
  // on 390112. A renewal refused in a way that only a new login mends (its master token spent,
  // as a retry after a lost answer spends it, expired or invalid; or 390110, 390112, 390400, as
  // the connectors take them) is followed by a new login, once: the old server session is
  // closed as far as it can be, and the role the session had is taken up again (USE ROLE)
  // before `req` is sent again; when that fails, the error says so and the session runs
  // nothing more. `sent`, when given, is set once an attempt of `req` may have left. `label`
  // is what the console calls the request (RetryPlan).
  [[nodiscard]] Result<Envelope> Exchange(const context::Context& ctx, const http::Request& req,
                                          std::chrono::steady_clock::time_point deadline,
                                          bool retryParams, std::string label,
                                          bool* sent = nullptr);
  [[nodiscard]] Result<void> Renew(const context::Context& ctx,
                                   std::chrono::steady_clock::time_point deadline);
  // The new login after a refused renewal, and the role taken up again in it.
  [[nodiscard]] Result<void> LogInAgain(const context::Context& ctx);
  // Asks the service to abort the statement of `requestId` that ran out of time, or whose
  // caller was `interrupted` (the cancellation's reason; nullptr for the time limit), on a
  // context of its own; returns the error that the statement ends with (outcome unknown).
  // `kind` is the statement's StatementKind, for the console.
  [[nodiscard]] errors::Error Abort(std::string_view requestId, std::string_view queryId,
                                    std::string_view kind, std::optional<errors::Error> cause,
                                    const char* interrupted);
  [[nodiscard]] http::Request NewRequest(std::string method, std::string url,
                                         std::string_view accept) const;
  [[nodiscard]] RetryPlan Plan(std::chrono::steady_clock::time_point deadline, bool retryParams,
                               std::string label) const;

  http::Transport& transport_;
  timeutil::Clock& clock_;
  Config config_;  // for a new login; its password is wiped with the session
  Endpoint endpoint_;
  std::chrono::milliseconds requestTimeout_;
  std::chrono::milliseconds attemptTimeout_;
  Jitter jitter_;
  LoginTokens tokens_;
  int64_t sequence_ = 0;
  // The role the session is in, as the login and each statement's finalRoleName report it.
  std::string role_;
  bool loggingInAgain_ = false;
  // Set when a new login could not take the session's role back: nothing more runs on it.
  std::optional<errors::Error> lostRole_;
};

}  // namespace sfclient
