/*
 * Checks how a connection secret becomes login settings, from the inside out: first the login
 * decision on bare key and password texts, then the decoder's reading rules and limits, then the
 * whole read through GetSnowflakeCreds against a fake AWS session. Larger groups of cases are
 * table rows run in a loop, with a trace that names the failing row. Error texts are part of what
 * is checked, including that a marker placed in secret values does not appear in them. Parsed keys
 * are compared with known test keys.
 */
#include "internal/log_analysis/datalake/snowflake/auth.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/log_analysis/datalake/snowflake/snowutils/test_keys.h"
#include "pkg/aws/fake_session.h"
#include "pkg/awsutils/awsutils.h"
#include "pkg/errors/matchers.h"

namespace snowflake {
namespace {

using errors::IsOk;
using errors::PrintsAs;
using snowutils::testkeys::Key;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A secret's text with `members` (already JSON) inside the braces.
std::string object(const std::string& members) { return "{" + members + "}"; }

// Escapes line feeds only, which is enough for PEM text. A quote, a backslash or another control
// character in `text` would give broken JSON.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The rows with an unusable key also carry the password "pw". If a bad key ever fell back to the
// password, determineAuth would succeed there and the row would fail.
TEST(AuthTest, DecisionTable) {
  const std::string good = Key(1).privatePem;
  struct Row {
    const char* name;
    std::string key;
    std::string password;
    // Expected: key-pair login, password login, or the printed error (exact, or its start).
    enum { kKeyPair, kPassword, kError } result;
    std::string error;
  };
  const Row rows[] = {
      {"stored form", good, "", Row::kKeyPair, ""},
      {"key wins over password", good, "pw", Row::kKeyPair, ""},
      {"text around the block", "note\n" + good + "trailer\n", "", Row::kKeyPair, ""},
      {"PKCS#8 under PRIVATE KEY", snowutils::testkeys::Pkcs8PrivateKeyPem(), "", Row::kKeyPair,
       ""},
      {"password only", "", "pw", Row::kPassword, ""},
      {"PKCS#1 body", snowutils::testkeys::Pkcs1Pem(), "pw", Row::kError,
       "failed to parse primary private key: "},
      {"EC key", snowutils::testkeys::EcPem(), "pw", Row::kError,
       "failed to parse primary private key into RSA format"},
      {"no PEM block", "MIIEvAIBADANBgkqhkiG9w0BAQEFAASC", "pw", Row::kError,
       "failed to parse primary private key: no PEM block found in the key text"},
      {"both empty", "", "", Row::kError,
       "both private key and password fields are nil, check credential setup"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = determineAuth(row.key, row.password);
    switch (row.result) {
      case Row::kKeyPair:
        ASSERT_THAT(got, IsOk());
        EXPECT_EQ(got->Authenticator, sfclient::Authenticator::kSnowflakeJwt);
        // EVP_PKEY_eq returns 1 for equal keys and 0 or a negative value otherwise, so the result
        // is compared with 1 and not taken as a truth value.
        EXPECT_EQ(EVP_PKEY_eq(got->PrivateKey.get(), Key(1).key.get()), 1);
        break;
      case Row::kPassword:
        ASSERT_THAT(got, IsOk());
        EXPECT_EQ(got->Authenticator, sfclient::Authenticator::kSnowflake);
        EXPECT_FALSE(got->PrivateKey);
        break;
      case Row::kError:
        ASSERT_THAT(got, Not(IsOk()));
        EXPECT_THAT(got.error().String(), StartsWith(row.error));
        break;
    }
  }
}

// No password is set, so the slot alone decides: with only slot 1 filled, asking for slot 2 must
// fail and not borrow the other key. Once slot 2 has a key, the parsed one is compared with key 2
// to show where it came from.
TEST(AuthTest, FlagPicksTheSlot) {
  snowflakeConfig config;
  config.PrivateKey1 = Key(1).privatePem;
  auto primary = determineAuthMethod(config, true);
  ASSERT_THAT(primary, IsOk());
  EXPECT_EQ(primary->Authenticator, sfclient::Authenticator::kSnowflakeJwt);
  EXPECT_THAT(determineAuthMethod(config, false),
              PrintsAs("both private key and password fields are nil, check credential setup"));

  config.PrivateKey2 = Key(2).privatePem;
  auto secondary = determineAuthMethod(config, false);
  ASSERT_THAT(secondary, IsOk());
  EXPECT_EQ(EVP_PKEY_eq(secondary->PrivateKey.get(), Key(2).key.get()), 1);
}

// The reading rules, through the decoder of both readers: the connection settings here and the
// rotation's record.
TEST(AuthTest, ReadingRules) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> user;  // nullopt: the object is unreadable
  };
  const Row rows[] = {
      {"exact", R"({"user":"u"})", "u"},
      {"any case", R"({"USER":"u"})", "u"},
      {"unknown keys skipped", R"({"x":{"a":[1,-2.5e3,{"b":null}],"c":true},"user":"u","y":[]})",
       "u"},
      {"null reads as empty", R"({"user":null})", ""},
      {"later duplicate wins", R"({"user":"a","User":"b"})", "b"},
      {"later null wins", R"({"user":"a","user":null})", ""},
      {"escapes", R"({"user":"\u0041\/\t\ud83d\ude00"})", "A/\t\xF0\x9F\x98\x80"},
      {"white space after", "{\"user\":\"u\"} \r\n\t", "u"},
      {"port as number", R"({"user":"u","port":443})", std::nullopt},
      {"boolean", R"({"user":true})", std::nullopt},
      {"object", R"({"privateKey1":{"k":"hunter2"}})", std::nullopt},
      {"array", R"({"warehouse":["hunter2"]})", std::nullopt},
      {"text after", R"({"user":"u"} hunter2)", std::nullopt},
      {"two objects", R"({"user":"u"}{"password":"hunter2"})", std::nullopt},
      {"not an object", R"(["hunter2"])", std::nullopt},
      {"top-level null", "null", std::nullopt},
      {"cut short", R"({"password":"hunter2)", std::nullopt},
      {"bad escape", R"({"password":"hunter2\q"})", std::nullopt},
      {"raw line feed", "{\"password\":\"hunter2\n\"}", std::nullopt},
      {"bad number", R"({"x":01,"password":"hunter2"})", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // New records for each row, so that a value left by an earlier row cannot satisfy a later one.
    snowflakeConfig config;
    auto viaConfig = decodeSnowflakeConfig(row.text, config);
    snowutils::SnowflakeSecret secret;
    // Both decoders get the same text and must give the same verdict and the same user.
    auto viaSecret = snowutils::UnmarshalSnowflakeSecret(row.text, secret);
    if (row.user) {
      ASSERT_THAT(viaConfig, IsOk());
      ASSERT_THAT(viaSecret, IsOk());
      EXPECT_EQ(config.Config.User, *row.user);
      EXPECT_EQ(secret.User, *row.user);
    } else {
      ASSERT_THAT(viaConfig, Not(IsOk()));
      ASSERT_THAT(viaSecret, Not(IsOk()));
      // Says where, never what: no part of a value is quoted.
      EXPECT_THAT(viaConfig.error().String(), Not(HasSubstr("hunter2")));
      // Only the start shared by the refusals is checked, since the cause differs from row to row.
      EXPECT_THAT(viaConfig.error().String(), HasSubstr("connection secret is not"));
    }
  }
}

// Offsets count from 0 at the opening brace: "user" starts at 1, the comma is at 11, "PORT" starts
// at 13 and its value at 20. The message spells the key as the decoder's table does, not as the
// secret does.
TEST(AuthTest, WrongTypeNamesTheKeyAndOffset) {
  snowflakeConfig config;
  EXPECT_THAT(decodeSnowflakeConfig(R"({"user":"u", "PORT":443})", config),
              PrintsAs("connection secret is not readable: the value of \"port\" at offset 20 is "
                       "a number, not a string"));
}

// The text also holds an authenticator, a privateKey and params, none of which the decoder knows.
// They must be skipped without an error and leave the defaults in place: password login, no key
// and no parameters.
TEST(AuthTest, OnlyTheSettingsASecretMaySetAreRead) {
  snowflakeConfig config;
  ASSERT_THAT(
      decodeSnowflakeConfig(
          object(R"("account":"a","user":"u","password":"p","host":"h","warehouse":"w",)"
                 R"("database":"d","schema":"s","role":"r","region":"g","protocol":"https",)"
                 R"("application":"app","authenticator":"SNOWFLAKE_JWT","privateKey":"k",)"
                 R"("params":{"TIMEZONE":"America/Denver"},"publicKey1":"p1",)"
                 R"("privateKey2CreateTimestamp":"t2")"),
          config),
      IsOk());
  const sfclient::Config& c = config.Config;
  // The texts differ from each other, so one joined string shows that each value reached its own
  // field; a swap would change the order of the letters.
  EXPECT_EQ(c.Account + c.User + c.Password + c.Host + c.Warehouse, "auphw");
  EXPECT_EQ(c.Database + c.Schema + c.Role + c.Region + c.Protocol + c.Application, "dsrghttpsapp");
  EXPECT_EQ(c.Authenticator, sfclient::Authenticator::kSnowflake);
  EXPECT_FALSE(c.PrivateKey);
  EXPECT_TRUE(c.Params.empty());
  EXPECT_EQ(config.PublicKey1, "p1");
  EXPECT_EQ(config.PrivateKey2CreateTimestamp, "t2");
}

TEST(AuthTest, TimeoutsAreWholeSeconds) {
  snowflakeConfig config;
  // A null number leaves 0, the same as a missing key.
  ASSERT_THAT(decodeSnowflakeConfig(R"({"loginTimeout":5,"requestTimeout":null})", config), IsOk());
  EXPECT_EQ(config.Config.LoginTimeout, std::chrono::seconds(5));
  EXPECT_EQ(config.Config.RequestTimeout, std::chrono::seconds(0));

  // The first two refusals come from the reader and give the offset of the value: the brace is at
  // 0, the key takes 1 to 14 and the colon is at 15. The last value passes the reader and fails
  // the range check in decodeSnowflakeConfig, so its message has no offset.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"loginTimeout":"5"})",
       "the value of \"loginTimeout\" at offset 16 is a string, not a number"},
      {R"({"loginTimeout":1.5})",
       "the value of \"loginTimeout\" at offset 16 is not a whole number that fits 64 bits"},
      {R"({"requestTimeout":-1})", "\"requestTimeout\" must be from 0 to 86400 seconds"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    snowflakeConfig c;
    EXPECT_THAT(decodeSnowflakeConfig(text, c),
                PrintsAs(std::string("connection secret is not readable: ") + error));
  }
}

// Gives each test a fake AWS session and a way to put a secret into it. Session and secret are in
// different regions, so that a read made in the session's region can be told from one made in the
// ARN's. Tests pass on the ARN that addSecret returns, as GetSnowflakeCreds finds the region
// through it.
class GetSnowflakeCredsTest : public ::testing::Test {
 protected:
  // A secret in eu-west-1 (not the session's region) with a password and `members` added.
  std::string addSecret(const std::string& members) {
    // The Failures test depends on the length of this text, which is 44 characters with its brace.
    // For an added "port":443 the comma is at offset 44, the key at 45 and the value at 52. The
    // password lets the login decision succeed when no key is added.
    const std::string text = object(R"("account":"acct","user":"u","password":"pw")" +
                                    (members.empty() ? "" : "," + members));
    return session.aws().AddSecret("s", text, "eu-west-1").Arn;
  }

