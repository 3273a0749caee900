/*
 * Picks where AWS credentials come from and turns text settings into typed ones. The first
 * Retrieve runs Choose, which goes through environment, profile, container and instance metadata
 * and stops at the first source that is configured or reports an error; after a successful choice,
 * calls go straight to the stored provider. Sources other than plain environment keys sit behind a
 * CachingProvider on the chain's clock. Instance metadata is the one source tried out during the
 * choice, since no setting tells whether it can be reached.
 */
#include "pkg/aws/credentials/chain.h"

#include <fmt/format.h>

#include <charconv>

namespace credentials {
namespace {

// Accepts text only when the number spans all of it: "3" gives 3, while "3s", " 3", "+3" and
// values beyond int64 give nothing, so the caller keeps its default.
std::optional<int64_t> ToInt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace

std::string DefaultRoleSessionName(const timeutil::Clock& clock) {
  return fmt::format(
      "opstools-session-{}",
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
}

bool IsTrue(const std::optional<std::string>& value) {
  if (!value || value->size() != 4) return false;
  std::string lower = *value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true";
}

ImdsSettings ImdsFromConfig(const env::Environment& env, const Profile& profile) {
  auto setting = [&](const char* var, const char* key) -> std::optional<std::string> {
    // An empty variable counts as unset and lets the profile's key through.
    if (auto v = env.Get(var); v && !v->empty()) return v;
    return profile.Get(key);
  };
  ImdsSettings s;
  if (auto endpoint =
          setting("AWS_EC2_METADATA_SERVICE_ENDPOINT", "ec2_metadata_service_endpoint")) {
    // An explicit endpoint wins over the mode, even an endpoint from the profile over a mode from
    // the environment.
    s.endpoint = *endpoint;
  } else if (auto mode = setting("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
                                 "ec2_metadata_service_endpoint_mode");
             mode && (*mode == "IPv6" || *mode == "ipv6")) {
    s.endpoint = "http://[fd00:ec2::254]";
  }
  while (s.endpoint.ends_with('/')) s.endpoint.pop_back();
  if (auto t = ToInt(setting("AWS_METADATA_SERVICE_TIMEOUT", "metadata_service_timeout"));
      t && *t > 0) {
    s.timeout = std::chrono::seconds(std::min<int64_t>(*t, 86400));  // no overflow in milliseconds
  }
  if (auto n = ToInt(setting("AWS_METADATA_SERVICE_NUM_ATTEMPTS", "metadata_service_num_attempts"));
      n && *n > 0) {
    s.attempts = static_cast<int>(std::min<int64_t>(*n, 10));
  }
  s.v1Disabled = IsTrue(setting("AWS_EC2_METADATA_V1_DISABLED", "ec2_metadata_v1_disabled"));
  return s;
}

Result<Credentials> ChainProvider::Retrieve(const context::Context& ctx) {
  // Stays null after a failed choice, so the next call searches again. Once set, a source that
  // later fails is not replaced by another.
  if (!chosen_) {
    auto chosen = Choose(ctx);
    if (!chosen) return Fail(chosen.error());
    chosen_ = *chosen;
  }
  return chosen_->Retrieve(ctx);
}

Result<std::shared_ptr<Provider>> ChainProvider::Choose(const context::Context& ctx) {
  auto cached = [&](std::shared_ptr<Provider> p) -> std::shared_ptr<Provider> {
    return std::make_shared<CachingProvider>(std::move(p), in_.clock);
  };

  auto fromEnv = FromEnvironment(in_.env);
  if (!fromEnv) return Fail(fromEnv.error());
  if (*fromEnv)
    return std::shared_ptr<Provider>(std::make_shared<StaticProvider>(std::move(**fromEnv)));

  const std::string& profile = in_.config.ActiveProfileName();
  auto fromProfile = ProfileProvider(in_, profile);
  if (!fromProfile) return Fail(fromProfile.error());
  if (*fromProfile) return cached(*fromProfile);

  auto container = ContainerFromEnvironment(in_.env);
  if (!container) return Fail(container.error());
  if (*container) {
    return cached(
        std::make_shared<ContainerProvider>(std::move(**container), in_.transport, in_.clock));
  }

  const std::string tried = fmt::format(
      "no AWS credentials found; tried environment variables (AWS_ACCESS_KEY_ID), profile "
      "\"{}\" of {} and {} with web identity (AWS_WEB_IDENTITY_TOKEN_FILE), container "
      "credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, AWS_CONTAINER_CREDENTIALS_FULL_URI)",
      profile, in_.config.ConfigPath().empty() ? "the config file" : in_.config.ConfigPath(),
      in_.config.CredentialsPath().empty() ? "the credentials file" : in_.config.CredentialsPath());
  // Read from the environment alone; the profile is not consulted.
  if (IsTrue(in_.env.Get("AWS_EC2_METADATA_DISABLED"))) {
    return Fail(
        errors::Error(tried + "; EC2 instance metadata is disabled (AWS_EC2_METADATA_DISABLED)"));
  }
  auto imds = cached(std::make_shared<ImdsProvider>(ImdsFromConfig(in_.env, in_.config.Active()),
                                                    in_.transport, in_.clock));
  // The trial goes through the cache, so Retrieve's own call right after it reuses these
  // credentials unless they are already inside the refresh window.
  if (auto first = imds->Retrieve(ctx); !first) {
    return Fail(errors::Wrap(first.error(), tried + " and EC2 instance metadata"));
  }
  return imds;
}

}  // namespace credentials
