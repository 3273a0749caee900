/*
 * Runs the whole credential chain against temporary files, a fixed clock, a fake issuer and a
 * scripted HTTP transport. Resolve writes the two AWS files, builds the environment, loads the
 * configuration and asks a new chain for credentials. The tests then tell the winning source by
 * its made-up access key, or look at what the issuer and the transport recorded. Those recorders
 * live as long as one test, so a test that resolves more than once must allow for earlier entries
 * or reset them.
 */
#include "pkg/aws/credentials/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/aws/credentials/testing.h"
#include "pkg/errors/matchers.h"
#include "pkg/http/fake_transport.h"
#include "pkg/timeutil/fake_clock.h"

namespace credentials {
namespace {

using errors::IsOk;
using errors::PrintsAs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono;
using testing::FakeIssuer;
using testing::TempDir;
using Env = std::map<std::string, std::string>;

// Holds everything the chain refers to. ChainInputs keeps references, so the environment and
// configuration have to be members and not locals of Resolve; otherwise a test could not call the
// chain again after Resolve returns.
class ChainTest : public ::testing::Test {
 protected:
  // Resolves credentials with these files and variables; IMDS stays off unless asked for.
  Result<Credentials> Resolve(const std::string& config, const std::string& creds, Env vars,
                              bool imds = false) {
    // Both files are written on each call, even with empty text, so a table row does not see the
    // files of the row before it. These assignments also replace values the caller passed for the
    // same variables.
    vars["AWS_CONFIG_FILE"] = dir_.Write("config", config);
    vars["AWS_SHARED_CREDENTIALS_FILE"] = dir_.Write("credentials", creds);
    // The tests put cached SSO tokens under .aws/sso/cache in this directory, and HOME is what
    // leads the lookup there.
    vars["HOME"] = dir_.Path();
    // Without this, a case that finds no other source would go on to instance metadata and use up
    // or miss scripted replies.
    if (!imds) vars["AWS_EC2_METADATA_DISABLED"] = "true";
    env_ = env::Environment(vars);
    auto loaded = SharedConfig::Load(env_);
    if (!loaded) return Fail(loaded.error());
    config_ = std::move(*loaded);
    // A new chain for each call, because a chain keeps its first choice and would ignore the files
    // just written.
    chain_ =
        std::make_unique<ChainProvider>(ChainInputs{env_, config_, transport_, clock_, issuer_});
    return chain_->Retrieve(context::Context::Background());
  }

