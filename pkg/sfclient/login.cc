#include "pkg/sfclient/login.h"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "pkg/crypto/crypto.h"
#include "pkg/sfclient/host.h"
#include "pkg/sfclient/jwt.h"
#include "pkg/sfclient/wire.h"

namespace sfclient {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void AddQuery(std::string& url, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += fmt::format("{}={}", name, UrlEncode(value));
}

}  // namespace

Result<http::Request> BuildLoginRequest(const Config& config, const Endpoint& endpoint,
                                        std::chrono::system_clock::time_point now) {
  auto requestId = NewUuid();
  if (!requestId) return Fail(requestId.error());
  auto guid = NewUuid();
  if (!guid) return Fail(guid.error());

  http::Request req;
  req.method = "POST";
  req.url = endpoint.BaseUrl() + "/session/v1/login-request";
  AddQuery(req.url, "requestId", *requestId);
  AddQuery(req.url, "request_guid", *guid);
  AddQuery(req.url, "databaseName", config.Database);
  AddQuery(req.url, "schemaName", config.Schema);
  AddQuery(req.url, "warehouse", config.Warehouse);
  AddQuery(req.url, "roleName", config.Role);
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/snowflake"},
                 {"User-Agent", fmt::format("{}/{} (Linux) C++/23", kClientAppId, kClientAppVersion)}};
  req.timeout = config.LoginTimeout.count() > 0 ? config.LoginTimeout : kDefaultLoginTimeout;

  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  for (const auto& [name, value] : config.Params) params[Upper(name)] = value;
  if (!params.contains(kResultFormatParam)) params[std::string(kResultFormatParam)] = "JSON";

  const std::string application =
      config.Application.empty() ? std::string(kClientAppId) : config.Application;
  nlohmann::ordered_json data = {
      {"CLIENT_APP_ID", kClientAppId},
      {"CLIENT_APP_VERSION", kClientAppVersion},
      {"ACCOUNT_NAME", LoginAccountName(config.Account)},
      {"LOGIN_NAME", config.User},
  };
  if (config.Authenticator == Authenticator::kSnowflakeJwt) {
    const auto lifetime =
        config.JWTExpireTimeout.count() > 0 ? config.JWTExpireTimeout : kDefaultJwtLifetime;
    auto claims = MakeJwtClaims(config.Account, config.User, config.PrivateKey, now, lifetime);
    if (!claims) return Fail(claims.error());
    auto jwt = SignJwt(*claims, config.PrivateKey);
    if (!jwt) return Fail(jwt.error());
    data["AUTHENTICATOR"] = AuthenticatorName(Authenticator::kSnowflakeJwt);
    data["TOKEN"] = *jwt;
    crypto::Wipe(*jwt);
  } else {
    data["PASSWORD"] = config.Password;
  }
  data["SESSION_PARAMETERS"] = std::move(params);
  data["CLIENT_ENVIRONMENT"] = {{"APPLICATION", application}, {"OS", "Linux"}};
  nlohmann::ordered_json body = {{"data", std::move(data)}};
  req.body = body.dump();
  // Wipe the JSON's own copies of the secret; the caller wipes the body after sending.
  auto& sent = body["data"];
  for (const char* key : {"PASSWORD", "TOKEN"}) {
    if (auto it = sent.find(key); it != sent.end()) crypto::Wipe(it->get_ref<std::string&>());
  }
  return req;
}

Result<LoginTokens> ParseLoginResponse(const http::Response& response) {
  auto env = ReadEnvelope(response);
  if (!env) return Fail(env.error());
  if (!env->success) return Fail(EnvelopeError(*env, "08001"));
  LoginTokens t;
  t.token = StringMember(env->data, "token");
  t.masterToken = StringMember(env->data, "masterToken");
  if (t.token.empty()) return Fail(errors::Error("snowflake login answer has no session token"));
  if (const auto id = env->data.find("sessionId");
      id != env->data.end() && id->is_number_integer()) {
    t.sessionId = id->get<int64_t>();
  }
  if (const auto info = env->data.find("sessionInfo"); info != env->data.end()) {
    t.role = StringMember(*info, "roleName");
  }
  return t;
}

std::string DescribeLoginAttempt(const Config& config) {
  if (config.Authenticator == Authenticator::kSnowflakeJwt) {
    auto fingerprint = PublicKeyFingerprint(config.PrivateKey);
    return fmt::format("cannot log in to snowflake account {} as user {} with key pair {}",
                       JwtAccountName(config.Account), Upper(config.User),
                       fingerprint ? *fingerprint : "(no key)");
  }
  return fmt::format("cannot log in to snowflake account {} as user {} with a password",
                     LoginAccountName(config.Account), config.User);
}

Result<LoginTokens> Login(const context::Context& ctx, http::Transport& transport,
                          const timeutil::Clock& clock, const Config& config,
                          const Endpoint& endpoint) {
  auto req = BuildLoginRequest(config, endpoint, clock.Now());
  if (!req) return Fail(errors::Wrap(req.error(), DescribeLoginAttempt(config)));
  auto resp = transport.Send(ctx, *req);
  crypto::Wipe(req->body);
  if (!resp) return Fail(errors::Wrap(resp.error(), DescribeLoginAttempt(config)));
  auto tokens = ParseLoginResponse(*resp);
  if (!tokens) return Fail(errors::Wrap(tokens.error(), DescribeLoginAttempt(config)));
  return tokens;
}

}  // namespace sfclient
