/*
 * Opens an AWS session: settles the region, retry settings, endpoints and CA file from the
 * environment and the active profile, then builds the transport, the issuer and the credential
 * chain in that order. All of it lives in one heap-allocated Core. The session makes clients on
 * demand and hands them pointers that share ownership of that Core, so a client may outlive its
 * session. Inside the Core, the parts refer to each other without owning, which avoids a reference
 * cycle.
 */
#include "pkg/aws/session.h"

#include <fmt/format.h>

#include <charconv>

#include "pkg/aws/credentials/chain.h"
#include "pkg/aws/issuer.h"
#include "pkg/aws/protocol.h"

namespace aws {
namespace {

// Everything a session's clients share. Clients keep it alive through aliasing pointers.
struct Core {
  // Members are destroyed in reverse order, so the chain goes first, then the issuer, then the
  // transport they both use. Keep the three in this order, after the settings they refer to.
  env::Environment env;
  credentials::SharedConfig config;
  // Borrowed from the caller of OpenSession; it has to outlive the session and its clients.
  timeutil::Clock* clock = nullptr;
  std::string region;
  int maxAttempts = 3;
  RetryMode retryMode = RetryMode::kStandard;
  std::atomic<int64_t> clockOffset{0};  // one correction for every client of the run
  EndpointSettings sts, kms, secretsManager, sso, ssoOidc;
  std::unique_ptr<http::Transport> transport;
  std::unique_ptr<credentials::Issuer> issuer;
  std::unique_ptr<credentials::ChainProvider> chain;
};

class RealSession final : public Session {
 public:
  explicit RealSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::unique_ptr<aws::Sts> Sts() override { return NewStsClient(Options(core_->sts, "")); }
  std::unique_ptr<aws::Kms> Kms() override { return NewKmsClient(Options(core_->kms, "")); }
  std::unique_ptr<aws::SecretsManager> SecretsManager(const std::string& region = "") override {
    return NewSecretsManagerClient(Options(core_->secretsManager, region));
  }
  const std::string& Region() const override { return core_->region; }

 private:
  // Gathers what a client needs from the Core. An empty region means the session's own; the
  // endpoint settings are those of the session in either case.
  ClientOptions Options(const EndpointSettings& endpoint, const std::string& region) const {
    ClientOptions o;
    o.region = region.empty() ? core_->region : region;
    o.endpoint = endpoint;
    // The pointer leads to the transport but counts as a reference to the Core, so the transport
    // can't go away while a client holds it. The credentials and the clock offset below work the
    // same way.
    o.transport = std::shared_ptr<http::Transport>(core_, core_->transport.get());
    o.clock = core_->clock;
    o.credentials = std::shared_ptr<credentials::Provider>(core_, core_->chain.get());
    o.maxAttempts = core_->maxAttempts;
    o.retryMode = core_->retryMode;
    o.clockOffset = std::shared_ptr<std::atomic<int64_t>>(core_, &core_->clockOffset);
    return o;
  }