  TempDir dir_;
  env::Environment env_;
  SharedConfig config_;
  http::FakeTransport transport_;
  // Midnight at the start of 1 May 2024, or 1714521600 in Unix seconds. Expiry times and the
  // default session name in the tests are worked out from this moment.
  timeutil::FakeClock clock_{sys_days{2024y / 5 / 1}};
  FakeIssuer issuer_;
  // Declared last and so destroyed first, while the objects it refers to still exist.
  std::unique_ptr<ChainProvider> chain_;
};

// Rows mostly set up two or more competing sources and name the key that should win. Plain keys
// carry their origin (AENV, APROFILE, ACONFIG, ADEV); the fake issuer's keys carry the role, such
// as "ASIA-arn:role" for source credentials and "ASIA-WEB-arn:web" for a web identity token.
TEST_F(ChainTest, SourcesInOrder) {
  const std::string keys = "[default]\naws_access_key_id = APROFILE\naws_secret_access_key = s\n";
  struct Row {
    const char* name;
    std::string config, creds;
    Env vars;
    // The access key of the source that should win.
    const char* want;
  } rows[] = {
      {"environment before everything",
       "",
       keys,
       {{"AWS_ACCESS_KEY_ID", "AENV"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"},
        {"AWS_ROLE_ARN", "arn:web"}},
       "AENV"},
      {"web identity from the environment before the profile",
       "",
       keys,
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "TOKENFILE"}, {"AWS_ROLE_ARN", "arn:web"}},
       "ASIA-WEB-arn:web"},
      {"a lone secret in the environment is ignored",
       "",
       keys,
       {{"AWS_SECRET_ACCESS_KEY", "s"}},
       "APROFILE"},
      {"the profile's role before web identity from the environment",
       "[default]\nrole_arn = arn:role\nsource_profile = base\n[profile base]\n"
       "aws_access_key_id = ABASE\naws_secret_access_key = s\n",
       "",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "TOKENFILE"}, {"AWS_ROLE_ARN", "arn:web"}},
       "ASIA-arn:role"},
      {"web identity of the profile, AWS_ROLE_ARN over its role_arn",
       "[default]\nrole_arn = arn:profile\nweb_identity_token_file = TOKENFILE\n"
       "sso_session = corp\n",
       keys,
       {{"AWS_ROLE_ARN", "arn:web"}},
       "ASIA-WEB-arn:web"},
      {"AWS_DEFAULT_PROFILE over AWS_PROFILE",
       "[profile dev]\naws_access_key_id = ADEV\naws_secret_access_key = s\n",
       keys,
       {{"AWS_PROFILE", "default"}, {"AWS_DEFAULT_PROFILE", "dev"}},
       "ADEV"},
      {"profile before the container",
       "",
       keys,
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/c"}},
       "APROFILE"},
      {"credentials file before the config file",
       "[default]\naws_access_key_id = ACONFIG\naws_secret_access_key = s\n",
       keys,
       {},
       "APROFILE"},
      {"credential_process before the config file's keys",
       "[default]\naws_access_key_id = ACONFIG\naws_secret_access_key = s\ncredential_process = "
       "PROCESS\n",
       "",
       {},
       "APROC"},
      {"the config file's keys alone",
       "[default]\naws_access_key_id = ACONFIG\naws_secret_access_key = s\n",
       "",
       {},
       "ACONFIG"},
      {"AWS_PROFILE picks the profile",
       "[profile dev]\naws_access_key_id = ADEV\naws_secret_access_key = s\n",
       keys,
       {{"AWS_PROFILE", "dev"}},
       "ADEV"},
      {"role before the profile's own keys",
       "[default]\nrole_arn = arn:role\nsource_profile = base\n[profile base]\naws_access_key_id = "
       "ABASE\n"
       "aws_secret_access_key = s\n",
       keys,
       {},
       "ASIA-arn:role"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Env vars = row.vars;
    // The check with contains comes first because operator[] would add an empty variable to rows
    // that have none. A row with the literal path "/t" keeps it: environment keys win there, so
    // the token file is not needed.
    if (vars.contains("AWS_WEB_IDENTITY_TOKEN_FILE") &&
        vars["AWS_WEB_IDENTITY_TOKEN_FILE"] == "TOKENFILE") {
      vars["AWS_WEB_IDENTITY_TOKEN_FILE"] = dir_.Write("token", "jwt");
    }
    std::string config = row.config;
    // The table cannot know the temporary directory, so the 9 letters of TOKENFILE are swapped for
    // the real path here, in a copy of the row's text.
    if (auto at = config.find("TOKENFILE"); at != std::string::npos) {
      config.replace(at, 9, dir_.Write("token", "jwt"));
    }
    // The search minds letter case, so it finds the 7-letter placeholder and not the key name
    // credential_process. The script prints the JSON that makes APROC the access key.
    if (auto at = config.find("PROCESS"); at != std::string::npos) {
      config.replace(
          at, 7,
          dir_.Write("proc.sh",
                     "#!/bin/sh\necho "
                     "'{\"Version\":1,\"AccessKeyId\":\"APROC\",\"SecretAccessKey\":\"s\"}'\n",
                     true));
    }
    auto creds = Resolve(config, row.creds, vars);
    // Success matters as much as the key. The row with web identity in the profile also names an
    // sso-session that has no section, so looking at SSO first would end in an error.
    ASSERT_THAT(creds, IsOk());
    EXPECT_EQ(creds->accessKeyId, row.want);
  }
}

// Either key name fills sessionToken. The last row sets both, with aws_session_token written
// first, and expects the value of aws_security_token.
TEST_F(ChainTest, ProfileSessionTokenUnderEitherName) {
  struct Row {
    const char* tokens;
    const char* want;
  } rows[] = {
      {"aws_session_token = new\n", "new"},
      {"aws_security_token = old\n", "old"},
      {"aws_session_token = new\naws_security_token = old\n", "old"},  // botocore's order
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tokens);
    auto creds = Resolve(
        "",
        std::string("[default]\naws_access_key_id = A\naws_secret_access_key = s\n") + row.tokens,
        {});
    ASSERT_THAT(creds, IsOk());
    EXPECT_EQ(creds->sessionToken, row.want);
  }
}

