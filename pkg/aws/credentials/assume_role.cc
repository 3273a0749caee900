// Roles assumed through STS: with source credentials, or with a web identity token.
#include <fmt/format.h>

#include "pkg/aws/credentials/providers.h"
#include "pkg/aws/credentials/shared_config.h"
#include "pkg/crypto/crypto.h"

namespace credentials {

// The source is asked again on each call, so renewed source credentials reach STS without
// rebuilding this provider. When the source is itself an assumed role, its error text nests inside
// this one, outermost role first.
Result<Credentials> AssumeRoleProvider::Retrieve(const context::Context& ctx) {
  const std::string where =
      fmt::format("cannot assume role {} for profile \"{}\"", params_.roleArn, profile_);
  auto source = source_->Retrieve(ctx);
  if (!source) return Fail(errors::Wrap(source.error(), where));
  auto creds = issuer_.AssumeRole(ctx, *source, params_);
  if (!creds) return Fail(errors::Wrap(creds.error(), where));
  creds->source = fmt::format("role {} of profile \"{}\"", params_.roleArn, profile_);
  return creds;
}

Result<Credentials> WebIdentityProvider::Retrieve(const context::Context& ctx) {
  const std::string where = fmt::format("cannot assume role {} with web identity", roleArn_);
  // Read on each call, so a token replaced on disk is picked up. An outer error means the read
  // failed; an empty inner value means there is no file, which gets its own message.
  auto token = ReadFileIfExists(tokenFile_);
  if (!token) return Fail(errors::Wrap(token.error(), where));
  if (!*token) {
    return Fail(errors::Error(fmt::format("{}: the token file {} does not exist", where, tokenFile_)));
  }
  WebIdentityParams params{roleArn_, sessionName_, std::move(**token)};
  auto creds = issuer_.AssumeRoleWithWebIdentity(ctx, params);
  // Comes before the result is checked, so the token is wiped after a refusal too.
  crypto::Wipe(params.webIdentityToken);
  if (!creds) return Fail(errors::Wrap(creds.error(), where));
  creds->source = fmt::format("web identity role {}", roleArn_);
  return creds;
}

}  // namespace credentials
