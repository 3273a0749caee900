// The session as the tools open it: files, variables, lazy credentials, and the calls that
// credential sources make through STS and the SSO portal, all over a fake transport.
#include "pkg/aws/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pkg/aws/credentials/providers.h"
#include "pkg/aws/credentials/shared_config.h"
#include "pkg/aws/credentials/testing.h"
#include "pkg/errors/matchers.h"
#include "pkg/http/fake_transport.h"
#include "pkg/timeutil/fake_clock.h"

namespace aws {
namespace {

using credentials::testing::Header;

using credentials::testing::TempDir;
using errors::IsOk;
using errors::PrintsAs;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono;
using Env = std::map<std::string, std::string>;

// The smallest answer the tests need: the account is the one field read back from it, and several
// tests queue it just to let a call finish.
constexpr const char* kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>"
    "</GetCallerIdentityResult></GetCallerIdentityResponse>";

// Opens real sessions over temporary files, a fixed clock and one fake transport. All sessions of
// a test share `transport_`, and opening another does not reset it, so an index into
// `transport_.requests` counts from the start of the test or from the last `clear()`.
class SessionTest : public ::testing::Test {
 protected:
  // Every session's transport forwards to `transport_`.
  struct Forward final : http::Transport {
    explicit Forward(http::FakeTransport& t) : target(t) {}
    Result<http::Response> Send(const context::Context& ctx, const http::Request& r) override {
      return target.Send(ctx, r);
    }
    // Not owned: the session owns the Forward, while the fixture keeps the fake so that a test can
    // still queue replies and read requests after opening.
    http::FakeTransport& target;
  };

  // Writes both files, points the variables at them and opens the session as a tool would. A
  // second call in the same test writes the same two file names again, so a test that opens twice
  // passes the whole configuration each time.
  Result<std::unique_ptr<Session>> Open(Env vars, std::string config = "", std::string creds = "",
                                        std::optional<std::string> region = std::nullopt) {
    // Set after the caller's variables and over them, so the lookup reads these two files and not
    // the ones of the machine running the test.
    vars["AWS_CONFIG_FILE"] = dir_.Write("config", config);
    vars["AWS_SHARED_CREDENTIALS_FILE"] = dir_.Write("credentials", creds);
    // Paths under the home directory land in the temporary one too: `~/ca.pem` and
    // `.aws/sso/cache` in the tests below depend on this.
    vars["HOME"] = dir_.Path();
    // Keeps the instance metadata service out of the credential lookup; without it, a test with no
    // credentials could send requests and fail its check for none. `try_emplace` leaves a value
    // given by the test in place.
    vars.try_emplace("AWS_EC2_METADATA_DISABLED", "true");
    return OpenSession(
        env::Environment(vars), clock_,
        [this](const std::string& caFile) -> Result<std::unique_ptr<http::Transport>> {
          // Recorded before the refusal below, so a refused path is listed as well. The entries
          // follow the order in which transports are asked for.
          caFiles_.push_back(caFile);
          // One fixed path plays the bundle that cannot be read, so a test can see the factory's
          // error come out of `OpenSession`.
          if (caFile == "/unreadable.pem")
            return Fail(errors::Error("cannot read /unreadable.pem"));
          return std::make_unique<Forward>(transport_);
        },
        std::move(region));
  }