// Follows a chain of three profiles, then a profile that is its own source, then environment keys
// that make the role unnecessary.
TEST_F(ChainTest, RoleChainsThroughSourceProfiles) {
  auto creds = Resolve(
      "[profile top]\nrole_arn = arn:top\nsource_profile = middle\nrole_session_name = "
      "ops\nexternal_id = x\n"
      "duration_seconds = 1800\n"
      "[profile middle]\nrole_arn = arn:middle\nsource_profile = base\n"
      "[profile base]\naws_access_key_id = ABASE\naws_secret_access_key = s\n",
      "", {{"AWS_PROFILE", "top"}});
  ASSERT_THAT(creds, IsOk());
  EXPECT_EQ(creds->accessKeyId, "ASIA-arn:top");
  // The innermost role is assumed first: ABASE buys the credentials of arn:middle, and those buy
  // arn:top. Index 0 of the recorded calls is therefore middle and index 1 is top.
  EXPECT_THAT(issuer_.sources, ElementsAre("ABASE", "ASIA-arn:middle"));
  EXPECT_EQ(issuer_.roles[1].roleSessionName, "ops");
  EXPECT_EQ(issuer_.roles[1].externalId, "x");
  EXPECT_EQ(issuer_.roles[1].durationSeconds, 1800);
  // The middle profile sets no session name, so it gets the default with the clock's Unix time and
  // does not inherit "ops" from top.
  EXPECT_EQ(issuer_.roles[0].roleSessionName, "opstools-session-1714521600");

  // A profile may name itself as source when it has keys of its own.
  auto self = Resolve("[default]\nrole_arn = arn:self\nsource_profile = default\n",
                      "[default]\naws_access_key_id = AOWN\naws_secret_access_key = s\n", {});
  ASSERT_THAT(self, IsOk());
  // The issuer still holds the two calls from the first part, so the newest entry is the one to
  // look at. AOWN shows that the profile's own keys were used, where following source_profile
  // again would loop.
  EXPECT_EQ(issuer_.sources.back(), "AOWN");

  // Naming a profile in AWS_PROFILE does not move that profile ahead of keys in the environment.
  auto fromEnv = Resolve(
      "[default]\nrole_arn = arn:env\ncredential_source = Environment\n", "",
      {{"AWS_ACCESS_KEY_ID", "AENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_PROFILE", "default"}});
  ASSERT_THAT(fromEnv, IsOk());
  // With keys in the environment the environment source comes first, without any role.
  EXPECT_EQ(fromEnv->accessKeyId, "AENV");
}

