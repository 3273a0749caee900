// The sources of AWS credentials, one .cc file each, and the cache that refreshes temporary
// credentials before they expire. chain.h puts them in the standard order.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pkg/aws/credentials/credentials.h"
#include "pkg/env/environment.h"
#include "pkg/http/transport.h"
#include "pkg/timeutil/clock.h"

namespace credentials {

// Fixed credentials: keys from the environment or from a profile.
class StaticProvider final : public Provider {
 public:
  explicit StaticProvider(Credentials creds) : creds_(std::move(creds)) {}
  Result<Credentials> Retrieve(const context::Context&) override { return creds_; }

 private:
  Credentials creds_;
};

// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, with AWS_SESSION_TOKEN (or the older
// AWS_SECURITY_TOKEN). nullopt when no key id is set (a lone secret is ignored); an error
// when the key id has no secret.
[[nodiscard]] Result<std::optional<Credentials>> FromEnvironment(const env::Environment& env);

// Runs a profile's credential_process: the command line is split as a POSIX shell would split
// it, but no shell runs it; its standard output must be the JSON document of version 1. The
// helper gets 60 s (less when the context's deadline is sooner) to print it and exit; when the
// time runs out or the context is cancelled (the error then reads "<where>: interrupted by
// SIGTERM"), the helper is killed and reaped, never left running. A cancelled context starts
// no helper.
class ProcessProvider final : public Provider {
 public:
  ProcessProvider(std::string command, std::string profile)
      : command_(std::move(command)), profile_(std::move(profile)) {}
  Result<Credentials> Retrieve(const context::Context& ctx) override;

 private:
  std::string command_;
  std::string profile_;
};
// The command line split into words; an error for an unclosed quote or a trailing backslash.
[[nodiscard]] Result<std::vector<std::string>> SplitCommandLine(std::string_view command);
// Reads the JSON document that a credential process prints. Errors never quote the document.
[[nodiscard]] Result<Credentials> ParseProcessOutput(std::string_view output, std::string source);

// STS AssumeRole with credentials from `source`.
class AssumeRoleProvider final : public Provider {
 public:
  AssumeRoleProvider(std::shared_ptr<Provider> source, Issuer& issuer, AssumeRoleParams params,
                     std::string profile)
      : source_(std::move(source)),
        issuer_(issuer),
        params_(std::move(params)),
        profile_(std::move(profile)) {}
  Result<Credentials> Retrieve(const context::Context& ctx) override;

 private:
  std::shared_ptr<Provider> source_;
  Issuer& issuer_;
  AssumeRoleParams params_;
  std::string profile_;
};

// STS AssumeRoleWithWebIdentity with a token read afresh from `tokenFile` each time.
class WebIdentityProvider final : public Provider {
 public:
  WebIdentityProvider(std::string tokenFile, std::string roleArn, std::string sessionName,
                      Issuer& issuer)
      : tokenFile_(std::move(tokenFile)),
        roleArn_(std::move(roleArn)),
        sessionName_(std::move(sessionName)),
        issuer_(issuer) {}
  Result<Credentials> Retrieve(const context::Context& ctx) override;

 private:
  std::string tokenFile_;
  std::string roleArn_;
  std::string sessionName_;
  Issuer& issuer_;
};

// IAM Identity Center: role credentials for the token that "aws sso login" cached. As the AWS
// CLI does, a token of an sso-session with less than 15 minutes left is first renewed through
// SSO-OIDC CreateToken with its cached refresh token, and the cache file is written back; a
// failed renewal leaves the old token in use while it lasts.
struct SsoSettings {
  std::string profile;
  std::string cacheKey;  // the sso-session name, or the start URL of a legacy profile
  std::string ssoRegion;
  std::string accountId;
  std::string roleName;
  std::string cacheDir;  // ~/.aws/sso/cache
  bool session = false;  // an sso-session, whose token can be renewed
  std::string startUrl;
};
class SsoProvider final : public Provider {
 public:
  SsoProvider(SsoSettings settings, Issuer& issuer, timeutil::Clock& clock)
      : settings_(std::move(settings)), issuer_(issuer), clock_(clock) {}
  Result<Credentials> Retrieve(const context::Context& ctx) override;

 private:
  // Renews the cached token `doc` read from `path` and writes it back; its new expiry, or
  // nullopt when it cannot be renewed.
  std::optional<TimePoint> Renew(const context::Context& ctx, nlohmann::json& doc,
                                 const std::string& path);

  SsoSettings settings_;
  Issuer& issuer_;
  timeutil::Clock& clock_;
};
// The cache file's name: the lower-case hex SHA-1 of `cacheKey`, then ".json".
[[nodiscard]] std::string SsoCacheFileName(std::string_view cacheKey);

// ECS and EKS Pod Identity: the container credentials endpoint.
struct ContainerSettings {
  std::string url;
  std::string authToken;      // sent as Authorization when set
  std::string authTokenFile;  // read afresh each time; wins over authToken
};
// From AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (first) or _FULL_URI with
// AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE). nullopt when neither URI is set; an error when a
// full URI names a host that may not serve credentials over plain HTTP.
[[nodiscard]] Result<std::optional<ContainerSettings>> ContainerFromEnvironment(
    const env::Environment& env);
class ContainerProvider final : public Provider {
 public:
  ContainerProvider(ContainerSettings settings, http::Transport& transport, timeutil::Clock& clock)
      : settings_(std::move(settings)), transport_(transport), clock_(clock) {}
  Result<Credentials> Retrieve(const context::Context& ctx) override;

 private:
  ContainerSettings settings_;
  http::Transport& transport_;
  timeutil::Clock& clock_;
};

// EC2 instance metadata, IMDSv2 (a session token first), falling back to v1 when allowed.
struct ImdsSettings {
  std::string endpoint = "http://169.254.169.254";
  std::chrono::milliseconds timeout{1000};
  int attempts = 1;
  bool v1Disabled = false;
};
class ImdsProvider final : public Provider {
 public:
  ImdsProvider(ImdsSettings settings, http::Transport& transport, timeutil::Clock& clock)
      : settings_(std::move(settings)), transport_(transport), clock_(clock) {}
  Result<Credentials> Retrieve(const context::Context& ctx) override;

 private:
  [[nodiscard]] Result<http::Response> Get(const context::Context& ctx, http::Request request);
  [[nodiscard]] Result<std::string> Token(const context::Context& ctx);

  ImdsSettings settings_;
  http::Transport& transport_;
  timeutil::Clock& clock_;
  std::string token_;
  TimePoint tokenExpiry_{};
};

// Keeps the credentials of `inner` and asks again only within `window` of their expiry. When
// a refresh fails while the kept credentials are still valid, those are used.
class CachingProvider final : public Provider {
 public:
  CachingProvider(std::shared_ptr<Provider> inner, timeutil::Clock& clock,
                  std::chrono::seconds window = std::chrono::minutes(5))
      : inner_(std::move(inner)), clock_(clock), window_(window) {}
  Result<Credentials> Retrieve(const context::Context& ctx) override;

 private:
  std::shared_ptr<Provider> inner_;
  timeutil::Clock& clock_;
  std::chrono::seconds window_;
  std::optional<Credentials> cached_;
};

// Reads {"AccessKeyId", "SecretAccessKey", `tokenMember`, "Expiration"} as the container
// endpoint, IMDS and credential processes answer. Errors never quote the document.
[[nodiscard]] Result<Credentials> ParseCredentialsDocument(std::string_view body,
                                                           std::string_view tokenMember,
                                                           std::string source);

}  // namespace credentials
