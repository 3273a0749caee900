/*
 * Performs the login exchange from settings to session tokens. Login fixes one request id and a
 * deadline, then lets SendWithRetry call BuildLoginRequest for each attempt and hands the final
 * answer to ParseLoginResponse. Failures on that path are wrapped in DescribeLoginAttempt, which
 * names the account and user but no secret. Copies of the password or token are wiped as soon as
 * the body text exists; the body itself is wiped by the sender.
 */
#include "pkg/sfclient/login.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/crypto/crypto.h"
#include "pkg/sfclient/host.h"
#include "pkg/sfclient/jwt.h"
#include "pkg/sfclient/retry.h"
#include "pkg/sfclient/text.h"
#include "pkg/sfclient/wire.h"

namespace sfclient {
namespace {

// Appends with "&", so the URL must already have a query string; that is why the request id goes
// on first. An empty setting is left out altogether instead of being sent as a blank value.
void AddQuery(std::string& url, std::string_view name, std::string_view value) {
  if (!value.empty()) url += fmt::format("&{}={}", name, UrlEncode(value));
}

}  // namespace

Result<http::Request> BuildLoginRequest(const Config& config, const Endpoint& endpoint,
                                        std::chrono::system_clock::time_point now,
                                        std::string_view requestId) {
  http::Request req;
  req.method = "POST";
  req.url = WithRequestId(endpoint.BaseUrl() + "/session/v1/login-request", requestId);
  AddQuery(req.url, "databaseName", config.Database);
  AddQuery(req.url, "schemaName", config.Schema);
  AddQuery(req.url, "warehouse", config.Warehouse);
  AddQuery(req.url, "roleName", config.Role);
  req.headers = BaseHeaders("application/snowflake");

  // Starting from an explicit object makes an empty parameter list serialise as {} and not as
  // null.
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  // Names that differ only in case fall on one key, and the one visited last wins.
  for (const auto& [name, value] : config.Params) params[AsciiUpper(name)] = value;
  // JSON is only the default: a format the settings already name is kept. The test works because
  // the names were upper-cased above.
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
    // A zero or negative setting means "not set" and takes the default.
    const auto lifetime =
        config.JWTExpireTimeout.count() > 0 ? config.JWTExpireTimeout : kDefaultJwtLifetime;
    auto claims = MakeJwtClaims(config.Account, config.User, config.PrivateKey, now, lifetime);
    if (!claims) return Fail(claims.error());
    auto jwt = SignJwt(*claims, config.PrivateKey);
    if (!jwt) return Fail(jwt.error());
    data["AUTHENTICATOR"] = AuthenticatorName(Authenticator::kSnowflakeJwt);
    data["TOKEN"] = *jwt;
    // The token was copied into data, so this local copy is no longer needed.
    crypto::Wipe(*jwt);
  } else {
    data["PASSWORD"] = config.Password;
  }
  data["SESSION_PARAMETERS"] = std::move(params);
  data["CLIENT_ENVIRONMENT"] = {{"APPLICATION", application}, {"OS", "Linux"}};
  nlohmann::ordered_json body = {{"data", std::move(data)}};
  auto text = JsonText(body, "the login request");
  // Wipe the JSON's own copies of the secret; the caller wipes the body after sending.
  auto& sent = body["data"];
  // A request carries just one of the two keys, hence the lookup. get_ref gives the stored string
  // itself, so the wipe acts in place and not on a copy.
  for (const char* key : {"PASSWORD", "TOKEN"}) {
    if (auto it = sent.find(key); it != sent.end()) crypto::Wipe(it->get_ref<std::string&>());
  }
  // Checked only after the wipe, so that a failed serialisation leaves no secret behind in the
  // JSON either.
  if (!text) return Fail(text.error());
  req.body = std::move(*text);
  return req;
}

Result<LoginTokens> ParseLoginResponse(const http::Response& response) {
  auto env = ReadEnvelope(response);
  if (!env) return Fail(env.error());
  if (!env->success) return Fail(EnvelopeError(*env, "08001"));
  LoginTokens t;
  t.token = StringMember(env->data, "token");
  t.masterToken = StringMember(env->data, "masterToken");
  // The role is optional: without sessionInfo it stays empty and the login still succeeds.
  if (const auto info = env->data.find("sessionInfo"); info != env->data.end()) {
    t.role = StringMember(*info, "roleName");
  }
  if (t.token.empty()) return Fail(errors::Error("snowflake login answer has no session token"));
  return t;
}

// Names the account and user in the form that was sent: upper-cased as in the JWT claims for a key
// pair, as configured for a password. A fingerprint that cannot be made becomes "(no key)", so
// describing a failure never fails itself.
std::string DescribeLoginAttempt(const Config& config) {
  if (config.Authenticator == Authenticator::kSnowflakeJwt) {
    auto fingerprint = PublicKeyFingerprint(config.PrivateKey);
    return fmt::format("cannot log in to snowflake account {} as user {} with key pair {}",
                       JwtAccountName(config.Account), AsciiUpper(config.User),
                       fingerprint ? *fingerprint : "(no key)");
  }
  return fmt::format("cannot log in to snowflake account {} as user {} with a password",
                     LoginAccountName(config.Account), config.User);
}

Result<LoginTokens> Login(const context::Context& ctx, http::Transport& transport,
                          timeutil::Clock& clock, const Config& config, const Endpoint& endpoint) {
  // Made once, outside the callback, so that all attempts carry the same id.
  auto requestId = crypto::NewUuid();
  if (!requestId) return Fail(errors::Wrap(requestId.error(), DescribeLoginAttempt(config)));
  RetryPlan plan;
  // The deadline uses monotonic time, which changes to the wall clock do not move; the JWT below
  // needs wall time and uses Now().
  plan.deadline = clock.Monotonic() +
                  (config.LoginTimeout.count() > 0 ? config.LoginTimeout : kDefaultLoginTimeout);
  // Seven retries allow eight attempts in all, if the deadline does not come first.
  plan.maxRetries = kMaxLoginRetries;
  if (config.AttemptTimeout.count() > 0) plan.attemptTimeout = config.AttemptTimeout;
  // Each login names its own user, whatever connection it serves.
  plan.label = fmt::format("login as user {}", config.User);
  // A JWT is short-lived: each attempt signs its own.
  auto resp = SendWithRetry(ctx, transport, clock, DefaultJitter(), plan, [&] {
    return BuildLoginRequest(config, endpoint, clock.Now(), *requestId);
  });
  if (!resp) return Fail(errors::Wrap(resp.error(), DescribeLoginAttempt(config)));
  // SendWithRetry also returns refusals with a status that is not retried, so an answer here is
  // not yet a success. An error found while parsing is final and starts no new attempt.
  auto tokens = ParseLoginResponse(*resp);
  if (!tokens) return Fail(errors::Wrap(tokens.error(), DescribeLoginAttempt(config)));
  return tokens;
}

}  // namespace sfclient
