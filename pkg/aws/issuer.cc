/*
 * Obtains temporary AWS credentials and refreshed SSO tokens by calling STS, SSO and SSO OIDC.
 * Each method builds a short-lived client from a copy of the options stored for its service, sends
 * one request, and turns the reply into credentials or a token. A failed call passes its error on
 * unchanged, while a reply lacking a required part becomes an error of its own, so callers don't
 * receive half-filled results. The stored options are settled in the constructor and not changed
 * afterwards.
 */
#include "pkg/aws/issuer.h"

#include <fmt/format.h>

#include "pkg/aws/credentials/providers.h"
#include "pkg/aws/url.h"
#include "pkg/timeutil/clock.h"

namespace aws {
namespace {

// 366 days, or 31,622,400 seconds: a token answered with expiresIn 3600 is accepted, one with
// 31,622,401 is refused.
constexpr std::chrono::hours kMaxTokenLifetime{24 * 366};

// <Credentials> of AssumeRole and AssumeRoleWithWebIdentity.
Result<credentials::Credentials> FromResult(const QueryReply& reply, std::string_view operation) {
  // A missing element needs no check here: pugixml gives an empty node, whose child values are
  // empty strings, and the test below then refuses the reply.
  const pugi::xml_node node = reply.result.child("Credentials");
  credentials::Credentials c;
  c.accessKeyId = node.child_value("AccessKeyId");
  c.secretAccessKey = node.child_value("SecretAccessKey");
  c.sessionToken = node.child_value("SessionToken");
  c.expiration = credentials::ParseIsoTime(node.child_value("Expiration"));
  // The expiry is required as well as the two keys. An empty session token is not refused.
  if (c.accessKeyId.empty() || c.secretAccessKey.empty() || !c.expiration) {
    return Fail(
        errors::Error(fmt::format("STS {}: the answer holds no complete credentials", operation)));
  }
  return c;
}

class ServiceIssuer final : public credentials::Issuer {
 public:
  ServiceIssuer(ClientOptions sts, ClientOptions sso, ClientOptions oidc)
      : sts_(std::move(sts)), sso_(std::move(sso)), oidc_(std::move(oidc)) {
    // Credentials that came with the options are dropped, so no call is signed with them by
    // accident; AssumeRole puts in the source credentials it is given.
    sts_.credentials = nullptr;
    sso_.credentials = nullptr;
    oidc_.credentials = nullptr;
    if (sts_.region.empty()) sts_.region = "aws-global";
  }

  Result<credentials::Credentials> AssumeRole(
      const context::Context& ctx, const credentials::Credentials& source,
      const credentials::AssumeRoleParams& params) override {
    // The source credentials go into a copy, so they don't stay behind in sts_ for the next call,
    // which may have another source or none.
    ClientOptions options = sts_;
    options.credentials = std::make_shared<credentials::StaticProvider>(source);
    ServiceClient client(kStsService, std::move(options), false);
    std::vector<std::pair<std::string, std::string>> form = {
        {"RoleArn", params.roleArn}, {"RoleSessionName", params.roleSessionName}};
    // Optional parameters are left out of the form when unset, rather than sent empty.
    if (!params.externalId.empty()) form.emplace_back("ExternalId", params.externalId);
    if (params.durationSeconds)
      form.emplace_back("DurationSeconds", std::to_string(*params.durationSeconds));
    auto reply = client.CallQuery(ctx, "AssumeRole", kStsVersion, form);
    if (!reply) return Fail(reply.error());
    return FromResult(*reply, "AssumeRole");
  }

  Result<credentials::Credentials> AssumeRoleWithWebIdentity(
      const context::Context& ctx, const credentials::WebIdentityParams& params) override {
    // This call is not signed: the token is the proof.
    ServiceClient client(kStsService, sts_, false);
    auto reply = client.CallQuery(ctx, "AssumeRoleWithWebIdentity", kStsVersion,
                                  {{"RoleArn", params.roleArn},
                                   {"RoleSessionName", params.roleSessionName},
                                   {"WebIdentityToken", params.webIdentityToken}});
    if (!reply) return Fail(reply.error());
    return FromResult(*reply, "AssumeRoleWithWebIdentity");
  }

