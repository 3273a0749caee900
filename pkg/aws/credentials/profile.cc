// The credentials that a profile of the shared files describes.
#include <fmt/format.h>

#include <charconv>

#include "pkg/aws/credentials/chain.h"

namespace credentials {
namespace {

using ProviderPtr = std::shared_ptr<Provider>;

// Turns one profile into a provider. Resolve picks the kind of source, and Role calls Resolve
// again for a source_profile, so a chain of roles becomes nested providers. A null pointer on
// success means that the profile describes no credentials, which is different from an error.
class Resolver {
 public:
  explicit Resolver(const ChainInputs& in) : in_(in) {}

  // `asSource`: reached through another profile's source_profile.
  Result<ProviderPtr> Resolve(const std::string& name, bool asSource) {
    const SharedConfig& config = in_.config;
    const Profile& p = config.Lookup(name);
    // Only a source profile has to exist. chain_ is not empty here, because asSource is set only
    // by Role, which runs after the naming profile was added.
    if (asSource && !config.Has(name)) {
      return Fail(errors::Error(fmt::format(
          "the source_profile \"{}\" of profile \"{}\" does not exist", name, chain_.back())));
    }
    // A source profile with keys of its own lends those keys, even when it names a role too.
    if (asSource) {
      // This comes before the cycle check on purpose: a profile with keys may name itself as
      // source_profile. The second visit then returns its keys instead of reporting a cycle.
      auto keys = StaticKeys(p, p.credentials, p.config);
      if (!keys) return Fail(keys.error());
      if (*keys) return *keys;
    }
    if (std::find(chain_.begin(), chain_.end(), name) != chain_.end()) {
      std::string path;
      for (const auto& n : chain_) path += n + " -> ";
      // If dev uses base and base uses dev, the message ends in "dev -> base -> dev".
      return Fail(errors::Error(fmt::format("the source profiles form a cycle: {}{}", path, name)));
    }
    chain_.push_back(name);

    // botocore's order for the active profile: its role, web identity (the environment's
    // variables over the profile's keys), IAM Identity Center, then keys and processes.
    if (auto roleArn = p.Get("role_arn");
        roleArn && (asSource || !p.Get("web_identity_token_file"))) {
      // An active profile that has a token file as well as role_arn goes on to WebIdentity
      // instead; a source profile has its token file handled in Role.
      return Role(p, *roleArn);
    }
    // The web identity variables of the environment describe the active profile only, so a source
    // profile never sees them.
    if (!asSource) {
      auto web = WebIdentity(p);
      // Returns an error as well as a provider that was found; only a null pointer lets the search
      // go on.
      if (!web || *web) return web;
    }
    if (p.Get("sso_session") || p.Get("sso_start_url")) return Sso(p);
    // The empty section limits this search to the credentials file. Keys in the config file are
    // tried last, after credential_process, so a command outranks them.
    auto keys = StaticKeys(p, p.credentials, {});
    if (!keys || *keys) return keys;
    if (auto command = p.Get("credential_process")) {
      return ProviderPtr(std::make_shared<ProcessProvider>(*command, p.name));
    }
    return StaticKeys(p, {}, p.config);
  }

 private:
  // Keys from the credentials file's section, then the config file's.
  Result<ProviderPtr> StaticKeys(const Profile& p, const Section& first, const Section& second) {
    // The first section that has either key decides. Half a pair is an error even if the second
    // section is complete, so an id and a secret from different files are never combined.
    for (const Section* s : {&first, &second}) {
      auto id = s->Get("aws_access_key_id");
      auto secret = s->Get("aws_secret_access_key");
      if (!id && !secret) continue;
      if (!id || !secret) {
        return Fail(errors::Error(fmt::format(
            "profile \"{}\" has only one of aws_access_key_id and aws_secret_access_key", p.name)));
      }
      Credentials c;
      c.accessKeyId = *id;
      c.secretAccessKey = *secret;
      // botocore reads the older aws_security_token first.
      c.sessionToken =
          s->Get("aws_security_token").value_or(s->Get("aws_session_token").value_or(""));
      c.source = fmt::format("profile \"{}\"", p.name);
      return ProviderPtr(std::make_shared<StaticProvider>(std::move(c)));
    }
    // No keys in either section: the caller may try another kind of source.
    return ProviderPtr();
  }

