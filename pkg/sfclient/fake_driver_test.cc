/*
 * Tests the scripted driver through the handles a caller would use: a test sets up the script,
 * opens a database, makes calls on it, and then checks both the returned errors and the driver's
 * record. Opening only checks and records settings; the first call that needs a session logs in,
 * so a rejected key surfaces there. Events from all handles of one driver land in one list in call
 * order, which lets a test compare whole sequences.
 */
#include "pkg/sfclient/fake_driver.h"

#include <gtest/gtest.h>

#include "pkg/errors/matchers.h"
#include "pkg/sfclient/test_keys.h"

namespace sfclient {
namespace {

using errors::HasKind;
using errors::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Type = FakeEvent::Type;

Config KeyPair(std::string_view pem) {
  Config c;
  c.Account = "acct";
  c.User = "svc";
  c.Authenticator = Authenticator::kSnowflakeJwt;
  c.PrivateKey = testkeys::ParseKey(pem);
  return c;
}

TEST(FakeDriverTest, RecordsConfigsAndRejectsAsTheRealDriver) {
  FakeDriver driver;
  Config blank = KeyPair(testkeys::kKeyPem1);
  blank.Account = "";
  EXPECT_THAT(driver.Open(blank), errors::PrintsAs("snowflake account is empty"));
  ASSERT_THAT(driver.Open(KeyPair(testkeys::kKeyPem2)), IsOk());
  // The blank-account config failed the checks, so it was not recorded and only the second one
  // counts.
  ASSERT_EQ(driver.opened.size(), 1u);
  EXPECT_EQ(driver.opened[0].User, "svc");
  EXPECT_TRUE(driver.events.empty());  // opening does not log in

  driver.openError = errors::Error("boom");
  EXPECT_THAT(driver.Open(KeyPair(testkeys::kKeyPem2)), errors::PrintsAs("boom"));
}

TEST(FakeDriverTest, RejectedKeyFailsLikeSnowflakeAndNamesTheFingerprint) {
  FakeDriver driver;
  driver.rejectedFingerprints = {std::string(testkeys::kFingerprint1)};
  auto bad = driver.Open(KeyPair(testkeys::kKeyPem1));
  auto good = driver.Open(KeyPair(testkeys::kKeyPem2));
  ASSERT_THAT(bad, IsOk());
  ASSERT_THAT(good, IsOk());
  // No session is idle yet, so the ping has to log in first and returns the login's error.
  auto ping = (*bad)->Ping(context::Context::Background());
  ASSERT_THAT(ping, HasKind<errors::SnowflakeError>());
  EXPECT_EQ(ping.error().String(), "cannot log in to snowflake account ACCT as user SVC with key pair " +
                                       std::string(testkeys::kFingerprint1) +
                                       ": 390144 (08001): JWT token is invalid.");
  EXPECT_THAT((*good)->Ping(context::Context::Background()), IsOk());
  const auto logins = driver.EventsOf(Type::kLogin);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_FALSE(logins[0].ok);
  EXPECT_EQ(logins[1].fingerprint, testkeys::kFingerprint2);
  // The rejected login ended the other handle's call before its ping, so only one ping is
  // recorded.
  EXPECT_EQ(driver.EventsOf(Type::kPing).size(), 1u);
}

TEST(FakeDriverTest, ScriptedPingsStatementsAndRoles) {
  FakeDriver driver;
  // Pings are counted across sessions: the handle's first is 1, the connection's is 2 and fails,
  // and the last is 3 and succeeds.
  driver.pingErrors.emplace(2, errors::Error("second ping fails"));
  driver.answers = {FakeAnswer::Text("CREATE ACCOUNT", R"({"url":"u"})"),
                    FakeAnswer::Fails("ALTER USER", FakeDriver::SnowflakeFailure("003001", "42501", "Insufficient privileges."))};
  Config c = KeyPair(testkeys::kKeyPem1);
  c.Role = "SYSADMIN";
  auto db = driver.Open(c);
  ASSERT_THAT(db, IsOk());
  const auto ctx = context::Context::Background();
  ASSERT_THAT((*db)->Ping(ctx), IsOk());
  {
    auto conn = (*db)->Conn(ctx);  // takes the idle session of the ping
    ASSERT_THAT(conn, IsOk());
    EXPECT_THAT(conn->Ping(ctx), errors::PrintsAs("second ping fails"));
    // The event carries the role in force before the switch, SYSADMIN; later statements show
    // ORGADMIN, in upper case.
    ASSERT_THAT(conn->Exec(ctx, "USE ROLE orgadmin;"), IsOk());
    EXPECT_EQ(*conn->QueryRowString(ctx, "CREATE ACCOUNT a"), R"({"url":"u"})");
    EXPECT_THAT(conn->Exec(ctx, "ALTER USER b"), errors::PrintsAs("003001 (42501): Insufficient privileges."));
    EXPECT_THAT(conn->QueryRowString(ctx, "SELECT 2"), errors::PrintsAs("snowflake query returned no rows"));
  }
  ASSERT_THAT((*db)->Ping(ctx), IsOk());  // a new session: the switched one was not kept
  ASSERT_THAT((*db)->Close(), IsOk());

  std::vector<std::string> seen;
  for (const auto& e : driver.events) {
    // For example, a failed ping on the first session reads "1 s1 SYSADMIN !", where 1 is kPing's
    // enum value, so reordering FakeEvent::Type breaks the expected strings.
    seen.push_back(std::to_string(static_cast<int>(e.type)) + " s" + std::to_string(e.session) + " " + e.role +
                   (e.sql.empty() ? "" : " " + e.sql) + (e.ok ? "" : " !"));
  }
  // SELECT 2 has no "!": finding no rows is an error for the caller, but the statement itself ran.
  // The close belongs to no session, hence s0 and an empty role.
  EXPECT_THAT(seen, ElementsAre("0 s1 SYSADMIN", "1 s1 SYSADMIN", "1 s1 SYSADMIN !",
                                "2 s1 SYSADMIN USE ROLE orgadmin;", "3 s1 ORGADMIN CREATE ACCOUNT a",
                                "2 s1 ORGADMIN ALTER USER b !", "3 s1 ORGADMIN SELECT 2",
                                "4 s1 ORGADMIN", "0 s2 SYSADMIN", "1 s2 SYSADMIN", "5 s0 "));
  EXPECT_THAT(driver.Statements(), ElementsAre("USE ROLE orgadmin;", "CREATE ACCOUNT a", "ALTER USER b", "SELECT 2"));
}

}  // namespace
}  // namespace sfclient
