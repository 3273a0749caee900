// The JSON envelope every Snowflake endpoint answers with, the requests' common parts, and the
// error that carries Snowflake's code.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/http/transport.h"

namespace sfclient {

// {"data": ..., "code": ..., "message": ..., "success": ...}
struct Envelope {
  bool success = false;
  std::string code;     // empty when null; a numeric code is written with six digits
  std::string message;  // empty when null
  nlohmann::json data;  // null when absent
};

// Parses a response body. A body that is not such an object is an error that does not quote it.
[[nodiscard]] Result<Envelope> ParseEnvelope(std::string_view body);

// The response's envelope. A status other than 200 is an error unless the body still is a failed
// envelope with Snowflake's code (as a login to an unknown account answers with 403).
[[nodiscard]] Result<Envelope> ReadEnvelope(const http::Response& response);

// An error of the errors::SnowflakeError kind printing as "390100 (08001): message", with
// ": <query id>" after the SQL state's parenthesis when there is one.
[[nodiscard]] errors::Error NewSnowflakeError(errors::SnowflakeError detail);

// The failure an envelope reports: code, message, and SQL state and query id from its data.
// `defaultSqlState` stands in where the data has none (logins).
[[nodiscard]] errors::Error EnvelopeError(const Envelope& envelope,
                                          std::string_view defaultSqlState = "");

// Content-Type, Accept and User-Agent headers of every request.
[[nodiscard]] std::vector<http::Header> BaseHeaders(std::string_view accept);

// `url` with the "requestId" query parameter; the retry policy adds "request_guid" per attempt.
[[nodiscard]] std::string WithRequestId(std::string url, std::string_view requestId);

// `value` as JSON text. Text that is not valid UTF-8 cannot be sent; the error names `what` and
// does not quote the bytes, which may be secret.
template <typename Json>
[[nodiscard]] Result<std::string> JsonText(const Json& value, std::string_view what) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return Fail(errors::Error(std::string(what) + " holds text that is not valid UTF-8"));
  }
}

// `value` percent-encoded for a URL query.
[[nodiscard]] std::string UrlEncode(std::string_view value);

// Text of a JSON string member, or "" when it is absent, null or not a string.
[[nodiscard]] std::string StringMember(const nlohmann::json& object, std::string_view name);

// Codes with a meaning of their own to the client.
inline constexpr std::string_view kCodeSessionExpired = "390112";
inline constexpr std::string_view kCodeSessionGone = "390111";
inline constexpr std::string_view kCodeQueryInProgress = "333333";
inline constexpr std::string_view kCodeAsyncInProgress = "333334";
// The master token of a renewal is unknown, expired or invalid: only a new login helps.
inline constexpr std::string_view kCodeMasterTokenNotFound = "390113";
inline constexpr std::string_view kCodeMasterTokenExpired = "390114";
inline constexpr std::string_view kCodeMasterTokenInvalid = "390115";
// The answer to an abort of a statement that is not running: it finished, or never arrived.
inline constexpr std::string_view kCodeNotExecuting = "000605";

// Whether a renewal refused with `code` calls for a new login, as the connectors take it: the
// master token not found, expired or invalid (390113-390115), an expired id or session token
// (390110, 390112), or a bad request (390400).
[[nodiscard]] bool IsLogInAgainCode(std::string_view code);

// Whether `error` (or a cause of it) is Snowflake refusing a login's credentials, by the codes
// its answers confirm: 390100 (wrong user name or password) and 390144 (the JWT is invalid: no
// public key of the user matches), and the JWT detail codes 394300-394307. Anything else (no
// answer, a 5xx, a network policy's 390422, a code of no confirmed meaning) says nothing about
// the credentials.
[[nodiscard]] bool IsCredentialRefusal(const errors::Error& error);

}  // namespace sfclient