  std::shared_ptr<Core> core_;
};

Result<RetryMode> RetryModeOf(const env::Environment& env, const credentials::Profile& profile) {
  std::optional<std::string> text = env.Get("AWS_RETRY_MODE");
  // A variable that is set but empty counts as unset, and the profile's value, if any, takes its
  // place. An empty value in the profile is not forgiven: it ends in the "invalid" error. The
  // comparison is case-sensitive.
  if (!text || text->empty()) text = profile.Get("retry_mode");
  if (!text || *text == "standard") return RetryMode::kStandard;
  if (*text == "legacy") return RetryMode::kLegacy;
  if (*text == "adaptive") {
    return Fail(errors::Error(
        "AWS retry mode \"adaptive\" is not supported: use \"standard\" or \"legacy\""));
  }
  return Fail(errors::Error(
      fmt::format("invalid AWS retry_mode \"{}\": want \"standard\" or \"legacy\"", *text)));
}

Result<int> MaxAttempts(const env::Environment& env, const credentials::Profile& profile,
                        RetryMode mode) {
  std::optional<std::string> text = env.Get("AWS_MAX_ATTEMPTS");
  if (!text || text->empty()) text = profile.Get("max_attempts");
  // The default depends on the retry mode, so the mode has to be settled first.
  if (!text) return mode == RetryMode::kLegacy ? 5 : 3;
  int n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // Three checks: ec catches text that isn't a number or doesn't fit an int, end catches trailing
  // characters as in "5x", and n < 1 catches "0" and "-1". from_chars takes no leading space or
  // plus sign, so " 3" and "+3" fail as well.
  if (ec != std::errc() || end != text->data() + text->size() || n < 1) {
    return Fail(errors::Error(
        fmt::format("invalid AWS max_attempts \"{}\": want a whole number of at least 1", *text)));
  }
  return n;
}

}  // namespace

Result<std::unique_ptr<Session>> OpenSession(const env::Environment& env, timeutil::Clock& clock,
                                             TransportFactory transportFactory,
                                             std::optional<std::string> explicitRegion) {
  auto fail = [](const errors::Error& e) {
    return Fail(errors::Wrap(e, "cannot open the AWS session"));
  };
  auto core = std::make_shared<Core>();
  core->env = env;
  core->clock = &clock;
  auto config = credentials::SharedConfig::Load(env);
  if (!config) return fail(config.error());
  core->config = std::move(*config);
  // Refers into core->config, so it is taken after the move above, and the config must not be
  // replaced while it is in use.
  const credentials::Profile& profile = core->config.Active();

  // The first candidate that isn't empty wins: the explicit region, then the two variables, then
  // the profile. If all are empty the region stays empty, and opening goes on.
  for (const std::string& candidate :
       {explicitRegion.value_or(""), env.Value("AWS_REGION"), env.Value("AWS_DEFAULT_REGION"),
        profile.Get("region").value_or("")}) {
    if (!candidate.empty()) {
      core->region = candidate;
      break;
    }
  }
  auto mode = RetryModeOf(env, profile);
  if (!mode) return fail(mode.error());
  core->retryMode = *mode;
  auto attempts = MaxAttempts(env, profile, *mode);
  if (!attempts) return fail(attempts.error());
  core->maxAttempts = *attempts;

  // Pairs each service with the Core field that its settings go to. Bad settings for any one of
  // them stop the opening, even if that service would not be used.
  const std::pair<const ServiceInfo*, EndpointSettings*> services[] = {
      {&kStsService, &core->sts},
      {&kKmsService, &core->kms},
      {&kSecretsManagerService, &core->secretsManager},
      {&kSsoService, &core->sso},
      {&kSsoOidcService, &core->ssoOidc}};
  for (const auto& [service, settings] : services) {
    auto s = EndpointSettingsFor(*service, env, profile, core->config);
    if (!s) return fail(s.error());
    *settings = std::move(*s);
  }
  // The portal and SSO-OIDC have no FIPS or dual-stack hosts of their own here.
  core->sso.fips = core->sso.dualStack = false;
  // This must follow the loop, which assigns the whole struct, and come before the settings are
  // copied into the client options below.
  core->ssoOidc.fips = core->ssoOidc.dualStack = false;

  std::string caFile = env.Value("AWS_CA_BUNDLE");
  if (caFile.empty()) caFile = profile.Get("ca_bundle").value_or("");
  auto transport = transportFactory(credentials::ExpandHome(caFile, core->config.Home()));
  if (!transport) return fail(transport.error());
  core->transport = std::move(*transport);

  // The issuer and the chain use the core without owning it; the core owns them.
  const std::shared_ptr<http::Transport> shared(core->transport.get(), [](http::Transport*) {});
  // No credentials are set here: the chain that provides them is built later and itself needs the
  // issuer.
  ClientOptions sts;
  sts.region = core->region;
  sts.endpoint = core->sts;
  sts.transport = shared;
  sts.clock = &clock;
  sts.maxAttempts = core->maxAttempts;
  sts.retryMode = core->retryMode;
  sts.clockOffset =
      std::shared_ptr<std::atomic<int64_t>>(&core->clockOffset, [](std::atomic<int64_t>*) {});
  // Both copies are taken while sts is still whole, as it is moved from below. They differ from it
  // only in the endpoint.
  ClientOptions sso = sts;
  sso.endpoint = core->sso;
  ClientOptions oidc = sts;
  oidc.endpoint = core->ssoOidc;
  core->issuer = NewIssuer(std::move(sts), std::move(sso), std::move(oidc));
  // The inputs name the Core's own env and config, not the function's arguments, so they last as
  // long as the chain does.
  core->chain = std::make_unique<credentials::ChainProvider>(
      credentials::ChainInputs{core->env, core->config, *core->transport, clock, *core->issuer});
  return std::unique_ptr<Session>(std::make_unique<RealSession>(std::move(core)));
}

}  // namespace aws
