// The shared AWS config and credentials files and the environment as a session reads them:
// profiles, source-profile chains, sso-sessions, [services] endpoint URLs, metadata settings.
// The parts, split at NULs: the config file, the credentials file, the active profile's name,
// and environment variables as NAME=VALUE lines. No credential source is asked for credentials:
// that would run a credential_process named by the input.
#include <chrono>

#include "pkg/aws/credentials/chain.h"
#include "pkg/aws/credentials/providers.h"
#include "pkg/aws/credentials/shared_config.h"
#include "pkg/aws/endpoints.h"
#include "pkg/aws/issuer.h"
#include "pkg/http/fake_transport.h"
#include "pkg/timeutil/fake_clock.h"
#include "tests/fuzz/fuzz_parts.h"

namespace {

env::Environment ParseEnvironment(std::string_view lines) {
  env::Environment env;
  while (!lines.empty()) {
    const size_t end = std::min(lines.find('\n'), lines.size());
    const std::string_view line = lines.substr(0, end);
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      env.Set(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    lines.remove_prefix(std::min(end + 1, lines.size()));
  }
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 4);
  const auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };

  auto config = credentials::SharedConfig::FromTexts(part(0), part(1), std::string(part(2)));
  const env::Environment env = ParseEnvironment(part(3));
  (void)credentials::FromEnvironment(env);
  (void)credentials::ContainerFromEnvironment(env);
  if (!config) return 0;

  const credentials::Profile& active = config->Active();
  for (const aws::ServiceInfo* service :
       {&aws::kStsService, &aws::kKmsService, &aws::kSecretsManagerService, &aws::kSsoService,
        &aws::kSsoOidcService}) {
    auto settings = aws::EndpointSettingsFor(*service, env, active, *config);
    if (settings) (void)aws::ResolveEndpoint(*service, "us-east-1", *settings);
  }
  (void)credentials::ImdsFromConfig(env, active);

  http::FakeTransport transport;
  timeutil::FakeClock clock{std::chrono::sys_days{std::chrono::January / 2 / 2024}};
  auto issuer = aws::NewIssuer({}, {}, {});
  const credentials::ChainInputs inputs{env, *config, transport, clock, *issuer};
  (void)credentials::ProfileProvider(inputs, config->ActiveProfileName());
  return 0;
}