  // Builds the provider that assumes the role, after finding the one credential source that signs
  // the call. Settings are checked here, so a faulty profile fails before any request for the role
  // is made.
  Result<ProviderPtr> Role(const Profile& p, const std::string& roleArn) {
    if (p.Get("mfa_serial")) {
      return Fail(errors::Error(fmt::format(
          "profile \"{}\" needs an MFA code (mfa_serial), which this tool cannot ask for",
          p.name)));
    }
    const std::string session =
        p.Get("role_session_name").value_or(DefaultRoleSessionName(in_.clock));
    ProviderPtr source;
    if (p.Get("source_profile") && p.Get("credential_source")) {
      return Fail(errors::Error(fmt::format(
          "profile \"{}\" has both source_profile and credential_source; keep one", p.name)));
    }
    if (auto sourceProfile = p.Get("source_profile")) {
      // The recursion: the source may itself be a role with its own source, and chain_ stops it
      // from going round.
      auto s = Resolve(*sourceProfile, true);
      if (!s) return s;
      if (!*s) {
        return Fail(errors::Error(
            fmt::format("the source_profile \"{}\" of profile \"{}\" has no credentials",
                        *sourceProfile, p.name)));
      }
      source = *s;
    } else if (auto credentialSource = p.Get("credential_source")) {
      auto s = FromCredentialSource(*credentialSource, p.name);
      if (!s) return s;
      // Needs no null check, unlike source_profile above: FromCredentialSource returns either a
      // provider or an error.
      source = *s;
    } else if (auto tokenFile = p.Get("web_identity_token_file")) {
      // Only a source profile gets here, since Resolve sends an active one with a token file to
      // WebIdentity. The token itself proves the identity, so no source credentials are needed.
      return ProviderPtr(
          std::make_shared<WebIdentityProvider>(*tokenFile, roleArn, session, in_.issuer));
    } else {
      return Fail(errors::Error(
          fmt::format("profile \"{}\" has role_arn but no source_profile, credential_source or "
                      "web_identity_token_file",
                      p.name)));
    }
    AssumeRoleParams params{roleArn, session, p.Get("external_id").value_or(""), std::nullopt};
    if (auto duration = p.Get("duration_seconds")) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(duration->data(), duration->data() + duration->size(), v);
      // The whole value must be a positive number: "3600" passes, while "1h" stops at the h and
      // fails, as do "0", an empty value and one too large for 64 bits.
      if (ec != std::errc() || end != duration->data() + duration->size() || v <= 0) {
        return Fail(errors::Error(fmt::format(
            "profile \"{}\" has an invalid duration_seconds \"{}\"", p.name, *duration)));
      }
      params.durationSeconds = v;
    }
    return ProviderPtr(std::make_shared<AssumeRoleProvider>(std::move(source), in_.issuer,
                                                            std::move(params), p.name));
  }

  // Web identity: AWS_WEB_IDENTITY_TOKEN_FILE, AWS_ROLE_ARN and AWS_ROLE_SESSION_NAME, each
  // over the profile's own key; nullptr when neither names a token file.
  Result<ProviderPtr> WebIdentity(const Profile& p) {
    // A variable that is set but empty counts as unset. Each setting is chosen on its own, so the
    // token file may come from the environment and the role from the profile.
    auto setting = [&](const char* var, const char* key) {
      std::string v = in_.env.Value(var);
      return v.empty() ? p.Get(key).value_or("") : v;
    };
    const std::string tokenFile = setting("AWS_WEB_IDENTITY_TOKEN_FILE", "web_identity_token_file");
    if (tokenFile.empty()) return ProviderPtr();
    const std::string roleArn = setting("AWS_ROLE_ARN", "role_arn");
    // A token file without a role is an error, not a reason to try the next kind of source.
    if (roleArn.empty()) {
      return Fail(errors::Error(
          fmt::format("a web identity token file is configured but no role: set AWS_ROLE_ARN or "
                      "role_arn of profile \"{}\"",
                      p.name)));
    }
    std::string session = setting("AWS_ROLE_SESSION_NAME", "role_session_name");
    if (session.empty()) session = DefaultRoleSessionName(in_.clock);
    return ProviderPtr(
        std::make_shared<WebIdentityProvider>(tokenFile, roleArn, session, in_.issuer));
  }

