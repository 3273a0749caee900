// The standard chain of credential sources, in botocore's order: environment variables; the
// active profile's assumed role; web identity (AWS_WEB_IDENTITY_TOKEN_FILE or the profile's
// web_identity_token_file); the profile's IAM Identity Center, credentials file keys,
// credential_process and config file keys; container credentials; EC2 instance metadata
// (unless AWS_EC2_METADATA_DISABLED is true).
#pragma once

#include <memory>
#include <string>

#include "pkg/aws/credentials/providers.h"
#include "pkg/aws/credentials/shared_config.h"

namespace credentials {

// What the chain reads and talks through; all must outlive the chain.
struct ChainInputs {
  const env::Environment& env;
  const SharedConfig& config;
  http::Transport& transport;
  timeutil::Clock& clock;
  Issuer& issuer;
};

// Chooses its source at the first Retrieve, not when made, and keeps it; the chosen source's
// temporary credentials are cached and refreshed five minutes before they expire. A source
// that is configured but fails ends the search with its own error. With no source at all the
// error lists every source tried.
class ChainProvider final : public Provider {
 public:
  explicit ChainProvider(ChainInputs inputs) : in_(inputs) {}
  Result<Credentials> Retrieve(const context::Context& ctx) override;

 private:
  [[nodiscard]] Result<std::shared_ptr<Provider>> Choose(const context::Context& ctx);

  ChainInputs in_;
  std::shared_ptr<Provider> chosen_;
};

// The source that profile `name` describes; nullptr when it describes none. Errors for a
// broken description: a missing source_profile, a cycle of source profiles, half a key pair,
// both source_profile and credential_source, a web identity token file without a role.
[[nodiscard]] Result<std::shared_ptr<Provider>> ProfileProvider(const ChainInputs& in,
                                                                const std::string& name);

// The EC2 metadata settings from AWS_EC2_METADATA_SERVICE_ENDPOINT(_MODE),
// AWS_METADATA_SERVICE_TIMEOUT, AWS_METADATA_SERVICE_NUM_ATTEMPTS,
// AWS_EC2_METADATA_V1_DISABLED and the same keys of the active profile.
[[nodiscard]] ImdsSettings ImdsFromConfig(const env::Environment& env, const Profile& profile);

// The session name of an assumed role when none is configured: "opstools-session-<unix time>".
[[nodiscard]] std::string DefaultRoleSessionName(const timeutil::Clock& clock);

// "true" in any letter case.
[[nodiscard]] bool IsTrue(const std::optional<std::string>& value);

}  // namespace credentials
