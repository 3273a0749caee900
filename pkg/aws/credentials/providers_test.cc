#include "pkg/aws/credentials/providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "pkg/aws/credentials/testing.h"
#include "pkg/errors/matchers.h"
#include "pkg/http/fake_transport.h"
#include "pkg/timeutil/fake_clock.h"

namespace credentials {
namespace {

using credentials::testing::Header;

using errors::IsOk;
using errors::PrintsAs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;
using testing::Creds;
using testing::FakeIssuer;
using testing::TempDir;
using Env = std::map<std::string, std::string>;

const context::Context kCtx = context::Context::Background();
const TimePoint kNow = sys_days{2024y / 5 / 1} + 12h;

TEST(EnvironmentTest, KeysTokenAndHalves) {
  auto full = FromEnvironment(env::Environment(Env{{"AWS_ACCESS_KEY_ID", "AKID"},
                                                   {"AWS_SECRET_ACCESS_KEY", "S"},
                                                   {"AWS_SECURITY_TOKEN", "legacy"}}));
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ((*full)->accessKeyId, "AKID");
  EXPECT_EQ((*full)->sessionToken, "legacy");
  auto none = FromEnvironment(env::Environment(Env{{"AWS_ACCESS_KEY_ID", ""}}));
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
  auto loneSecret = FromEnvironment(env::Environment(Env{{"AWS_SECRET_ACCESS_KEY", "S"}}));
  ASSERT_THAT(loneSecret, IsOk());
  EXPECT_FALSE(loneSecret->has_value());
  EXPECT_THAT(FromEnvironment(env::Environment(Env{{"AWS_ACCESS_KEY_ID", "AKID"}})),
              PrintsAs("partial credentials in the environment: AWS_ACCESS_KEY_ID and "
                       "AWS_SECRET_ACCESS_KEY must be set together"));
}

TEST(IsoTimeTest, Forms) {
  const TimePoint base = sys_days{2026y / 1 / 1};
  EXPECT_EQ(ParseIsoTime("2026-01-01T00:00:00Z"), base);
  EXPECT_EQ(ParseIsoTime("2026-01-01T00:00:00.123Z"), base);
  EXPECT_EQ(ParseIsoTime("2026-01-01T00:00:00UTC"), base);
  EXPECT_EQ(ParseIsoTime("2026-01-01T02:00:00+02:00"), base);
  EXPECT_EQ(ParseIsoTime("2025-12-31T19:00:00-0500"), base);
  EXPECT_EQ(ParseIsoTime("2026-01-01"), std::nullopt);
  EXPECT_EQ(ParseIsoTime("2026-01-01T00:00:00 junk"), std::nullopt);
  // Beyond what the clock can count, rather than a time that wrapped around.
  EXPECT_EQ(ParseIsoTime("2100-01-01T00:00:00Z"), sys_days{2100y / 1 / 1});
  EXPECT_EQ(ParseIsoTime("4048-01-02T03:04:05Z"), std::nullopt);
  EXPECT_EQ(ParseIsoTime("1000-01-01T00:00:00Z"), std::nullopt);
}

TEST(ProcessTest, SplitsLikeAShellWithoutRunningOne) {
  struct Row {
    const char* line;
    std::vector<std::string> words;
  } rows[] = {
      {"tool --profile x", {"tool", "--profile", "x"}},
      {"  'a b' \"c \\\"d\\\" $e\" f\\ g  ", {"a b", "c \"d\" $e", "f g"}},
      {"a''b \"\"", {"ab", ""}},
      {"cmd; rm -rf /", {"cmd;", "rm", "-rf", "/"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto words = SplitCommandLine(row.line);
    ASSERT_THAT(words, IsOk());
    EXPECT_EQ(*words, row.words);
  }
  EXPECT_THAT(SplitCommandLine("'open"), PrintsAs("no closing quotation"));
  EXPECT_THAT(SplitCommandLine("end\\"), PrintsAs("no escaped character"));
}

TEST(ProcessTest, RunsTheCommandAndReadsItsDocument) {
  TempDir dir;
  const std::string ok =
      dir.Write("ok.sh",
                "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"AKPROC\", "
                "\"SecretAccessKey\": \"hidden-secret\", \"SessionToken\": \"T\", "
                "\"Expiration\": \"2030-01-01T00:00:00Z\", \"arg\": \"'\"$1\"'\"}'\n",
                true);
  auto creds = ProcessProvider("'" + ok + "' 'one arg'", "dev").Retrieve(kCtx);
  ASSERT_THAT(creds, IsOk());
  EXPECT_EQ(creds->accessKeyId, "AKPROC");
  EXPECT_EQ(creds->sessionToken, "T");
  EXPECT_EQ(creds->expiration, TimePoint(sys_days{2030y / 1 / 1}));

  const std::string fails = dir.Write(
      "fails.sh", "#!/bin/sh\necho '{\"SecretAccessKey\":\"hidden-secret\"}'\nexit 3\n", true);
  EXPECT_THAT(ProcessProvider(fails, "dev").Retrieve(kCtx),
              PrintsAs("credential_process of profile \"dev\": exited with status 3"));
  const std::string v2 = dir.Write(
      "v2.sh", "#!/bin/sh\necho '{\"Version\": 2, \"SecretAccessKey\":\"hidden-secret\"}'\n", true);
  EXPECT_THAT(ProcessProvider(v2, "dev").Retrieve(kCtx),
              PrintsAs("credential_process of profile \"dev\": the output's Version is not 1"));
  const std::string junk = dir.Write("junk.sh", "#!/bin/sh\necho 'hidden-secret {'\n", true);
  auto bad = ProcessProvider(junk, "dev").Retrieve(kCtx);
  EXPECT_THAT(bad,
              PrintsAs("credential_process of profile \"dev\": the output is not a JSON object"));
  EXPECT_THAT(ProcessProvider(dir.Path() + "/missing", "dev").Retrieve(kCtx),
              PrintsAs("credential_process of profile \"dev\": cannot run " + dir.Path() +
                       "/missing: No such file or directory"));
  auto expiry = ParseProcessOutput(
      R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"soon"})", "p");
  EXPECT_THAT(expiry, PrintsAs("p: cannot read the expiration time \"soon\""));
}

// An interrupt ends a helper that is still running: it is killed and reaped at once, not left
// to run out its minute.
TEST(ProcessTest, InterruptEndsAndReapsTheHelper) {
  TempDir dir;
  const std::string fifo = dir.Path() + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string slow =
      dir.Write("slow.sh", "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 600\n", true);
  auto cancellation = std::make_shared<context::Cancellation>();
  pid_t helper = 0;
  std::thread operatorStops([&] {
    std::ifstream started(fifo);  // opens once the helper writes
    started >> helper;
    cancellation->Cancel("interrupted by SIGTERM");
  });
  auto creds = ProcessProvider("'" + slow + "' '" + fifo + "'", "dev")
                   .Retrieve(context::Context::WithCancellation(cancellation));
  operatorStops.join();
  EXPECT_THAT(creds, PrintsAs("credential_process of profile \"dev\": interrupted by SIGTERM"));
  ASSERT_GT(helper, 0);
  EXPECT_EQ(::kill(helper, 0), -1);  // gone, and reaped: not even a zombie is left
  EXPECT_EQ(errno, ESRCH);

  // Already interrupted: no helper starts.
  EXPECT_THAT(ProcessProvider("'" + slow + "' '" + fifo + "'", "dev")
                  .Retrieve(context::Context::WithCancellation(cancellation)),
              PrintsAs("credential_process of profile \"dev\": interrupted by SIGTERM"));
}

class ContainerTest : public ::testing::Test {
 protected:
  http::FakeTransport transport_;
  timeutil::FakeClock clock_{kNow};
};

TEST_F(ContainerTest, AllowedEndpoints) {
  struct Row {
    const char* name;
    Env vars;
    std::optional<std::string> url;  // nullopt: refused
  } rows[] = {
      {"relative first",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://x/"}},
       "http://169.254.170.2/v2/creds"},
      {"https anywhere",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example/x"}},
       "https://creds.example/x"},
      {"loopback",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.5:9/x"}},
       "http://127.0.0.5:9/x"},
      {"localhost",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost/x"}},
       "http://localhost/x"},
      {"IPv6 loopback",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1]:80/x"}},
       "http://[::1]:80/x"},
      {"EKS agent",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.23/v1/credentials"}},
       "http://169.254.170.23/v1/credentials"},
      {"EKS agent IPv6",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[fd00:ec2::23]/v1"}},
       "http://[fd00:ec2::23]/v1"},
      {"plain http elsewhere",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example/x"}},
       std::nullopt},
      {"loopback-looking name",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1.evil.example/x"}},
       std::nullopt},
      {"loopback as user part",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1@evil.example/x"}},
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto settings = ContainerFromEnvironment(env::Environment(row.vars));
    if (!row.url) {
      EXPECT_THAT(settings, Not(IsOk()));
      continue;
    }
    ASSERT_THAT(settings, IsOk());
    EXPECT_EQ((*settings)->url, *row.url);
  }
}

TEST_F(ContainerTest, FetchesWithTheTokenAndRetriesServerErrors) {
  TempDir dir;
  const std::string tokenFile = dir.Write("token", "file-token\n");
  ContainerProvider provider({"http://127.0.0.1:9/creds", "env-token", tokenFile}, transport_,
                             clock_);
  transport_.Reply(503, "busy");
  transport_.FailNext(errors::TransportError::Reason::kConnect);
  transport_.Reply(
      200,
      R"({"AccessKeyId":"ACONT","SecretAccessKey":"S","Token":"T","Expiration":"2024-05-01T18:00:00Z"})");
  auto creds = provider.Retrieve(kCtx);
  ASSERT_THAT(creds, IsOk());
  EXPECT_EQ(creds->accessKeyId, "ACONT");
  EXPECT_EQ(creds->sessionToken, "T");
  EXPECT_EQ(transport_.requests.size(), 3u);
  EXPECT_EQ(Header(transport_.requests[0], "Authorization"), "file-token");
  EXPECT_THAT(clock_.sleeps, ElementsAre(seconds(1), seconds(1)));

  dir.Write("token", "a\r\nInjected: yes");
  EXPECT_THAT(provider.Retrieve(kCtx),
              PrintsAs("cannot get container credentials from http://127.0.0.1:9/creds: the "
                       "authorization token holds a line break"));
  transport_.Reply(403, R"({"code":"AccessDenied","message":"token rejected"})");
  EXPECT_THAT(
      ContainerProvider({"http://127.0.0.1:9/creds", "", ""}, transport_, clock_).Retrieve(kCtx),
      PrintsAs("cannot get container credentials from http://127.0.0.1:9/creds: HTTP status 403: "
               "token rejected"));
}

TEST_F(ContainerTest, ErrorsShowTheUrlRedacted) {
  auto refused = ContainerFromEnvironment(env::Environment(
      Env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://user:pw1@creds.example/x?sig=s1#f"}}));
  EXPECT_THAT(refused, PrintsAs("AWS_CONTAINER_CREDENTIALS_FULL_URI http://creds.example:80/x is "
                                "not allowed: plain HTTP only to a loopback address or the "
                                "container agent"));
  transport_.Reply(404, "");
  EXPECT_THAT(
      ContainerProvider({"https://user:pw1@creds.example/x?sig=s1", "", ""}, transport_, clock_)
          .Retrieve(kCtx),
      PrintsAs("cannot get container credentials from https://creds.example:443/x: HTTP "
               "status 404"));
}

class ImdsTest : public ::testing::Test {
 protected:
  ImdsProvider Provider(bool v1Disabled = false) {
    ImdsSettings s;
    s.v1Disabled = v1Disabled;
    return ImdsProvider(s, transport_, clock_);
  }
  static constexpr const char* kCreds =
      R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"AIMDS","SecretAccessKey":"S","Token":"T","Expiration":"2024-05-01T18:00:00Z"})";
  http::FakeTransport transport_;
  timeutil::FakeClock clock_{kNow};
};

TEST_F(ImdsTest, TokenThenRoleThenCredentials) {
  auto provider = Provider();
  transport_.Reply(200, "imds-token");
  transport_.Reply(200, "my-role\n");
  transport_.Reply(200, kCreds);
  auto creds = provider.Retrieve(kCtx);
  ASSERT_THAT(creds, IsOk());
  EXPECT_EQ(creds->accessKeyId, "AIMDS");
  ASSERT_EQ(transport_.requests.size(), 3u);
  EXPECT_EQ(transport_.requests[0].method, "PUT");
  EXPECT_EQ(transport_.requests[0].url, "http://169.254.169.254/latest/api/token");
  EXPECT_EQ(Header(transport_.requests[0], "x-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(transport_.requests[1].url,
            "http://169.254.169.254/latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(transport_.requests[2].url,
            "http://169.254.169.254/latest/meta-data/iam/security-credentials/my-role");
  EXPECT_EQ(Header(transport_.requests[2], "x-aws-ec2-metadata-token"), "imds-token");

  // The token is kept for its lifetime.
  transport_.Reply(200, "my-role");
  transport_.Reply(200, kCreds);
  ASSERT_THAT(provider.Retrieve(kCtx), IsOk());
  EXPECT_EQ(transport_.requests.size(), 5u);
}

TEST_F(ImdsTest, VersionOneFallbackAndFailures) {
  transport_.Reply(403, "");
  transport_.Reply(200, "my-role");
  transport_.Reply(200, kCreds);
  ASSERT_THAT(Provider().Retrieve(kCtx), IsOk());
  EXPECT_EQ(Header(transport_.requests[1], "x-aws-ec2-metadata-token"), std::nullopt);

  // Behind a hop limit of 1 the token reply never arrives; version 1 still answers.
  transport_.FailNext(errors::TransportError::Reason::kTimeout, "timed out");
  transport_.Reply(200, "my-role");
  transport_.Reply(200, kCreds);
  ASSERT_THAT(Provider().Retrieve(kCtx), IsOk());
  transport_.FailNext(errors::TransportError::Reason::kTimeout, "timed out");
  EXPECT_THAT(Provider(true).Retrieve(kCtx), Not(IsOk()));
  transport_.FailNext(errors::TransportError::Reason::kConnect, "connection refused");
  EXPECT_THAT(Provider().Retrieve(kCtx), Not(IsOk()));

  transport_.Reply(403, "");
  EXPECT_THAT(
      Provider(true).Retrieve(kCtx),
      PrintsAs("cannot get credentials from EC2 instance metadata at http://169.254.169.254: "
               "the metadata token request answered HTTP status 403"));
  transport_.Reply(400, "");
  EXPECT_THAT(Provider().Retrieve(kCtx), Not(IsOk()));
  transport_.Reply(200, "tok");
  transport_.Reply(404, "");
  EXPECT_THAT(
      Provider().Retrieve(kCtx),
      PrintsAs("cannot get credentials from EC2 instance metadata at http://169.254.169.254: "
               "the instance has no IAM role"));
}

TEST(CachingTest, RefreshesNearExpiryAndRidesOutAFailedRefresh) {
  struct Counting : Provider {
    Result<Credentials> Retrieve(const context::Context&) override {
      ++calls;
      if (failing) return Fail(errors::Error("down"));
      Credentials c = Creds("A" + std::to_string(calls));
      c.expiration = clock->Now() + minutes(30);
      return c;
    }
    timeutil::Clock* clock = nullptr;
    int calls = 0;
    bool failing = false;
  };
  timeutil::FakeClock clock(kNow);
  auto inner = std::make_shared<Counting>();
  inner->clock = &clock;
  CachingProvider cache(inner, clock);
  EXPECT_EQ(cache.Retrieve(kCtx)->accessKeyId, "A1");
  clock.Advance(minutes(24));
  EXPECT_EQ(cache.Retrieve(kCtx)->accessKeyId, "A1");
  clock.Advance(minutes(2));  // within five minutes of expiry
  EXPECT_EQ(cache.Retrieve(kCtx)->accessKeyId, "A2");
  inner->failing = true;
  clock.Advance(minutes(26));
  EXPECT_EQ(cache.Retrieve(kCtx)->accessKeyId, "A2");  // still valid for four minutes
  clock.Advance(minutes(5));
  EXPECT_THAT(cache.Retrieve(kCtx), PrintsAs("down"));
}

TEST(SsoTest, UsesTheCachedTokenOrSaysToLogIn) {
  EXPECT_EQ(SsoCacheFileName("my-sso"), "0ad374308c5a4e22f723adf10145eafad7c4031c.json");
  EXPECT_EQ(SsoCacheFileName("https://d-abc123.awsapps.com/start"),
            "40a89917e3175433e361b710a9d43528d7f1890a.json");
  TempDir dir;
  FakeIssuer issuer;
  timeutil::FakeClock clock(kNow);
  SsoProvider provider({"dev", "my-sso", "eu-central-1", "111122223333", "Admin", dir.Path()},
                       issuer, clock);
  EXPECT_THAT(provider.Retrieve(kCtx),
              PrintsAs("cannot get IAM Identity Center credentials for profile \"dev\": no cached "
                       "token; run \"aws sso login --profile dev\""));
  dir.Write(SsoCacheFileName("my-sso"),
            R"({"accessToken":"bearer","expiresAt":"2024-05-01T11:00:00Z"})");
  auto expired = provider.Retrieve(kCtx);
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().String(), HasSubstr("the cached token has expired"));
  dir.Write(SsoCacheFileName("my-sso"),
            R"({"accessToken":"bearer","expiresAt":"2024-05-01T13:00:00UTC"})");
  auto creds = provider.Retrieve(kCtx);
  ASSERT_THAT(creds, IsOk());
  EXPECT_EQ(creds->accessKeyId, "ASIA-SSO-Admin");
  ASSERT_EQ(issuer.sso.size(), 1u);
  EXPECT_EQ(issuer.sso[0].accessToken, "bearer");
  EXPECT_EQ(issuer.sso[0].accountId, "111122223333");
  EXPECT_EQ(issuer.sso[0].ssoRegion, "eu-central-1");
}

TEST(RoleTest, WebIdentityRereadsItsTokenFile) {
  TempDir dir;
  FakeIssuer issuer;
  const std::string file = dir.Write("token", "jwt-1");
  WebIdentityProvider provider(file, "arn:aws:iam::1:role/r", "s", issuer);
  ASSERT_THAT(provider.Retrieve(kCtx), IsOk());
  dir.Write("token", "jwt-2");
  ASSERT_THAT(provider.Retrieve(kCtx), IsOk());
  ASSERT_EQ(issuer.webIdentities.size(), 2u);
  EXPECT_EQ(issuer.webIdentities[0].webIdentityToken, "jwt-1");
  EXPECT_EQ(issuer.webIdentities[1].webIdentityToken, "jwt-2");
  EXPECT_EQ(issuer.webIdentities[1].roleSessionName, "s");
  EXPECT_THAT(WebIdentityProvider(dir.Path() + "/none", "arn:r", "s", issuer).Retrieve(kCtx),
              PrintsAs("cannot assume role arn:r with web identity: the token file " + dir.Path() +
                       "/none does not exist"));
}

TEST(RoleTest, AssumeRoleSignsWithTheSourceAndWrapsFailures) {
  FakeIssuer issuer;
  AssumeRoleProvider provider(std::make_shared<StaticProvider>(Creds("ASOURCE")), issuer,
                              {"arn:aws:iam::1:role/r", "sess", "ext", 900}, "dev");
  auto creds = provider.Retrieve(kCtx);
  ASSERT_THAT(creds, IsOk());
  EXPECT_EQ(creds->accessKeyId, "ASIA-arn:aws:iam::1:role/r");
  EXPECT_THAT(issuer.sources, ElementsAre("ASOURCE"));
  EXPECT_EQ(issuer.roles[0].externalId, "ext");
  issuer.fail = true;
  EXPECT_THAT(provider.Retrieve(kCtx), PrintsAs("cannot assume role arn:aws:iam::1:role/r for "
                                                "profile \"dev\": AccessDenied: not allowed"));
}

}  // namespace
}  // namespace credentials
