#include "pkg/sfclient/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pkg/sfclient/login.h"

namespace sfclient {

std::string StringMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return "";
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

Result<Envelope> ParseEnvelope(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object())
    return Fail(errors::Error("snowflake answered with a body that is not a JSON object"));
  Envelope env;
  const auto success = j.find("success");
  env.success = success != j.end() && success->is_boolean() && success->get<bool>();
  if (const auto code = j.find("code"); code != j.end()) {
    if (code->is_string()) {
      env.code = code->get<std::string>();
    } else if (code->is_number_integer()) {
      env.code = fmt::format("{:06d}", code->get<int64_t>());
    }
  }
  env.message = StringMember(j, "message");
  if (const auto data = j.find("data"); data != j.end()) env.data = std::move(*data);
  return env;
}

Result<Envelope> ReadEnvelope(const http::Response& response) {
  auto env = ParseEnvelope(response.body);
  if (response.status == 200) return env;
  if (env && !env->success && !env->code.empty()) return env;
  return Fail(errors::Error(fmt::format("snowflake answered HTTP status {}", response.status)));
}

errors::Error NewSnowflakeError(errors::SnowflakeError detail) {
  std::string text = detail.code.empty() ? "snowflake error" : detail.code;
  if (!detail.sqlState.empty()) text += fmt::format(" ({})", detail.sqlState);
  if (!detail.queryId.empty()) text += ": " + detail.queryId;
  text += ": " + (detail.message.empty() ? std::string("no message") : detail.message);
  return errors::Error(std::move(text), std::move(detail));
}

bool IsCredentialRefusal(const errors::Error& error) {
  static constexpr std::string_view kRefusals[] = {
      "390100",  // incorrect user name or password
      "390144",  // the JWT is invalid: no public key of the user matches
      // The JWT is invalid, expired, not yet valid, has an invalid expiration, names another
      // key's fingerprint, another algorithm, another format, or another account.
      "394300", "394301", "394302", "394303", "394304", "394305", "394306", "394307"};
  const auto* refused = errors::As<errors::SnowflakeError>(error);
  return refused != nullptr && std::find(std::begin(kRefusals), std::end(kRefusals),
                                         refused->code) != std::end(kRefusals);
}

bool IsLogInAgainCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"390110", "390112", "390113",
                                                "390114", "390115", "390400"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

errors::Error EnvelopeError(const Envelope& envelope, std::string_view defaultSqlState) {
  errors::SnowflakeError detail;
  detail.code = envelope.code;
  detail.message = envelope.message;
  detail.sqlState = StringMember(envelope.data, "sqlState");
  detail.queryId = StringMember(envelope.data, "queryId");
  if (detail.sqlState.empty()) detail.sqlState = defaultSqlState;
  return NewSnowflakeError(std::move(detail));
}

std::vector<http::Header> BaseHeaders(std::string_view accept) {
  return {{"Content-Type", "application/json"},
          {"Accept", std::string(accept)},
          {"User-Agent", fmt::format("{}/{} (Linux) C++/23", kClientAppId, kClientAppVersion)}};
}

std::string WithRequestId(std::string url, std::string_view requestId) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + "requestId=" + std::string(requestId);
}

std::string UrlEncode(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace sfclient