  Result<credentials::Credentials> GetRoleCredentials(
      const context::Context& ctx, const credentials::SsoRoleParams& params) override {
    // The region comes with each request, so it is set on a copy and replaces the one in the
    // stored options.
    ClientOptions options = sso_;
    options.region = params.ssoRegion;
    ServiceClient client(kSsoService, std::move(options), false);
    // The account id and role name are encoded because a character such as & in them would
    // otherwise split the query string.
    auto reply =
        client.RestJson(ctx, "GetRoleCredentials", "GET",
                        fmt::format("/federation/credentials?account_id={}&role_name={}",
                                    UriEncode(params.accountId), UriEncode(params.roleName)),
                        {{"x-amz-sso_bearer_token", params.accessToken}});
    if (!reply) return Fail(reply.error());
    // If the reply has no roleCredentials object, c stays empty and the check on its keys below
    // turns that into the error.
    const auto it = reply->find("roleCredentials");
    credentials::Credentials c;
    if (it != reply->end() && it->is_object()) {
      c.accessKeyId = JsonString(*it, "accessKeyId").value_or("");
      c.secretAccessKey = JsonString(*it, "secretAccessKey").value_or("");
      c.sessionToken = JsonString(*it, "sessionToken").value_or("");
      // The expiry is in milliseconds here. Unlike in FromResult it may be absent, which leaves
      // expiration unset; one that is present but can't be represented clears the access key, so
      // that the check below fails.
      if (auto ms = JsonInt(*it, "expiration")) {
        c.expiration = timeutil::SinceEpoch(std::chrono::milliseconds(*ms));
        if (!c.expiration) c.accessKeyId.clear();  // an expiry no clock holds: unusable
      }
    }
    if (c.accessKeyId.empty() || c.secretAccessKey.empty()) {
      return Fail(
          errors::Error("SSO GetRoleCredentials: the answer holds no complete credentials"));
    }
    return c;
  }

  Result<credentials::SsoToken> CreateToken(const context::Context& ctx,
                                            const credentials::SsoRefreshParams& params) override {
    ClientOptions options = oidc_;
    options.region = params.ssoRegion;
    ServiceClient client(kSsoOidcService, std::move(options), false);
    const nlohmann::json body = {{"grantType", "refresh_token"},
                                 {"clientId", params.clientId},
                                 {"clientSecret", params.clientSecret},
                                 {"refreshToken", params.refreshToken}};
    auto reply = client.RestJson(ctx, "CreateToken", "POST", "/token", {}, body.dump());
    if (!reply) return Fail(reply.error());
    credentials::SsoToken token;
    // Missing fields become empty or zero. An access token and a positive lifetime are required
    // below, but a missing refresh token is let through as an empty string, so the caller must
    // allow for it.
    token.accessToken = JsonString(*reply, "accessToken").value_or("");
    token.refreshToken = JsonString(*reply, "refreshToken").value_or("");
    token.expiresIn = std::chrono::seconds(JsonInt(*reply, "expiresIn").value_or(0));
    // A token lives hours; a lifetime of centuries would overflow the expiry time computed from it.
    if (token.accessToken.empty() || token.expiresIn <= std::chrono::seconds::zero() ||
        token.expiresIn > kMaxTokenLifetime) {
      return Fail(errors::Error("SSO OIDC CreateToken: the answer holds no complete token"));
    }
    return token;
  }

 private:
  ClientOptions sts_;
  ClientOptions sso_;
  ClientOptions oidc_;
};

}  // namespace

// Takes separate options for each service, so each can have its own settings; any credentials in
// them are ignored. The caller owns the issuer.
std::unique_ptr<credentials::Issuer> NewIssuer(ClientOptions sts, ClientOptions sso,
                                               ClientOptions oidc) {
  return std::make_unique<ServiceIssuer>(std::move(sts), std::move(sso), std::move(oidc));
}

}  // namespace aws
