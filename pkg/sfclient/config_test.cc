/*
 * Checks how connection settings turn into a host name, account names and an endpoint, without
 * opening a connection. The host tests are tables of inputs with exact results. The
 * ResolveEndpoint tests start from one valid password configuration and change a few fields, so
 * that a failure points at the changed setting. Refusals are compared by message text, so
 * rewording an error in the checked code means changing it here as well.
 */
#include "pkg/sfclient/config.h"

#include <gtest/gtest.h>

#include "pkg/errors/matchers.h"
#include "pkg/sfclient/host.h"
#include "pkg/sfclient/jwt.h"
#include "pkg/sfclient/test_keys.h"

namespace sfclient {
namespace {

using errors::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(HostTest, FormsHostFromAccountAndRegion) {
  struct Row {
    const char* account;
    const char* region;
    const char* host;
  };
  // Two rules hide in these rows. The region us-west-2 is left out, in any letter case, but only
  // when nothing follows it: "xy12345.us-west-2" loses it while "xy12345.us-west-2.aws" keeps it.
  // A region that starts with "cn-", again in any case, swaps the ending .com for .cn. Otherwise
  // the text keeps its letter case, as "CN-northwest-1" shows.
  const Row rows[] = {
      {"xy12345", "", "xy12345.snowflakecomputing.com"},
      {"myorg-myaccount", "", "myorg-myaccount.snowflakecomputing.com"},
      {"xy12345.us-east-1", "", "xy12345.us-east-1.snowflakecomputing.com"},
      {"xy12345.us-east-2.aws", "", "xy12345.us-east-2.aws.snowflakecomputing.com"},
      {"xy12345", "us-east-1", "xy12345.us-east-1.snowflakecomputing.com"},
      {"xy12345", "us-west-2", "xy12345.snowflakecomputing.com"},
      {"xy12345", "US-WEST-2", "xy12345.snowflakecomputing.com"},
      {"xy12345.us-west-2", "", "xy12345.snowflakecomputing.com"},
      {"xy12345.us-west-2.aws", "", "xy12345.us-west-2.aws.snowflakecomputing.com"},
      {"myorg-myaccount.privatelink", "", "myorg-myaccount.privatelink.snowflakecomputing.com"},
      {"xy12345", "cn-north-1", "xy12345.cn-north-1.snowflakecomputing.cn"},
      {"xy12345.CN-northwest-1.aws", "", "xy12345.CN-northwest-1.aws.snowflakecomputing.cn"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.account) + " / " + row.region);
    EXPECT_EQ(FormHost(row.account, row.region, "snowflakecomputing.com"), row.host);
  }
  // The domain is a build setting; a China region still gets its twin.
  EXPECT_EQ(FormHost("acct", "cn-north-1", "example.com"), "acct.cn-north-1.example.cn");
  // The default-endpoint test below spells out the same domain, so a build set to another domain
  // fails there too.
  EXPECT_EQ(ServiceDomain(), "snowflakecomputing.com");
}

TEST(HostTest, AccountNamesForLoginAndJwt) {
  struct Row {
    const char* account;
    const char* login;
    const char* jwt;
  };
  // Both names end at the first dot, and the JWT form is upper-cased as well. Under ".global" the
  // last hyphenated part goes too: "myorg-acct-conngroup.global" gives "myorg-acct", while
  // "myorg-myaccount.privatelink" keeps its only hyphen.
  const Row rows[] = {
      {"xy12345", "xy12345", "XY12345"},
      {"xy12345.us-east-1", "xy12345", "XY12345"},
      {"myorg-myaccount", "myorg-myaccount", "MYORG-MYACCOUNT"},
      {"myorg-myaccount.privatelink", "myorg-myaccount", "MYORG-MYACCOUNT"},
      {"myorg-acct-conngroup.global", "myorg-acct", "MYORG-ACCT"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.account);
    EXPECT_EQ(LoginAccountName(row.account), row.login);
    EXPECT_EQ(JwtAccountName(row.account), row.jwt);
  }
}

// Must pass ResolveEndpoint as it stands; otherwise a row that expects a refusal could fail for a
// reason other than its own change.
Config PasswordConfig() {
  Config c;
  c.Account = "myorg-myaccount";
  c.User = "ADMIN";
  c.Password = "pw";
  return c;
}

TEST(ResolveEndpointTest, DefaultsToHttpsOn443UnderTheServiceDomain) {
  auto ep = ResolveEndpoint(PasswordConfig());
  ASSERT_THAT(ep, IsOk());
  EXPECT_EQ(ep->BaseUrl(), "https://myorg-myaccount.snowflakecomputing.com:443");

  Config c = PasswordConfig();
  c.Host = "127.0.0.1";
  c.Port = 8443;
  // The protocol is accepted in upper case and comes out in lower case in the URL. The explicit
  // host replaces the one formed from the account.
  c.Protocol = "HTTP";
  ep = ResolveEndpoint(c);
  ASSERT_THAT(ep, IsOk());
  EXPECT_EQ(ep->BaseUrl(), "http://127.0.0.1:8443");
}

TEST(ResolveEndpointTest, AcceptsPlainHttpOnlyToLoopback) {
  for (const char* host : {"127.0.0.1", "127.3.2.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    Config c = PasswordConfig();
    c.Host = host;
    c.Protocol = "http";
    EXPECT_THAT(ResolveEndpoint(c), IsOk());
  }
  for (const char* host : {"", "acct.snowflakecomputing.com", "127.0.0.1.example.com", "128.0.0.1",
                           "127.0.0.256", "localhost.example.com"}) {
    SCOPED_TRACE(host);
    Config c = PasswordConfig();
    c.Host = host;
    c.Protocol = "http";
    auto ep = ResolveEndpoint(c);
    ASSERT_FALSE(ep.has_value());
    EXPECT_THAT(ep.error().String(),
                ::testing::StartsWith("plain http is allowed only to a loopback host"));
  }
}

TEST(ResolveEndpointTest, RejectsUnusableSettings) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(Config&);
    const char* text;
  };
  // The port rows sit just outside the range: -1 below 0, which stands for the default 443, and
  // 65536 above the highest port, 65535.
  const Row rows[] = {
      {"blank account", [](Config& c) { c.Account = " "; }, "snowflake account is empty"},
      {"blank user", [](Config& c) { c.User = ""; }, "snowflake user is empty"},
      {"blank password", [](Config& c) { c.Password = ""; },
       "snowflake password is empty under password authentication"},
      {"key pair without key", [](Config& c) { c.Authenticator = Authenticator::kSnowflakeJwt; },
       "key-pair authentication needs an RSA private key"},
      {"unknown protocol", [](Config& c) { c.Protocol = "ftp"; },
       "unknown snowflake protocol \"ftp\""},
      {"host with a path", [](Config& c) { c.Host = "evil.example/x?"; },
       "invalid snowflake host \"evil.example/x?\""},
      {"host with user info", [](Config& c) { c.Host = "a@evil.example"; },
       "invalid snowflake host \"a@evil.example\""},
      {"host with a scheme", [](Config& c) { c.Host = "https://acct.example"; },
       "invalid snowflake host \"https://acct.example\""},
      {"account that reshapes the URL", [](Config& c) { c.Account = "evil.example/#"; },
       "snowflake account \"evil.example/#\" cannot form a host name"},
      {"negative port", [](Config& c) { c.Port = -1; }, "snowflake port -1 is out of range"},
      {"port too large", [](Config& c) { c.Port = 65536; }, "snowflake port 65536 is out of range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row keeps one row's change from leaking into the next.
    Config c = PasswordConfig();
    row.change(c);
    EXPECT_THAT(ResolveEndpoint(c), errors::PrintsAs(row.text));
  }
}

TEST(ResolveEndpointTest, KeyPairNeedsNoPassword) {
  Config c = PasswordConfig();
  c.Password = "";
  c.Authenticator = Authenticator::kSnowflakeJwt;
  c.PrivateKey = testkeys::ParseKey(testkeys::kKeyPem1);
  EXPECT_THAT(ResolveEndpoint(c), IsOk());
  // Snowflake takes tokens of at most an hour; a longer one is refused before any login.
  c.JWTExpireTimeout = std::chrono::seconds(3600);
  // The limit is inclusive: 3600 s passes and 3601 s is refused.
  EXPECT_THAT(ResolveEndpoint(c), IsOk());
  c.JWTExpireTimeout = std::chrono::seconds(3601);
  EXPECT_THAT(ResolveEndpoint(c),
              errors::PrintsAs("snowflake JWT lifetime of 3601 s is longer than the 3600 s that "
                               "Snowflake accepts"));
}

}  // namespace
}  // namespace sfclient
