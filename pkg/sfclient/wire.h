// The JSON envelope every Snowflake endpoint answers with, the requests' common parts, and the
// error that carries Snowflake's code.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

// The response's envelope. A status other than 200 is an error, of the Snowflake kind when the
// body still carries Snowflake's code (as a login to an unknown account does with 403).
[[nodiscard]] Result<Envelope> ReadEnvelope(const http::Response& response);

// An error of the errors::SnowflakeError kind printing as "390100 (08001): message", with
// ": <query id>" after the SQL state's parenthesis when there is one.
[[nodiscard]] errors::Error NewSnowflakeError(errors::SnowflakeError detail);

// The failure an envelope reports: code, message, and SQL state and query id from its data.
// `defaultSqlState` stands in where the data has none (logins).
[[nodiscard]] errors::Error EnvelopeError(const Envelope& envelope,
                                          std::string_view defaultSqlState = "");

// A fresh random UUID (version 4) for request ids.
[[nodiscard]] Result<std::string> NewUuid();

// `value` percent-encoded for a URL query.
[[nodiscard]] std::string UrlEncode(std::string_view value);

// Text of a JSON string member, or "" when it is absent, null or not a string.
[[nodiscard]] std::string StringMember(const nlohmann::json& object, std::string_view name);

// Codes with a meaning of their own to the client.
inline constexpr std::string_view kCodeSessionExpired = "390112";
inline constexpr std::string_view kCodeSessionGone = "390111";
inline constexpr std::string_view kCodeQueryInProgress = "333333";
inline constexpr std::string_view kCodeAsyncInProgress = "333334";

}  // namespace sfclient
