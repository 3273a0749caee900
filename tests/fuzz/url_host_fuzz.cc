// URLs and host names: endpoint URLs as configured, regions in AWS host names, Snowflake account
// identifiers, hosts and protocols. Byte 0 picks the reader; the rest is split at NULs.
#include "pkg/aws/endpoints.h"
#include "pkg/aws/url.h"
#include "pkg/sfclient/config.h"
#include "pkg/sfclient/host.h"
#include "tests/fuzz/fuzz_parts.h"

namespace {

void Url(std::string_view text) {
  const auto url = aws::ParseUrl(text);
  if (url) {
    // What a URL is written as parses to the same parts.
    const auto again = aws::ParseUrl(url->String());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host &&
               again->port == url->port && again->path == url->path && again->query == url->query);
    (void)url->HostHeader();
  }
  for (const char c : aws::UriEncode(text)) {
    FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("-_.~%").find(c) != std::string_view::npos);
  }
}

void AwsEndpoint(std::string_view region, std::string_view configured) {
  for (const aws::ServiceInfo* service :
       {&aws::kStsService, &aws::kKmsService, &aws::kSecretsManagerService, &aws::kSsoService}) {
    aws::EndpointSettings settings;
    const auto endpoint = aws::ResolveEndpoint(*service, std::string(region), settings);
    // A region that passes becomes part of a URL that parses.
    if (endpoint) FUZZ_CHECK(aws::ParseUrl(endpoint->url).has_value());
    settings.configuredUrl = std::string(configured);
    settings.stsLegacyGlobal = true;
    (void)aws::ResolveEndpoint(*service, std::string(region), settings);
  }
}

void SnowflakeHost(const std::vector<std::string_view>& parts) {
  const auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
  (void)sfclient::FormHost(part(0), part(1), sfclient::ServiceDomain());
  (void)sfclient::LoginAccountName(part(0));
  (void)sfclient::IsLoopbackHost(part(2));

  sfclient::Config config;
  config.Account = std::string(part(0));
  config.Region = std::string(part(1));
  config.Host = std::string(part(2));
  config.Protocol = std::string(part(3));
  config.User = "jdoe";
  config.Password = "pw";
  config.Port = part(4).size();
  if (const auto endpoint = sfclient::ResolveEndpoint(config)) (void)endpoint->BaseUrl();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Url(rest);
      break;
    case 1: {
      const auto parts = fuzz::SplitParts(rest, 2);
      AwsEndpoint(parts.front(), parts.back());
      break;
    }
    default:
      SnowflakeHost(fuzz::SplitParts(rest, 5));
      break;
  }
  return 0;
}
