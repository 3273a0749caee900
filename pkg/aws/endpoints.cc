/*
 * Works out the URL and signing region for a service. EndpointSettingsFor gathers the choices from
 * variables, the profile and its services section, and ResolveEndpoint turns them and a region
 * into an endpoint. A configured URL is taken as it stands; otherwise the host is built from the
 * service's prefix, the region and the suffix of the partition the region belongs to. The settings
 * are checked as they are gathered, while the region, and conflicts between a URL and the FIPS or
 * dual-stack flags, are checked on resolving.
 */
#include "pkg/aws/endpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "pkg/aws/credentials/chain.h"
#include "pkg/aws/url.h"

namespace aws {
namespace {

// The pattern is a C string, unlike its neighbours, because std::regex has no constructor from a
// string_view.
struct Partition {
  std::string_view name;
  const char* regionPattern;
  std::string_view dnsSuffix;
  std::string_view dualStackSuffix;
};

// Checked in order; a region that matches none belongs to "aws", as in the SDKs.
constexpr Partition kPartitions[] = {
    {"aws-cn", "^cn-\\w+-\\d+$", "amazonaws.com.cn", "api.amazonwebservices.com.cn"},
    {"aws-us-gov", "^us-gov-\\w+-\\d+$", "amazonaws.com", "api.aws"},
    {"aws-iso", "^us-iso-\\w+-\\d+$", "c2s.ic.gov", "api.aws.ic.gov"},
    {"aws-iso-b", "^us-isob-\\w+-\\d+$", "sc2s.sgov.gov", "api.aws.scloud"},
    {"aws-iso-e", "^eu-isoe-\\w+-\\d+$", "cloud.adc-e.uk", "api.cloud-aws.adc-e.uk"},
    {"aws-iso-f", "^us-isof-\\w+-\\d+$", "csp.hci.ic.gov", "api.aws.hci.ic.gov"},
    {"aws-eusc", "^eusc-(de)-\\w+-\\d+$", "amazonaws.eu", "api.amazonwebservices.eu"},
};
// The fallback stands outside the table, so its empty pattern is never compiled or matched.
constexpr Partition kAws{"aws", "", "amazonaws.com", "api.aws"};

// The regions whose STS calls went to sts.amazonaws.com before regional endpoints (botocore).
constexpr std::string_view kLegacyGlobalStsRegions[] = {
    "ap-northeast-1", "ap-south-1",   "ap-southeast-1", "ap-southeast-2",
    "aws-global",     "ca-central-1", "eu-central-1",   "eu-north-1",
    "eu-west-1",      "eu-west-2",    "eu-west-3",      "sa-east-1",
    "us-east-1",      "us-east-2",    "us-west-1",      "us-west-2"};

// Returns the first partition whose pattern matches the whole region: "us-gov-west-1" gives
// "aws-us-gov", while "eu-west-1" matches none and gives "aws". The reference is to static data
// and stays valid.
const Partition& PartitionOf(const std::string& region) {
  // Compiled once: every client of a session resolves its endpoint through here.
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> out;
    for (const auto& p : kPartitions) out.emplace_back(p.regionPattern);
    return out;
  }();
  // patterns[i] was compiled from kPartitions[i], so one index serves both.
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (std::regex_match(region, patterns[i])) return kPartitions[i];
  }
  return kAws;
}

}  // namespace