  Result<ProviderPtr> FromCredentialSource(const std::string& source, const std::string& profile) {
    // The names are matched exactly, including upper and lower case.
    if (source == "Environment") {
      auto creds = FromEnvironment(in_.env);
      if (!creds) return Fail(creds.error());
      if (!*creds) {
        return Fail(errors::Error(fmt::format(
            "profile \"{}\" takes its credential_source from the environment, which has none",
            profile)));
      }
      // The variables are read once, now; the provider holds these fixed keys.
      return ProviderPtr(std::make_shared<StaticProvider>(std::move(**creds)));
    }
    if (source == "EcsContainer") {
      auto settings = ContainerFromEnvironment(in_.env);
      if (!settings) return Fail(settings.error());
      if (!*settings) {
        return Fail(errors::Error(
            fmt::format("profile \"{}\" takes its credential_source from the container, but "
                        "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI are unset",
                        profile)));
      }
      return ProviderPtr(
          std::make_shared<ContainerProvider>(std::move(**settings), in_.transport, in_.clock));
    }
    if (source == "Ec2InstanceMetadata") {
      // The metadata settings come from the active profile, even when a source profile asked for
      // this source.
      return ProviderPtr(std::make_shared<ImdsProvider>(
          ImdsFromConfig(in_.env, in_.config.Active()), in_.transport, in_.clock));
    }
    return Fail(errors::Error(fmt::format(
        "profile \"{}\" has an unsupported credential_source \"{}\"", profile, source)));
  }

  Result<ProviderPtr> Sso(const Profile& p) {
    SsoSettings s;
    s.profile = p.name;
    s.accountId = p.Get("sso_account_id").value_or("");
    s.roleName = p.Get("sso_role_name").value_or("");
    // sso_session wins over the profile's own sso_start_url and sso_region. The account and role
    // come from the profile in both forms.
    if (auto sessionName = p.Get("sso_session")) {
      const Section* session = in_.config.SsoSession(*sessionName);
      if (session == nullptr) {
        return Fail(errors::Error(
            fmt::format("profile \"{}\" names the sso-session \"{}\", which does not exist", p.name,
                        *sessionName)));
      }
      // The key for the cached token differs by form: the session's name here, the start URL in
      // the older form below.
      s.cacheKey = *sessionName;
      s.session = true;
      s.startUrl = session->Get("sso_start_url").value_or("");
      s.ssoRegion = session->Get("sso_region").value_or("");
    } else {
      s.cacheKey = p.Get("sso_start_url").value_or("");
      s.ssoRegion = p.Get("sso_region").value_or("");
    }
    if (s.accountId.empty() || s.roleName.empty() || s.ssoRegion.empty()) {
      return Fail(
          errors::Error(fmt::format("profile \"{}\" needs sso_account_id, sso_role_name and "
                                    "sso_region for IAM Identity Center",
                                    p.name)));
    }
    s.cacheDir = in_.config.Home() + "/.aws/sso/cache";
    return ProviderPtr(std::make_shared<SsoProvider>(std::move(s), in_.issuer, in_.clock));
  }

  // A reference, so the inputs must outlive the resolver.
  const ChainInputs& in_;
  // The profiles visited so far, in order, starting with the active one. Nothing is removed, as
  // each profile leads to at most one source.
  std::vector<std::string> chain_;
};

}  // namespace

// A new Resolver for each call starts with an empty chain. The result may be a null pointer, which
// callers must check before use.
Result<std::shared_ptr<Provider>> ProfileProvider(const ChainInputs& in, const std::string& name) {
  return Resolver(in).Resolve(name, false);
}

}  // namespace credentials
