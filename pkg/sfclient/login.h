// The login exchange (POST /session/v1/login-request) with a password or a key-pair JWT.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/http/transport.h"
#include "pkg/sfclient/config.h"
#include "pkg/timeutil/clock.h"

namespace sfclient {

// Our client's name and version as Snowflake sees them.
inline constexpr std::string_view kClientAppId = "CorvaneOpsTools";
inline constexpr std::string_view kClientAppVersion = "1.0.0";
// Session and statement parameter that asks for JSON results instead of Arrow.
inline constexpr std::string_view kResultFormatParam = "C_API_QUERY_RESULT_FORMAT";

struct LoginTokens {
  std::string token;        // session token, sent on every request
  std::string masterToken;  // renews the session token
  std::string role;         // the session's role as the login reports it; empty when not told
};

// The login request for `config` at `now`, carrying `requestId`: account, user, session
// parameters (upper-cased, with JSON results asked for), and the password or a JWT signed now.
// The body holds a secret; callers wipe it after sending.
[[nodiscard]] Result<http::Request> BuildLoginRequest(const Config& config,
                                                      const Endpoint& endpoint,
                                                      std::chrono::system_clock::time_point now,
                                                      std::string_view requestId);

// The tokens of a successful login; Snowflake's refusal as an error of the Snowflake kind.
[[nodiscard]] Result<LoginTokens> ParseLoginResponse(const http::Response& response);

// What a login tried, without any secret: "cannot log in to snowflake account XY12345 as user
// BOB with key pair SHA256:..." (the public-key fingerprint offered), or "... with a password".
[[nodiscard]] std::string DescribeLoginAttempt(const Config& config);

// Logs in, retrying as the retry policy says for at most the login time-out and
// kMaxLoginRetries retries, with one requestId and a JWT signed afresh for every attempt.
// Every failure is wrapped in DescribeLoginAttempt(config).
[[nodiscard]] Result<LoginTokens> Login(const context::Context& ctx, http::Transport& transport,
                                        timeutil::Clock& clock, const Config& config,
                                        const Endpoint& endpoint);

}  // namespace sfclient
