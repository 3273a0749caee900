#include "pkg/aws/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/errors/matchers.h"

namespace aws {
namespace {

using errors::IsOk;
using errors::PrintsAs;

TEST(EndpointsTest, DefaultHosts) {
  struct Row {
    const ServiceInfo& service;
    const char* region;
    bool fips, dualStack;
    const char* url;
  } rows[] = {
      {kKmsService, "us-east-1", false, false, "https://kms.us-east-1.amazonaws.com"},
      {kKmsService, "us-east-1", true, false, "https://kms-fips.us-east-1.amazonaws.com"},
      {kKmsService, "us-east-1", false, true, "https://kms.us-east-1.api.aws"},
      {kKmsService, "us-east-1", true, true, "https://kms-fips.us-east-1.api.aws"},
      {kKmsService, "cn-north-1", false, false, "https://kms.cn-north-1.amazonaws.com.cn"},
      {kKmsService, "us-gov-west-1", true, false, "https://kms-fips.us-gov-west-1.amazonaws.com"},
      {kKmsService, "us-iso-east-1", false, false, "https://kms.us-iso-east-1.c2s.ic.gov"},
      {kKmsService, "us-isob-east-1", false, false, "https://kms.us-isob-east-1.sc2s.sgov.gov"},
      {kKmsService, "eu-isoe-west-1", false, false, "https://kms.eu-isoe-west-1.cloud.adc-e.uk"},
      {kKmsService, "xx-fake-9", false, false, "https://kms.xx-fake-9.amazonaws.com"},
      {kStsService, "eu-west-1", false, false, "https://sts.eu-west-1.amazonaws.com"},
      {kStsService, "us-gov-west-1", true, false, "https://sts.us-gov-west-1.amazonaws.com"},
      {kStsService, "us-gov-west-1", true, true, "https://sts-fips.us-gov-west-1.api.aws"},
      {kStsService, "aws-global", false, false, "https://sts.amazonaws.com"},
      {kSecretsManagerService, "eu-west-1", false, false,
       "https://secretsmanager.eu-west-1.amazonaws.com"},
      {kSecretsManagerService, "us-east-1", true, true,
       "https://secretsmanager-fips.us-east-1.amazonaws.com"},
      {kSecretsManagerService, "us-east-1", false, true,
       "https://secretsmanager.us-east-1.amazonaws.com"},
      {kSecretsManagerService, "cn-north-1", true, true,
       "https://secretsmanager-fips.cn-north-1.api.amazonwebservices.com.cn"},
      {kSsoService, "eu-central-1", false, false, "https://portal.sso.eu-central-1.amazonaws.com"},
      // China's dual-stack hosts, as botocore's rule sets form them.
      {kKmsService, "cn-north-1", false, true,
       "https://kms.cn-north-1.api.amazonwebservices.com.cn"},
      {kStsService, "cn-northwest-1", false, true,
       "https://sts.cn-northwest-1.api.amazonwebservices.com.cn"},
      {kSecretsManagerService, "cn-north-1", false, true,
       "https://secretsmanager.cn-north-1.api.amazonwebservices.com.cn"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.service.id) + " " + row.region);
    auto endpoint =
        ResolveEndpoint(row.service, row.region, {std::nullopt, row.fips, row.dualStack});
    ASSERT_THAT(endpoint, IsOk());
    EXPECT_EQ(endpoint->url, row.url);
    EXPECT_EQ(endpoint->signingRegion,
              std::string(row.region) == "aws-global" ? "us-east-1" : row.region);
  }
}

TEST(EndpointsTest, Errors) {
  EXPECT_THAT(
      ResolveEndpoint(kKmsService, "", {}),
      PrintsAs("no AWS region is configured: set AWS_REGION or the region of the AWS profile"));
  // A region comes from outside (an ARN, a flag); it must not be able to move the host.
  EXPECT_THAT(ResolveEndpoint(kSecretsManagerService, "evil.example/x", {}),
              PrintsAs("invalid AWS region \"evil.example/x\""));
  EXPECT_THAT(ResolveEndpoint(kKmsService, "us-east-1", {"http://127.0.0.1:1", true, false}),
              PrintsAs("Invalid Configuration: FIPS and custom endpoint are not supported"));
  EXPECT_THAT(ResolveEndpoint(kKmsService, "us-east-1", {"http://127.0.0.1:1", false, true}),
              PrintsAs("Invalid Configuration: Dualstack and custom endpoint are not supported"));
}

TEST(EndpointsTest, ConfiguredUrlsInPrecedenceOrder) {
  auto config = credentials::SharedConfig::FromTexts(
      "[default]\nservices = local\nendpoint_url = http://profile:1\n"
      "[services local]\nkms =\n  endpoint_url = http://services-kms:2\n"
      "[profile plain]\nendpoint_url = http://plain:3\n"
      "[profile broken]\nservices = missing\n",
      "");
  ASSERT_THAT(config, IsOk());
  struct Row {
    const char* name;
    std::map<std::string, std::string> vars;
    const ServiceInfo& service;
    std::string profile;
    std::optional<std::string> want;
  } rows[] = {
      {"service variable first",
       {{"AWS_ENDPOINT_URL_SECRETS_MANAGER", "http://sm:9"}, {"AWS_ENDPOINT_URL", "http://all:8"}},
       kSecretsManagerService,
       "default",
       "http://sm:9"},
      {"then the global variable",
       {{"AWS_ENDPOINT_URL", "http://all:8"}},
       kKmsService,
       "default",
       "http://all:8"},
      {"then the services section", {}, kKmsService, "default", "http://services-kms:2"},
      {"then the profile's endpoint_url", {}, kStsService, "default", "http://profile:1"},
      {"profile without services", {}, kStsService, "plain", "http://plain:3"},
      {"all ignored",
       {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}, {"AWS_ENDPOINT_URL_KMS", "http://kms:9"}},
       kKmsService,
       "default",
       std::nullopt},
      {"nothing configured", {}, kKmsService, "nobody", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = EndpointSettingsFor(row.service, env::Environment(row.vars),
                                 config->Lookup(row.profile), *config);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->configuredUrl, row.want);
  }
  EXPECT_THAT(EndpointSettingsFor(kKmsService, {}, config->Lookup("broken"), *config),
              PrintsAs("the AWS profile \"broken\" names the services section \"missing\", which "
                       "does not exist"));
  EXPECT_THAT(EndpointSettingsFor(kKmsService,
                                  env::Environment(std::map<std::string, std::string>{
                                      {"AWS_ENDPOINT_URL", "127.0.0.1:4566"}}),
                                  config->Lookup("plain"), *config),
              PrintsAs("bad endpoint URL for KMS: invalid URL \"127.0.0.1:4566\": no scheme"));
  // A password in the URL stays out of the message.
  EXPECT_THAT(EndpointSettingsFor(kKmsService,
                                  env::Environment(std::map<std::string, std::string>{
                                      {"AWS_ENDPOINT_URL", "https://ops:hunter2@gw.example/x"}}),
                                  config->Lookup("plain"), *config),
              PrintsAs("bad endpoint URL for KMS: invalid URL \"https://<user>@gw.example/x\": it "
                       "has a user part"));
}

