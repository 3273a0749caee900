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
#include "pkg/sfclient/wire.h"
#include "pkg/timeutil/clock.h"

namespace sfclient {

using Row = std::vector<std::optional<std::string>>;  // a null cell is nullopt

struct QueryResult {
  std::string queryId{};
  size_t columns = 0;  // from the row type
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
  // Wipes the tokens; the server session stays until Close.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement and reads its JSON result. A statement still running (333333/333334)
  // is polled through its result URL with a growing pause, for at most the request time-out;
  // an expired session token (390112) is renewed with the master token and the request sent
  // again. A Snowflake refusal is an error of the Snowflake kind; a result in another format
  // than JSON, or in chunks, is an error. Error texts never quote the statement.
  [[nodiscard]] Result<QueryResult> Query(const context::Context& ctx, std::string_view sql);

  // Ends the session on the server (POST /session?delete=true). A session that is already gone
  // or expired counts as closed.
  [[nodiscard]] Result<void> Close(const context::Context& ctx);

  [[nodiscard]] int64_t SessionId() const { return tokens_.sessionId; }

 private:
  Session(http::Transport& transport, timeutil::Clock& clock, const Config& config,
          Endpoint endpoint, LoginTokens tokens);

  // Sends `req` with the session token and reads the envelope, renewing once on 390112.
  [[nodiscard]] Result<Envelope> Exchange(const context::Context& ctx, http::Request req);
  [[nodiscard]] Result<void> Renew(const context::Context& ctx);
  [[nodiscard]] http::Request NewRequest(std::string method, std::string url,
                                         std::string_view accept) const;

  http::Transport& transport_;
  timeutil::Clock& clock_;
  Endpoint endpoint_;
  std::chrono::milliseconds requestTimeout_;
  LoginTokens tokens_;
  int64_t sequence_ = 0;
};

}  // namespace sfclient