  aws::FakeSession session{"us-east-1"};
  const context::Context ctx = context::Context::Background();
};

TEST_F(GetSnowflakeCredsTest, ReadsByTheArnInItsRegion) {
  const std::string arn = addSecret(R"("privateKey1":)" + jsonString(Key(1).privatePem));
  auto got = GetSnowflakeCreds(ctx, session, arn, true);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Config.Authenticator, sfclient::Authenticator::kSnowflakeJwt);
  // The secret sets no port, so the default must show up both as a number and as text.
  EXPECT_EQ(got->Config.Port, 443);
  EXPECT_EQ(got->Port, "443");
  const auto reads = session.aws().Inputs<aws::GetSecretValueInput>();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].SecretId, arn);
  // Neither a version nor a stage is named, which makes Secrets Manager return the current
  // version.
  EXPECT_FALSE(reads[0].VersionId || reads[0].VersionStage);
  EXPECT_EQ(session.aws().calls.back().region, "eu-west-1");
}

TEST_F(GetSnowflakeCredsTest, HostAndPort) {
  struct Row {
    std::string members;
    std::string host;  // expected
    int64_t port;      // expected; -1: the read fails
  };
  // Only a lower-case https scheme and a single slash are cut from the host. A port may have
  // leading zeros or a plus sign, so "0443" gives 443 and "+8443" gives 8443; a space, a point, a
  // hex prefix or a number beyond 64 bits makes the read fail.
  const Row rows[] = {
      {R"("host":"https://h.example/")", "h.example", 443},
      {R"("host":"HTTPS://h.example/")", "HTTPS://h.example", 443},
      {R"("host":"http://h.example/")", "http://h.example", 443},
      {R"("host":"h.example//")", "h.example/", 443},
      {R"("host":"https://")", "", 443},
      {R"("host":"")", "", 443},
      {R"("port":"")", "", 443},
      {R"("port":"0443")", "", 443},
      {R"("port":"+8443")", "", 8443},
      {R"("port":" 443")", "", -1},
      {R"("port":"44.3")", "", -1},
      {R"("port":"0x1bb")", "", -1},
      {R"("port":"99999999999999999999")", "", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.members);
    const std::string arn = addSecret(row.members);
    auto got = GetSnowflakeCreds(ctx, session, arn, true);
    if (row.port < 0) {
      ASSERT_THAT(got, Not(IsOk()));
      // This start fits both complaints of the port parser, for text that is not a number and for
      // a number that is too large.
      EXPECT_THAT(got.error().String(),
                  StartsWith("cannot read snowflake secrets from " + arn + ": port is "));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->Config.Host, row.host);
    EXPECT_EQ(got->Config.Port, row.port);
    EXPECT_EQ(got->Config.Authenticator, sfclient::Authenticator::kSnowflake);
  }
}

TEST_F(GetSnowflakeCredsTest, Failures) {
  EXPECT_THAT(GetSnowflakeCreds(ctx, session, "", true),
              PrintsAs("cannot parse : arn: invalid prefix"));
  EXPECT_THAT(GetSnowflakeCreds(ctx, session, "arn:aws:secretsmanager", true),
              PrintsAs("cannot parse arn:aws:secretsmanager: arn: not enough sections"));

  const std::string arn = addSecret("");
  session.aws().FailCall("GetSecretValue", 1, "AccessDeniedException", "not allowed");
  auto denied = GetSnowflakeCreds(ctx, session, arn, true);
  ASSERT_THAT(denied, Not(IsOk()));
  EXPECT_THAT(denied.error().String(),
              StartsWith("cannot read snowflake secrets from " + arn + ": "));
  // The service's error code must survive the wrapping, so that a caller can still tell the cause.
  EXPECT_TRUE(awsutils::IsAnyError(denied.error(), {"AccessDeniedException"}));

  auto& binary = session.aws().AddSecret("b", std::nullopt, "eu-west-1");
  // With binary content only, the fetch succeeds but there is no text to decode, so the message
  // ends at the ARN.
  binary.SecretBinary = "{}";
  EXPECT_THAT(GetSnowflakeCreds(ctx, session, binary.Arn, true),
              PrintsAs("cannot read snowflake secrets from " + binary.Arn));

  // The reader's error comes unwrapped; the decision's too.
  EXPECT_THAT(GetSnowflakeCreds(ctx, session, addSecret(R"("port":443)"), true),
              PrintsAs("connection secret is not readable: the value of \"port\" at offset 52 is "
                       "a number, not a string"));
  // The flag picks slot 2, and the password that addSecret includes must not rescue the bad key
  // there.
  EXPECT_THAT(GetSnowflakeCreds(ctx, session, addSecret(R"("privateKey2":"junk")"), false),
              PrintsAs("failed to parse primary private key: no PEM block found in the key "
                       "text"));
}

}  // namespace
}  // namespace snowflake
