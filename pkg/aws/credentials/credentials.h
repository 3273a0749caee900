// AWS credentials, the interface of every source that yields them, and the calls to AWS that
// exchange one credential for another (implemented by pkg/aws, which sits above this folder).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace credentials {

using TimePoint = std::chrono::system_clock::time_point;

// A key pair, with a session token when temporary. The secret parts are wiped when the value
// goes away and never appear in any error text or log record.
struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;             // empty for long-term keys
  std::optional<TimePoint> expiration;  // none: does not expire
  std::string source;                   // where they came from, for messages ("environment")

  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) = default;
  ~Credentials();
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Current credentials. On failure the error says which source failed and why.
  [[nodiscard]] virtual Result<Credentials> Retrieve(const context::Context& ctx) = 0;
};

struct AssumeRoleParams {
  std::string roleArn;
  std::string roleSessionName;
  std::string externalId;                  // empty: not sent
  std::optional<int64_t> durationSeconds;  // none: the service's default
};

struct WebIdentityParams {
  std::string roleArn;
  std::string roleSessionName;
  std::string webIdentityToken;
};

struct SsoRoleParams {
  std::string ssoRegion;
  std::string accountId;
  std::string roleName;
  std::string accessToken;  // the bearer token cached by "aws sso login"
};

// SSO-OIDC CreateToken with the refresh token of an sso-session's cached token.
struct SsoRefreshParams {
  std::string ssoRegion;
  std::string clientId;
  std::string clientSecret;
  std::string refreshToken;
};
struct SsoToken {
  std::string accessToken;
  std::chrono::seconds expiresIn{0};
  std::string refreshToken;  // empty: keep the old one
};

// The AWS calls that credential sources need: STS AssumeRole (signed with `source`),
// AssumeRoleWithWebIdentity (unsigned), the IAM Identity Center portal's GetRoleCredentials
// and SSO-OIDC CreateToken (both unsigned).
class Issuer {
 public:
  virtual ~Issuer() = default;
  [[nodiscard]] virtual Result<Credentials> AssumeRole(const context::Context& ctx,
                                                       const Credentials& source,
                                                       const AssumeRoleParams& params) = 0;
  [[nodiscard]] virtual Result<Credentials> AssumeRoleWithWebIdentity(
      const context::Context& ctx, const WebIdentityParams& params) = 0;
  [[nodiscard]] virtual Result<Credentials> GetRoleCredentials(const context::Context& ctx,
                                                               const SsoRoleParams& params) = 0;
  [[nodiscard]] virtual Result<SsoToken> CreateToken(const context::Context& ctx,
                                                     const SsoRefreshParams& params) = 0;
};

// ISO 8601 / RFC 3339 times as AWS writes them: "2026-01-01T00:00:00Z", with optional
// fractional seconds, a numeric offset, or a "UTC" suffix (older SSO caches).
[[nodiscard]] std::optional<TimePoint> ParseIsoTime(std::string_view text);

}  // namespace credentials