// The region becomes one label of a host name, hence the 63-character limit and the refusal of
// dots, slashes and outer hyphens. The empty test must come first, as front() on an empty view is
// undefined.
bool IsValidRegion(std::string_view region) {
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') {
    return false;
  }
  return std::all_of(region.begin(), region.end(), [](char c) {
    // The cast matters: isalnum is undefined for a negative char.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// The order of the cases decides the result: region checks, then a configured URL, then the global
// STS host, then the regional host name.
Result<Endpoint> ResolveEndpoint(const ServiceInfo& service, const std::string& region,
                                 const EndpointSettings& settings) {
  if (region.empty()) {
    return Fail(errors::Error(
        "no AWS region is configured: set AWS_REGION or the region of the AWS profile"));
  }
  if (!IsValidRegion(region)) {
    return Fail(errors::Error(fmt::format("invalid AWS region \"{}\"", region)));
  }
  if (settings.configuredUrl) {
    if (settings.fips) {
      return Fail(
          errors::Error("Invalid Configuration: FIPS and custom endpoint are not supported"));
    }
    if (settings.dualStack) {
      return Fail(
          errors::Error("Invalid Configuration: Dualstack and custom endpoint are not supported"));
    }
    // "aws-global" is no region that a signature can name, so requests to a configured URL are
    // signed for us-east-1 instead.
    return Endpoint{*settings.configuredUrl, region == "aws-global" ? "us-east-1" : region};
  }
  // With the legacy setting, eu-west-1 is in the list and goes to the global host, but eu-south-1
  // is not and keeps sts.eu-south-1.amazonaws.com. Either flag turns the legacy route off, since
  // the global host is neither variant.
  const bool legacyGlobal =
      settings.stsLegacyGlobal && !settings.fips && !settings.dualStack &&
      std::ranges::find(kLegacyGlobalStsRegions, region) != std::end(kLegacyGlobalStsRegions);
  if (service.id == kStsService.id && (region == "aws-global" || legacyGlobal)) {
    return Endpoint{"https://sts.amazonaws.com", "us-east-1"};
  }
  // KMS in eu-west-1 gives kms.eu-west-1.amazonaws.com; with both flags set it gives
  // kms-fips.eu-west-1.api.aws.
  const Partition& partition = PartitionOf(region);
  std::string prefix(service.endpointPrefix);
  if (settings.fips) prefix += "-fips";
  std::string_view suffix = settings.dualStack ? partition.dualStackSuffix : partition.dnsSuffix;
  // Secrets Manager's standard hosts already serve IPv6 in these partitions.
  if (service.id == kSecretsManagerService.id &&
      (partition.name == "aws" || partition.name == "aws-us-gov")) {
    // Only the suffix is put back; a "-fips" prefix stays, as in
    // secretsmanager-fips.us-east-1.amazonaws.com.
    suffix = partition.dnsSuffix;
  }
  // STS in GovCloud is FIPS at its standard host.
  if (service.id == kStsService.id && partition.name == "aws-us-gov" && settings.fips &&
      !settings.dualStack) {
    // Drops the "-fips" added above, giving sts.us-gov-west-1.amazonaws.com.
    prefix = service.endpointPrefix;
  }
  return Endpoint{fmt::format("https://{}.{}.{}", prefix, region, suffix), region};
}

// Fills the flags first and the URL last, so that the early return for ignored URLs still carries
// the flags.
Result<EndpointSettings> EndpointSettingsFor(const ServiceInfo& service,
                                             const env::Environment& env,
                                             const credentials::Profile& profile,
                                             const credentials::SharedConfig& config) {
  // A variable wins over the profile only when it is non-empty; one set to an empty string falls
  // through to the profile's key.
  auto setting = [&](const std::string& var, const char* key) -> std::optional<std::string> {
    if (auto v = env.Get(var); v && !v->empty()) return v;
    return profile.Get(key);
  };
  EndpointSettings s;
  s.fips = credentials::IsTrue(setting("AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint"));
  s.dualStack =
      credentials::IsTrue(setting("AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint"));

  if (service.id == kStsService.id) {
    const auto sts = setting("AWS_STS_REGIONAL_ENDPOINTS", "sts_regional_endpoints");
    // The words are compared exactly, so "Legacy" is refused rather than read as the default.
    if (sts && *sts != "regional" && *sts != "legacy") {
      return Fail(errors::Error(fmt::format(
          "STS regional endpoints option \"{}\" is invalid: want \"legacy\" or \"regional\"",
          *sts)));
    }
    // An unset option compares unequal to the word, which leaves the regional default.
    s.stsLegacyGlobal = sts == "legacy";
  }

  // The services section is looked up before the ignore switch is read, so a profile naming a
  // missing section fails even when configured URLs are ignored.
  std::optional<std::string> fromServices;
  if (auto servicesName = profile.Get("services")) {
    const credentials::Section* section = config.Services(*servicesName);
    if (section == nullptr) {
      return Fail(
          errors::Error(fmt::format("the AWS profile \"{}\" names the services section \"{}\", "
                                    "which does not exist",
                                    profile.name, *servicesName)));
    }
    // A section that lacks this service, or gives it an empty URL, is no error; the search goes on
    // to the profile's own endpoint_url.
    if (auto it = section->nested.find(std::string(service.configKey));
        it != section->nested.end()) {
      if (auto url = it->second.find("endpoint_url");
          url != it->second.end() && !url->second.empty()) {
        fromServices = url->second;
      }
    }
  }
  if (credentials::IsTrue(
          setting("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "ignore_configured_endpoint_urls"))) {
    return s;
  }
  // Runs from the most specific source to the most general, variables before files, and the first
  // non-empty one wins. If that one does not parse, the call fails instead of trying the next, so
  // a typing error cannot quietly send requests elsewhere.
  for (const auto& candidate :
       {env.Get(fmt::format("AWS_ENDPOINT_URL_{}", service.envName)), env.Get("AWS_ENDPOINT_URL"),
        fromServices, profile.Get("endpoint_url")}) {
    if (!candidate || candidate->empty()) continue;
    // Parsing serves only as a check; the text is stored as it was written.
    if (auto url = ParseUrl(*candidate); !url) {
      return Fail(errors::Wrap(url.error(), fmt::format("bad endpoint URL for {}", service.id)));
    }
    s.configuredUrl = *candidate;
    break;
  }
  return s;
}

}  // namespace aws