  TempDir dir_;
  http::FakeTransport transport_;
  // Midnight UTC. The dates in signatures (20240501) and the expiry times in the replies, mostly
  // 01:00 the same day, are chosen against this time.
  timeutil::FakeClock clock_{sys_days{2024y / 5 / 1}};
  std::vector<std::string> caFiles_;
  const context::Context ctx_ = context::Context::Background();
};

// The rows walk down the order of precedence: the explicit region, AWS_REGION, AWS_DEFAULT_REGION,
// then the active profile. Each of the first rows also sets a lower source to a different value,
// so a wrong order shows up as a wrong region.
TEST_F(SessionTest, RegionSources) {
  struct Row {
    const char* name;
    Env vars;
    // `nullopt` and an empty string must act alike: the row with "" falls through to eu-west-1
    // from AWS_REGION.
    std::optional<std::string> explicitRegion;
    const char* want;
  } rows[] = {
      {"explicit wins",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "eu-west-2"}},
       "ap-south-1",
       "ap-south-1"},
      {"empty explicit is none", {{"AWS_REGION", "eu-west-1"}}, "", "eu-west-1"},
      {"AWS_REGION",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "eu-west-2"}},
       std::nullopt,
       "eu-west-1"},
      {"AWS_DEFAULT_REGION", {{"AWS_DEFAULT_REGION", "eu-west-2"}}, std::nullopt, "eu-west-2"},
      {"profile", {}, std::nullopt, "ca-central-1"},
      {"named profile without region", {{"AWS_PROFILE", "bare"}}, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // `bare` exists but has no region, so its row expects an empty one: a named profile does not
    // borrow ca-central-1 from the default profile.
    auto session = Open(row.vars, "[default]\nregion = ca-central-1\n[profile bare]\n", "",
                        row.explicitRegion);
    ASSERT_THAT(session, IsOk());
    EXPECT_EQ((*session)->Region(), row.want);
  }
}

// Broken settings must fail at opening, under one common prefix, instead of at some later call.
TEST_F(SessionTest, OpensOnlyWithASoundConfiguration) {
  // A profile asked for by name has to exist, and the message lists both files searched. With no
  // name given, the missing default profile is accepted, as the last `Open({})` here shows.
  EXPECT_THAT(
      Open({{"AWS_PROFILE", "prod"}}),
      PrintsAs("cannot open the AWS session: the AWS profile \"prod\" could not be found in " +
               dir_.Path() + "/config or " + dir_.Path() + "/credentials"));
  EXPECT_THAT(Open({}, "[default\n"),
              PrintsAs("cannot open the AWS session: cannot parse " + dir_.Path() +
                       "/config: line 1: section header without ']'"));
  // The message uses the setting's name, max_attempts, although the value came from the variable.
  EXPECT_THAT(Open({{"AWS_MAX_ATTEMPTS", "many"}}),
              PrintsAs("cannot open the AWS session: invalid AWS max_attempts \"many\": want a "
                       "whole number of at least 1"));
  // The profile points to a `[services gone]` section that is not there. Just the failure is
  // checked, not its wording.
  EXPECT_THAT(Open({}, "[default]\nservices = gone\n"), Not(IsOk()));
  EXPECT_THAT(Open({{"AWS_CA_BUNDLE", "/unreadable.pem"}}),
              PrintsAs("cannot open the AWS session: cannot read /unreadable.pem"));
  // No credentials anywhere is not a broken configuration.
  EXPECT_THAT(Open({}), IsOk());
  // Neither the failed openings nor the good one sent a request.
  EXPECT_TRUE(transport_.requests.empty());
}

