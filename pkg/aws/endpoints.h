// Where each service is reached: the regional host names per partition, FIPS and dual-stack
// variants, and the endpoint URLs configured by variables or the config file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/aws/credentials/shared_config.h"
#include "pkg/env/environment.h"
#include "pkg/errors/error.h"

namespace aws {

struct ServiceInfo {
  std::string_view id;              // the service id: "Secrets Manager"
  std::string_view signingName;     // "secretsmanager"
  std::string_view endpointPrefix;  // "secretsmanager"
  std::string_view envName;         // AWS_ENDPOINT_URL_<envName>: "SECRETS_MANAGER"
  std::string_view configKey;       // key in a [services] section: "secrets_manager"
};

inline constexpr ServiceInfo kStsService{"STS", "sts", "sts", "STS", "sts"};
inline constexpr ServiceInfo kKmsService{"KMS", "kms", "kms", "KMS", "kms"};
inline constexpr ServiceInfo kSecretsManagerService{
    "Secrets Manager", "secretsmanager", "secretsmanager", "SECRETS_MANAGER", "secrets_manager"};
// The IAM Identity Center portal that hands out role credentials for a cached SSO token.
inline constexpr ServiceInfo kSsoService{"SSO", "awsssoportal", "portal.sso", "SSO", "sso"};
// SSO-OIDC, which renews the tokens of IAM Identity Center sessions.
inline constexpr ServiceInfo kSsoOidcService{"SSO OIDC", "sso-oauth", "oidc", "SSO_OIDC",
                                             "sso_oidc"};

struct EndpointSettings {
  std::optional<std::string> configuredUrl;  // used verbatim when set
  bool fips = false;
  bool dualStack = false;
  // STS only: AWS_STS_REGIONAL_ENDPOINTS=legacy sends the regions that once had no STS
  // endpoint of their own to the global one.
  bool stsLegacyGlobal = false;
};

struct Endpoint {
  std::string url;            // scheme, host, optional port and path
  std::string signingRegion;  // the region the signature names
};

// The endpoint of `service` in `region`. Fails when the region is empty or is no valid host
// label, and (with the rule sets' own words) for FIPS or dual-stack with a configured URL.
// The region "aws-global" reaches STS's global endpoint, as do the legacy global regions
// when `stsLegacyGlobal` is set (signed for us-east-1).
[[nodiscard]] Result<Endpoint> ResolveEndpoint(const ServiceInfo& service,
                                               const std::string& region,
                                               const EndpointSettings& settings);

// The endpoint settings of `service` from the environment and the active profile:
// AWS_ENDPOINT_URL_<SERVICE>, AWS_ENDPOINT_URL, the profile's [services] section, its
// endpoint_url (in that order; none when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true), and
// AWS_USE_FIPS_ENDPOINT / AWS_USE_DUALSTACK_ENDPOINT or the profile's keys, and for STS
// AWS_STS_REGIONAL_ENDPOINTS or sts_regional_endpoints ("regional", the default, or "legacy").
// Fails when the profile names a missing [services] section, a URL cannot be parsed, or the
// STS setting is neither word.
[[nodiscard]] Result<EndpointSettings> EndpointSettingsFor(const ServiceInfo& service,
                                                           const env::Environment& env,
                                                           const credentials::Profile& profile,
                                                           const credentials::SharedConfig& config);

// Whether `region` can stand in a host name (letters, digits, inner hyphens, 1 to 63 long).
[[nodiscard]] bool IsValidRegion(std::string_view region);

}  // namespace aws
