/*
 * Checks the reading and the setting of a user's key slots against a fake Snowflake driver. The
 * fixture starts a user with keys 1 and 2. One test reads the fingerprints back; the other makes
 * the ALTER USER fail in various ways and checks the outcome, the error text and how many
 * statements were sent.
 */
#include "internal/log_analysis/datalake/snowflake/tidewheel/snowflake_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log_analysis/datalake/snowflake/snowutils/shared.h"
#include "internal/log_analysis/datalake/snowflake/snowutils/test_keys.h"
#include "pkg/errors/matchers.h"
#include "pkg/http/fake_faults.h"
#include "pkg/sfclient/fake_driver.h"

namespace tidewheel {
namespace {

using errors::HasOutcome;
using errors::IsOk;
using errors::Outcome;
using snowutils::testkeys::Key;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kFailure[] = "could not set svc new RSA 1 value";

// Starts each test with a fresh handle and a user whose two slots are both filled.
class SnowflakeKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Upper case, as Snowflake stores an unquoted identifier; the tests pass "svc".
    driver.userKeys["SVC"] = {Key(1).publicKey, Key(2).publicKey};
    db = *driver.Open({.Account = "acct", .User = "useradmin", .Password = "pw"});
  }

  // Declared before `db`, so it is destroyed after the fixture's reference to the handle it made.
  sfclient::FakeDriver driver;
  std::shared_ptr<sfclient::Database> db;
  const context::Context ctx = context::Context::Background();
};

// DESC USER shows each slot's fingerprint as the login JWT names it; an unset slot is empty.
TEST_F(SnowflakeKeysTest, DescribeUserKeysReadsTheFingerprints) {
  driver.userKeys["SVC"].second.clear();
  auto conn = db->Conn(ctx);
  ASSERT_THAT(conn, IsOk());
  auto keys = DescribeUserKeys(ctx, *conn, "svc");
  ASSERT_THAT(keys, IsOk());
  EXPECT_EQ(keys->key1, snowutils::PublicKeyFingerprint(Key(1).publicKey));
  EXPECT_EQ(keys->key2, "");
  // The exact list also shows that opening the handle and taking a connection add no statement.
  EXPECT_THAT(driver.Statements(), ElementsAre("DESC USER svc"));
}

// An ALTER USER whose answer never came is settled by reading the user back; a refusal or a
// statement that never left needs no reading.
TEST_F(SnowflakeKeysTest, AnUnansweredStatementIsSettledByDescribingTheUser) {
  struct Row {
    const char* name;
    http::Fault fault;
    http::Effect effect;
    bool describeFails;
    Outcome outcome;
    bool error;
    size_t statements;  // ALTER USER, and DESC USER when it was read back
  } rows[] = {
      {"answer lost, keys set", http::Fault::kDropped, http::Effect::kApplied, false,
       Outcome::kApplied, false, 2},
      {"answer lost, keys not set", http::Fault::kDropped, http::Effect::kNone, false,
       Outcome::kNotApplied, true, 2},
      {"timed out, set after it was given up", http::Fault::kTimeout, http::Effect::kAppliedLate,
       false, Outcome::kApplied, false, 2},
      {"interrupted, keys set", http::Fault::kCancelled, http::Effect::kApplied, false,
       Outcome::kApplied, false, 2},
      {"answer lost, the user cannot be read back", http::Fault::kDropped, http::Effect::kApplied,
       true, Outcome::kUnknown, true, 2},
      {"refused", http::Fault::kRefused, http::Effect::kNone, false, Outcome::kNotApplied, true, 1},
      {"never sent", http::Fault::kNotSent, http::Effect::kNone, false, Outcome::kNotApplied, true,
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Run again for each row, since an earlier row may have left keys 3 and 1 on the user; this
    // restores keys 1 and 2 and opens a new handle.
    SetUp();
    driver.events.clear();
    // Faults are chosen by the statement's first word, so the ALTER USER and the DESC USER that
    // follows it can fail independently.
    driver.onCall = [&](sfclient::FakeEvent::Type, std::string_view sql) {
      if (sql.starts_with("ALTER")) driver.FailThisCall(row.fault, row.effect);
      if (sql.starts_with("DESC") && row.describeFails) {
        driver.FailThisCall(http::Fault::kDropped);
      }
    };
    auto conn = db->Conn(ctx);
    ASSERT_THAT(conn, IsOk());
    // Both slots differ from the starting keys (1, 2 becomes 3, 1), so the read-back can tell a
    // statement that was applied from one that was not.
    const errors::Written set =
        SetUserKeys(ctx, ctx, *conn, "svc", Key(3).publicKey, Key(1).publicKey, kFailure);
    // The callback holds references to this iteration's row, so it is removed once the call is
    // over.
    driver.onCall = nullptr;
    EXPECT_THAT(set, HasOutcome(row.outcome));
    EXPECT_EQ(set.error.has_value(), row.error);
    if (set.error) {
      EXPECT_THAT(set.error->String(), StartsWith(std::string(kFailure) + ": "));
    }
    if (row.outcome == Outcome::kUnknown) {
      EXPECT_EQ(set.check, "DESC USER svc");
    }
    // Two statements mean the user was read back; one means the failure was settled without it.
    EXPECT_EQ(driver.Statements().size(), row.statements);
  }
}

}  // namespace
}  // namespace tidewheel