// Each request is answered with 503, so the number of requests is the number of attempts. The mode
// gives the default count, and max_attempts overrides it even from a weaker source: legacy from
// the variable would give 5, but the profile's 2 wins.
TEST_F(SessionTest, RetryModesAndTheirAttempts) {
  struct Row {
    const char* name;
    Env vars;
    std::string config;
    // Counts the first try as well: 3 means one request and two retries.
    size_t attempts;
  } rows[] = {
      {"standard by default", {}, "", 3},
      {"legacy", {{"AWS_RETRY_MODE", "legacy"}}, "", 5},
      {"legacy from the profile", {}, "[default]\nretry_mode = legacy\n", 5},
      {"the variable over the profile",
       {{"AWS_RETRY_MODE", "standard"}},
       "[default]\nretry_mode = legacy\n",
       3},
      {"max_attempts over the mode's count",
       {{"AWS_RETRY_MODE", "legacy"}},
       "[default]\nmax_attempts = 2\n",
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Env vars = row.vars;
    // Keys from the environment need no request of their own, so the count below holds nothing but
    // GetCallerIdentity's attempts.
    vars.insert(
        {{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_REGION", "us-east-1"}});
    auto session = Open(vars, row.config);
    ASSERT_THAT(session, IsOk());
    // The rows share the transport; without this the second row would count 3 + 5 requests instead
    // of 5.
    transport_.requests.clear();
    // The body holds no AWS error code, so the decision to retry has to come from the status.
    transport_.handler = [](const http::Request&) -> Result<http::Response> {
      return http::Response{503, {}, "<html>busy</html>"};
    };
    EXPECT_FALSE((*session)->Sts()->GetCallerIdentity(ctx_, {}));
    EXPECT_EQ(transport_.requests.size(), row.attempts);
  }
  // A known but unsupported mode and an unknown word get different messages, and both stop the
  // opening rather than fall back to standard.
  EXPECT_THAT(Open({{"AWS_RETRY_MODE", "adaptive"}}),
              PrintsAs("cannot open the AWS session: AWS retry mode \"adaptive\" is not supported: "
                       "use \"standard\" or \"legacy\""));
  EXPECT_THAT(Open({}, "[default]\nretry_mode = fast\n"),
              PrintsAs("cannot open the AWS session: invalid AWS retry_mode \"fast\": want "
                       "\"standard\" or \"legacy\""));
}

// Opening succeeds with credentials or region missing. The gap is reported by the first call that
// needs it, with the service and operation in front.
TEST_F(SessionTest, CredentialsAreLookedUpAtTheFirstCall) {
  auto session = Open({{"AWS_REGION", "us-east-1"}});
  ASSERT_THAT(session, IsOk());
  auto out = (*session)->Sts()->GetCallerIdentity(ctx_, {});
  ASSERT_FALSE(out);
  // Pins the start of the list of sources tried, not the rest of it.
  EXPECT_THAT(out.error().String(),
              StartsWith("STS GetCallerIdentity: no AWS credentials found; tried "
                         "environment variables"));
  // The call ends before sending: with no keys there is nothing to sign with.
  EXPECT_TRUE(transport_.requests.empty());

  // The opposite gap: keys but no region. KMS hosts are regional, so the call stops with advice on
  // what to set.
  auto noRegion = Open({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}});
  ASSERT_THAT(noRegion, IsOk());
  EXPECT_THAT((*noRegion)->Kms()->GenerateRandom(ctx_, {.NumberOfBytes = 64}),
              PrintsAs("KMS GenerateRandom: no AWS region is configured: set AWS_REGION or the "
                       "region of the AWS profile"));
}

// One profile is put together from several places: settings from `[profile dev]` in the config
// file, keys from `[dev]` in the credentials file, which has no "profile " prefix, and endpoints
// from a variable and a `[services]` section.
TEST_F(SessionTest, ProfileKeysEndpointsAndCaBundle) {
  auto session =
      Open({{"AWS_PROFILE", "dev"}, {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:4566"}},
           "[profile dev]\nregion = eu-west-1\nservices = local\nca_bundle = ~/ca.pem\n"
           "[services local]\nsecrets_manager =\n  endpoint_url = http://127.0.0.1:4600\n",
           "[dev]\naws_access_key_id = AKIADEV\naws_secret_access_key = devsecret\n");
  ASSERT_THAT(session, IsOk());
  // Comparing the whole vector shows that opening asked for exactly one transport, and that `~`
  // was expanded to HOME.
  EXPECT_EQ(caFiles_, std::vector<std::string>{dir_.Path() + "/ca.pem"});

  transport_.Reply(200, kIdentity);
  auto identity = (*session)->Sts()->GetCallerIdentity(ctx_, {});
  ASSERT_THAT(identity, IsOk());
  EXPECT_EQ(identity->Account, "123456789012");
  EXPECT_EQ(transport_.requests[0].url, "http://127.0.0.1:4566/");
  // An endpoint override changes where the request goes, not how it is signed: the scope keeps the
  // clock's date, the profile's region and the service name.
  EXPECT_THAT(*Header(transport_.requests[0], "Authorization"),
              HasSubstr("Credential=AKIADEV/20240501/eu-west-1/sts/aws4_request"));

  transport_.Reply(200, "{}");
  ASSERT_THAT((*session)->SecretsManager()->DescribeSecret(ctx_, {"s"}), IsOk());
  EXPECT_EQ(transport_.requests[1].url, "http://127.0.0.1:4600/");
  transport_.Reply(200, "{}");
  // KMS has no override and goes to its regional host, so the two overrides above did not spill
  // over to another service.
  ASSERT_THAT((*session)->Kms()->CreateKey(ctx_, {}), IsOk());
  EXPECT_EQ(transport_.requests[2].url, "https://kms.eu-west-1.amazonaws.com/");

  auto bundle =
      Open({{"AWS_CA_BUNDLE", "/etc/corp-ca.pem"}}, "[default]\nca_bundle = /other.pem\n");
  ASSERT_THAT(bundle, IsOk());
  // `back()` because the list still starts with the first session's bundle. The variable wins over
  // the profile's /other.pem.
  EXPECT_EQ(caFiles_.back(), "/etc/corp-ca.pem");
}

// The region given to the client has to change both the host and the signing scope; AWS refuses a
// request whose scope names another region than the one it reaches.
TEST_F(SessionTest, SecretsManagerForAnotherRegion) {
  auto session = Open(
      {{"AWS_REGION", "us-east-1"}, {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}});
  ASSERT_THAT(session, IsOk());
  transport_.Reply(200, R"({"SecretString":"v"})");
  ASSERT_THAT((*session)->SecretsManager("eu-central-1")->GetSecretValue(ctx_, {"arn:x"}), IsOk());
  EXPECT_EQ(transport_.requests[0].url, "https://secretsmanager.eu-central-1.amazonaws.com/");
  EXPECT_THAT(*Header(transport_.requests[0], "Authorization"),
              HasSubstr("/eu-central-1/secretsmanager/"));
  EXPECT_EQ((*session)->Region(), "us-east-1");
}

// The first call sets off a chain: the `base` keys sign AssumeRole, and the keys it returns sign
// the call itself. Replies are queued in that order.
TEST_F(SessionTest, AssumedRoleThroughStsSignedWithTheSourceKeys) {
  auto session = Open({{"AWS_PROFILE", "ops"}},
                      "[profile ops]\nregion = eu-west-1\nrole_arn = arn:aws:iam::1:role/Ops\n"
                      "source_profile = base\nrole_session_name = night run\n",
                      "[base]\naws_access_key_id = AKIABASE\naws_secret_access_key = basesecret\n");
  ASSERT_THAT(session, IsOk());
  // Expires one hour after the fake clock's time, so the second call can use the same role keys
  // again.
  transport_.Reply(200, R"(<AssumeRoleResponse><AssumeRoleResult><Credentials>
      <AccessKeyId>ASIAROLE</AccessKeyId><SecretAccessKey>rolesecret</SecretAccessKey>
      <SessionToken>roletoken</SessionToken><Expiration>2024-05-01T01:00:00Z</Expiration>
      </Credentials></AssumeRoleResult></AssumeRoleResponse>)");
  transport_.Reply(200, kIdentity);
  transport_.Reply(200, kIdentity);
  auto sts = (*session)->Sts();
  ASSERT_THAT(sts->GetCallerIdentity(ctx_, {}), IsOk());
  ASSERT_THAT(sts->GetCallerIdentity(ctx_, {}), IsOk());
  ASSERT_EQ(transport_.requests.size(), 3u);  // the role is assumed once
  const auto& assume = transport_.requests[0];
  EXPECT_EQ(assume.url, "https://sts.eu-west-1.amazonaws.com/");
  // Values are percent-encoded in full: the space becomes %20 rather than "+", and the colons and
  // slash of the ARN become %3A and %2F.
  EXPECT_EQ(assume.body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2FOps&"
            "RoleSessionName=night%20run");
  // The source keys appear on AssumeRole alone; the next request carries the role's key and its
  // session token.
  EXPECT_THAT(*Header(assume, "Authorization"), HasSubstr("Credential=AKIABASE/"));
  EXPECT_THAT(*Header(transport_.requests[1], "Authorization"), HasSubstr("Credential=ASIAROLE/"));
  EXPECT_EQ(Header(transport_.requests[1], "X-Amz-Security-Token"), "roletoken");

  // A refused role ends the call with STS's own error behind the context.
  auto refused =
      Open({{"AWS_PROFILE", "ops"}},
           "[profile ops]\nregion = eu-west-1\nrole_arn = arn:r\nsource_profile = base\n",
           "[base]\naws_access_key_id = AKIABASE\naws_secret_access_key = basesecret\n");
  transport_.Reply(403,
                   "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error></"
                   "ErrorResponse>");
  auto failed = (*refused)->Sts()->GetCallerIdentity(ctx_, {});
  // The text goes from the outside in: the call asked for, the role and profile that failed, then
  // the code, message, status and region of the STS answer.
  EXPECT_THAT(failed,
              PrintsAs("STS GetCallerIdentity: cannot assume role arn:r for profile \"ops\": "
                       "AccessDenied: no (status code: 403, region: eu-west-1)"));
  // Error text may end up in logs, so the source profile's secret key must not be part of it.
  EXPECT_THAT(failed.error().String(), Not(HasSubstr("basesecret")));
}

// Two sources that start without AWS keys: a token file exchanged at STS, and a cached SSO token
// shown to the portal. Neither exchange can be signed; the call that follows is signed with the
// keys obtained.
TEST_F(SessionTest, WebIdentityGoesUnsignedAndSsoUsesThePortal) {
  const std::string token = dir_.Write("token", "jwt-token");
  auto web = Open({{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
                   {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"},
                   {"AWS_ROLE_SESSION_NAME", "pod"}});
  ASSERT_THAT(web, IsOk());
  transport_.Reply(
      200, R"(<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>
      <AccessKeyId>ASIAWEB</AccessKeyId><SecretAccessKey>s</SecretAccessKey><SessionToken>t</SessionToken>
      <Expiration>2024-05-01T01:00:00Z</Expiration></Credentials></AssumeRoleWithWebIdentityResult>
      </AssumeRoleWithWebIdentityResponse>)");
  transport_.Reply(200, "{}");
  // us-west-2 belongs to this client alone. The token exchange runs for the session, which has no
  // region.
  ASSERT_THAT((*web)->SecretsManager("us-west-2")->DescribeSecret(ctx_, {"s"}), IsOk());
  const auto& exchange = transport_.requests[0];
  EXPECT_EQ(exchange.url, "https://sts.amazonaws.com/");  // no region: the global endpoint
  EXPECT_EQ(Header(exchange, "Authorization"), std::nullopt);
  EXPECT_THAT(exchange.body, HasSubstr("&WebIdentityToken=jwt-token"));
  EXPECT_THAT(*Header(transport_.requests[1], "Authorization"), HasSubstr("Credential=ASIAWEB/"));

  // Drops the two web identity requests so that the SSO part counts from 0 again.
  transport_.requests.clear();
  // The file name is derived from the SSO session's name. The token runs until 2030, far past the
  // fake clock, so it is used without renewal.
  dir_.Write(".aws/sso/cache/" + credentials::SsoCacheFileName("corp"),
             R"({"accessToken":"bearer-1","expiresAt":"2030-01-01T00:00:00Z"})");
  // Two regions are in play: sso_region picks the portal's host, while AWS_REGION serves the STS
  // call.
  auto sso = Open(
      {{"AWS_REGION", "us-east-1"}},
      "[default]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Ops Team\n"
      "[sso-session corp]\nsso_region = eu-north-1\n");
  ASSERT_THAT(sso, IsOk());
  // The portal gives the expiry in milliseconds since 1970, where STS gives a date string:
  // 1714525200000 is 01:00 UTC, one hour after the clock.
  transport_.Reply(
      200,
      R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"s","sessionToken":"t","expiration":1714525200000}})");
  transport_.Reply(200, kIdentity);
  ASSERT_THAT((*sso)->Sts()->GetCallerIdentity(ctx_, {}), IsOk());
  EXPECT_EQ(transport_.requests[0].method, "GET");
  EXPECT_EQ(transport_.requests[0].url,
            "https://portal.sso.eu-north-1.amazonaws.com/federation/"
            "credentials?account_id=111122223333&role_name=Ops%20Team");
  EXPECT_EQ(Header(transport_.requests[0], "x-amz-sso_bearer_token"), "bearer-1");
  EXPECT_THAT(*Header(transport_.requests[1], "Authorization"), HasSubstr("Credential=ASIASSO/"));
}

// One call leads to three requests, and the replies are queued to match: renew the token, fetch
// the role's keys from the portal, then GetCallerIdentity.
TEST_F(SessionTest, AnSsoSessionTokenNearItsEndIsRenewedThroughSsoOidc) {
  // The clock says 2024-05-01 00:00; the token has five minutes left.
  const std::string cache = dir_.Write(
      ".aws/sso/cache/" + credentials::SsoCacheFileName("corp"),
      R"({"accessToken":"old","expiresAt":"2024-05-01T00:05:00Z","refreshToken":"r1",)"
      R"("clientId":"c1","clientSecret":"cs1","registrationExpiresAt":"2024-08-01T00:00:00Z"})");
  auto sso = Open({{"AWS_REGION", "us-east-1"}},
                  "[default]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = Ops\n"
                  "[sso-session corp]\nsso_region = eu-north-1\nsso_start_url = "
                  "https://corp.awsapps.com/start\n");
  ASSERT_THAT(sso, IsOk());
  transport_.Reply(200, R"({"accessToken":"new","expiresIn":28800,"refreshToken":"r2",)"
                        R"("tokenType":"Bearer"})");
  transport_.Reply(
      200,
      R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"s","sessionToken":"t","expiration":1714525200000}})");
  transport_.Reply(200, kIdentity);
  ASSERT_THAT((*sso)->Sts()->GetCallerIdentity(ctx_, {}), IsOk());

  const auto& renew = transport_.requests[0];
  EXPECT_EQ(renew.method, "POST");
  EXPECT_EQ(renew.url, "https://oidc.eu-north-1.amazonaws.com/token");
  // Not signed: the client proves itself with the id and secret in the body.
  EXPECT_EQ(Header(renew, "Authorization"), std::nullopt);
  EXPECT_EQ(Header(renew, "Content-Type"), "application/json");
  // Parsed before comparing, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(renew.body),
            nlohmann::json::parse(R"({"grantType":"refresh_token","clientId":"c1",)"
                                  R"("clientSecret":"cs1","refreshToken":"r1"})"));
  // The portal must see the renewed token, not the one read from the cache.
  EXPECT_EQ(Header(transport_.requests[1], "x-amz-sso_bearer_token"), "new");

  // The cache is written back as the AWS CLI writes it, for the owner only.
  auto written = credentials::ReadFileIfExists(cache);
  ASSERT_THAT(written, IsOk());
  const auto doc = nlohmann::json::parse(written->value_or("{}"));
  EXPECT_EQ(doc["accessToken"], "new");
  // The reply gives a duration and the cache stores a time: 28800 seconds are 8 hours, added to
  // the clock's 00:00.
  EXPECT_EQ(doc["expiresAt"], "2024-05-01T08:00:00Z");
  EXPECT_EQ(doc["refreshToken"], "r2");
  // The renewal reply has no client secret, so this value must be carried over from the old file;
  // without it the next renewal would have nothing to send.
  EXPECT_EQ(doc["clientSecret"], "cs1");
  EXPECT_EQ(doc["startUrl"], "https://corp.awsapps.com/start");
  // The mask leaves the read, write and execute bits of owner, group and others, so equality means
  // mode 0600 exactly.
  EXPECT_EQ(std::filesystem::status(cache).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace aws