// A profile that is set up wrongly must stop the search with its own message and not fall through
// to later sources. Some rows would work but for the one mistake: with both sources set, profile b
// has a complete key pair, so the error can only come from the conflict.
TEST_F(ChainTest, BrokenProfiles) {
  struct Row {
    const char* name;
    std::string config;
    const char* error;
  } rows[] = {
      {"cycle",
       "[default]\nrole_arn = arn:a\nsource_profile = b\n[profile b]\nrole_arn = "
       "arn:b\nsource_profile = default\n",
       "the source profiles form a cycle: default -> b -> default"},
      {"missing source", "[default]\nrole_arn = arn:a\nsource_profile = gone\n",
       "the source_profile \"gone\" of profile \"default\" does not exist"},
      {"role without source", "[default]\nrole_arn = arn:a\n",
       "profile \"default\" has role_arn but no source_profile, credential_source or "
       "web_identity_token_file"},
      {"half a key pair", "[default]\naws_access_key_id = A\n",
       "profile \"default\" has only one of aws_access_key_id and aws_secret_access_key"},
      {"MFA", "[default]\nrole_arn = arn:a\nsource_profile = default\nmfa_serial = arn:mfa\n",
       "profile \"default\" needs an MFA code (mfa_serial), which this tool cannot ask for"},
      {"unknown credential_source", "[default]\nrole_arn = arn:a\ncredential_source = Magic\n",
       "profile \"default\" has an unsupported credential_source \"Magic\""},
      {"both sources",
       "[default]\nrole_arn = arn:a\nsource_profile = b\ncredential_source = Environment\n"
       "[profile b]\naws_access_key_id = A\naws_secret_access_key = s\n",
       "profile \"default\" has both source_profile and credential_source; keep one"},
      {"web identity without a role", "[default]\nweb_identity_token_file = /t\n",
       "a web identity token file is configured but no role: set AWS_ROLE_ARN or role_arn of "
       "profile \"default\""},
      {"missing sso-session",
       "[default]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n",
       "profile \"default\" names the sso-session \"corp\", which does not exist"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Choose hands a profile's error on unchanged, so the text expected here has no "no AWS
    // credentials found" in front.
    EXPECT_THAT(Resolve(row.config, "", {}), PrintsAs(row.error));
  }
}

// The profile holds the account and role while the region comes from the sso-session section it
// names.
TEST_F(ChainTest, SsoProfileWithSession) {
  // The cache file is named after the session, not the start URL. The token lasts until 2030, far
  // past the test clock, so no renewal comes into play.
  dir_.Write(".aws/sso/cache/" + SsoCacheFileName("corp"),
             R"({"accessToken":"bearer","expiresAt":"2030-01-01T00:00:00Z"})");
  auto creds = Resolve(
      "[default]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Ops\n"
      "[sso-session corp]\nsso_region = eu-north-1\nsso_start_url = "
      "https://corp.awsapps.com/start\n",
      "", {});
  ASSERT_THAT(creds, IsOk());
  // The fake issuer builds this key from the role name, which shows that sso_role_name reached it.
  EXPECT_EQ(creds->accessKeyId, "ASIA-SSO-Ops");
  EXPECT_EQ(issuer_.sso[0].ssoRegion, "eu-north-1");
}

// Covers when a cached SSO token is renewed, and what happens when renewal fails or is not
// possible. The limit is 15 minutes: a token ending at 00:14 is renewed, one ending at 00:16 is
// used as it stands.
TEST_F(ChainTest, SsoTokenRenewal) {
  // The clock says 2024-05-01 00:00.
  const std::string renewable = R"(,"refreshToken":"r1","clientId":"c1","clientSecret":"cs1",)"
                                R"("registrationExpiresAt":"2024-08-01T00:00:00Z")";
  const std::string session =
      "[default]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = Ops\n"
      "[sso-session corp]\nsso_region = eu-north-1\n";
  // The older form, with the SSO settings in the profile itself and no sso-session. Its token has
  // 10 minutes left and full renewal data, yet it is used without a refresh.
  const std::string legacy =
      "[default]\nsso_start_url = corp\nsso_region = eu-north-1\nsso_account_id = 1\n"
      "sso_role_name = Ops\n";
  struct Row {
    const char* name;
    std::string config;
    std::string expiresAt;
    // More JSON members for the token file, starting with a comma because they follow expiresAt.
    // Empty means the token carries nothing to renew it with.
    std::string extra;
    bool refreshFails;
    const char* bearer;  // nullptr: the run fails
    // Counts attempts, so a renewal that fails still counts as one.
    size_t refreshes;
  } rows[] = {
      {"less than 15 minutes left", session, "2024-05-01T00:14:00Z", renewable, false, "fresh-r1",
       1},
      {"more than 15 minutes left", session, "2024-05-01T00:16:00Z", renewable, false, "old", 0},
      {"expired", session, "2024-04-30T23:00:00Z", renewable, false, "fresh-r1", 1},
      {"a failed renewal keeps a token that lasts", session, "2024-05-01T00:10:00Z", renewable,
       true, "old", 1},
      {"a failed renewal of an expired token", session, "2024-04-30T23:00:00Z", renewable, true,
       nullptr, 1},
      {"no refresh token", session, "2024-04-30T23:00:00Z", "", false, nullptr, 0},
      {"registration expired", session, "2024-05-01T00:10:00Z",
       R"(,"refreshToken":"r1","clientId":"c1","clientSecret":"cs1",)"
       R"("registrationExpiresAt":"2024-04-01T00:00:00Z")",
       false, "old", 0},
      {"legacy profiles are not renewed", legacy, "2024-05-01T00:10:00Z", renewable, false, "old",
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the recorded calls and the fail flag of the previous row; the counts below are for
    // one row alone.
    issuer_ = FakeIssuer();
    // Affects refreshes but not the request for role credentials: the row whose token still lasts
    // 10 minutes fails to renew and still gets its credentials with "old".
    issuer_.fail = row.refreshFails;
    // The session's name and the legacy profile's start URL are both "corp".
    dir_.Write(".aws/sso/cache/" + SsoCacheFileName("corp"),
               R"({"accessToken":"old","expiresAt":")" + row.expiresAt + "\"" + row.extra + "}");
    auto creds = Resolve(row.config, "", {});
    // Checked before the failing rows leave the loop, since the count is what separates them: a
    // refused renewal made one attempt, a missing refresh token made none. Both end in the same
    // message.
    EXPECT_EQ(issuer_.refreshes.size(), row.refreshes);
    if (row.bearer == nullptr) {
      EXPECT_THAT(creds, PrintsAs("cannot get IAM Identity Center credentials for profile "
                                  "\"default\": the cached token has expired; run \"aws sso "
                                  "login --profile default\""));
      continue;
    }
    ASSERT_THAT(creds, IsOk());
    // Must hold before the element is read, and also shows that role credentials were requested
    // once.
    ASSERT_EQ(issuer_.sso.size(), 1u);
    // The token the issuer received tells which one was used: "old" from the file, or "fresh-r1",
    // the fake's answer to refresh token r1.
    EXPECT_EQ(issuer_.sso[0].accessToken, row.bearer);
  }
}

// Checks the two endings of an empty search: metadata switched off, and metadata asked but out of
// reach. Both must name the places that were tried.
TEST_F(ChainTest, NothingFoundListsWhatWasTried) {
  auto creds = Resolve("", "", {});
  ASSERT_FALSE(creds);
  const std::string text = creds.error().String();
  EXPECT_THAT(
      text,
      HasSubstr(
          "no AWS credentials found; tried environment variables (AWS_ACCESS_KEY_ID), profile "
          "\"default\" of " +
          dir_.Path() + "/config and " + dir_.Path() +
          "/credentials with web identity (AWS_WEB_IDENTITY_TOKEN_FILE), container credentials"));
  EXPECT_THAT(text, HasSubstr("EC2 instance metadata is disabled (AWS_EC2_METADATA_DISABLED)"));
  // Switched off means that not a single request is sent.
  EXPECT_TRUE(transport_.requests.empty());

  // Scripted before Resolve because the chain contacts instance metadata while it is still
  // choosing a source.
  transport_.FailNext(errors::TransportError::Reason::kConnect, "connection refused");
  auto unreachable = Resolve("", "", {}, /*imds=*/true);
  ASSERT_FALSE(unreachable);
  // The transport's reason stays at the end of the message, after the list of sources and the
  // default metadata address.
  EXPECT_THAT(
      unreachable.error().String(),
      HasSubstr("and EC2 instance metadata: cannot get credentials from EC2 instance metadata at "
                "http://169.254.169.254: connection refused"));
}

// Metadata credentials take three requests, so the transport's count shows whether a later call
// went out again.
TEST_F(ChainTest, ChoosesOnceAndCachesTemporaryCredentials) {
  // Replies are used in order: a session token, the role's name, then the role's credentials.
  // These expire at 06:00, six hours after the fixed clock and well outside the five-minute
  // refresh window.
  transport_.Reply(200, "tok");
  transport_.Reply(200, "role");
  transport_.Reply(
      200,
      R"({"Code":"Success","AccessKeyId":"AIMDS","SecretAccessKey":"S","Token":"T","Expiration":"2024-05-01T06:00:00Z"})");
  auto first = Resolve("", "", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9/"}},
                       /*imds=*/true);
  ASSERT_THAT(first, IsOk());
  // The endpoint was given with a trailing slash; the address has a single slash before "latest",
  // so the slash was removed before the path was added.
  EXPECT_EQ(transport_.requests[0].url, "http://127.0.0.1:9/latest/api/token");
  // Goes to the chain directly, since Resolve would build a new one with an empty cache.
  ASSERT_THAT(chain_->Retrieve(context::Context::Background()), IsOk());
  EXPECT_EQ(transport_.requests.size(), 3u);  // cached: nothing asked again
}

// Mixes both origins: the mode and time-out come from the profile, the attempts and the v1 switch
// from the environment. The configuration is built from text, so no files or fixture are needed.
TEST(ImdsSettingsTest, FromEnvironmentAndProfile) {
  auto config = SharedConfig::FromTexts(
      "[default]\nec2_metadata_service_endpoint_mode = IPv6\nmetadata_service_timeout = 3\n", "");
  ASSERT_THAT(config, IsOk());
  ImdsSettings s = ImdsFromConfig(env::Environment(Env{{"AWS_METADATA_SERVICE_NUM_ATTEMPTS", "2"},
                                                       {"AWS_EC2_METADATA_V1_DISABLED", "True"}}),
                                  config->Active());
  // No endpoint is set in either place, which is what lets the mode choose the IPv6 address.
  EXPECT_EQ(s.endpoint, "http://[fd00:ec2::254]");
  EXPECT_EQ(s.timeout, seconds(3));
  EXPECT_EQ(s.attempts, 2);
  // Set as "True", so this also covers the letter case.
  EXPECT_TRUE(s.v1Disabled);

  // A time-out too large to count in milliseconds is held at a day, never wrapped around.
  const ImdsSettings huge =
      ImdsFromConfig(env::Environment(Env{{"AWS_METADATA_SERVICE_TIMEOUT", "9223372036854775807"}}),
                     config->Active());
  // The variable holds the largest int64, so it still parses and is then cut to 86400 seconds. It
  // also wins over the 3 seconds in the profile.
  EXPECT_EQ(huge.timeout, hours(24));
}

}  // namespace
}  // namespace credentials