TEST(EndpointsTest, StsLegacyGlobalEndpoint) {
  // What botocore resolves with AWS_STS_REGIONAL_ENDPOINTS=legacy.
  struct Row {
    const char* region;
    bool fips, dualStack;
    const char* url;
    const char* signingRegion;
  } rows[] = {
      {"us-west-2", false, false, "https://sts.amazonaws.com", "us-east-1"},
      {"eu-west-1", false, false, "https://sts.amazonaws.com", "us-east-1"},
      {"ap-east-1", false, false, "https://sts.ap-east-1.amazonaws.com", "ap-east-1"},
      {"us-gov-west-1", false, false, "https://sts.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"cn-north-1", false, false, "https://sts.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"us-west-2", true, false, "https://sts-fips.us-west-2.amazonaws.com", "us-west-2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.region);
    auto endpoint =
        ResolveEndpoint(kStsService, row.region, {std::nullopt, row.fips, row.dualStack, true});
    ASSERT_THAT(endpoint, IsOk());
    EXPECT_EQ(endpoint->url, row.url);
    EXPECT_EQ(endpoint->signingRegion, row.signingRegion);
  }
  // The setting is STS's alone; other values are refused.
  using Env = std::map<std::string, std::string>;
  auto config =
      credentials::SharedConfig::FromTexts("[default]\nsts_regional_endpoints = legacy\n", "");
  ASSERT_THAT(config, IsOk());
  auto sts = EndpointSettingsFor(kStsService, {}, config->Active(), *config);
  ASSERT_THAT(sts, IsOk());
  EXPECT_TRUE(sts->stsLegacyGlobal);
  auto kms = EndpointSettingsFor(kKmsService, {}, config->Active(), *config);
  ASSERT_THAT(kms, IsOk());
  EXPECT_FALSE(kms->stsLegacyGlobal);
  auto regional = EndpointSettingsFor(
      kStsService, env::Environment(Env{{"AWS_STS_REGIONAL_ENDPOINTS", "regional"}}),
      config->Active(), *config);
  ASSERT_THAT(regional, IsOk());
  EXPECT_FALSE(regional->stsLegacyGlobal);
  EXPECT_THAT(EndpointSettingsFor(kStsService,
                                  env::Environment(Env{{"AWS_STS_REGIONAL_ENDPOINTS", "global"}}),
                                  config->Active(), *config),
              PrintsAs("STS regional endpoints option \"global\" is invalid: want \"legacy\" or "
                       "\"regional\""));
}

TEST(EndpointsTest, FipsAndDualStackSwitches) {
  auto config = credentials::SharedConfig::FromTexts("[default]\nuse_fips_endpoint = true\n", "");
  ASSERT_THAT(config, IsOk());
  auto fromProfile = EndpointSettingsFor(kKmsService, {}, config->Active(), *config);
  ASSERT_THAT(fromProfile, IsOk());
  EXPECT_TRUE(fromProfile->fips);
  EXPECT_FALSE(fromProfile->dualStack);
  auto fromEnv = EndpointSettingsFor(
      kKmsService,
      env::Environment(std::map<std::string, std::string>{{"AWS_USE_FIPS_ENDPOINT", "false"},
                                                          {"AWS_USE_DUALSTACK_ENDPOINT", "true"}}),
      config->Active(), *config);
  ASSERT_THAT(fromEnv, IsOk());
  EXPECT_FALSE(fromEnv->fips);
  EXPECT_TRUE(fromEnv->dualStack);
}

}  // namespace
}  // namespace aws
