#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "internal/log_analysis/datalake/snowflake/snowutils/test_keys.h"
#include "internal/log_analysis/datalake/snowflake/tidewheel/credential_rotate.h"
#include "internal/log_analysis/datalake/snowflake/tidewheel/setup_connection.h"
#include "pkg/aws/fake_session.h"
#include "pkg/errors/matchers.h"
#include "pkg/log/log.h"
#include "pkg/sfclient/fake_driver.h"
#include "pkg/sfclient/jwt.h"

namespace tidewheel {
namespace {

using errors::HasKind;
using errors::IsOk;
using errors::PrintsAs;
using sfclient::FakeEvent;
using snowutils::SnowflakeSecret;
using snowutils::testkeys::Key;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kSecretName[] = "corvane-managed-readonly-secret-123456789012";
constexpr char kT1[] = "2021-01-01T00:00:00Z";
constexpr char kT2[] = "2021-02-01T00:00:00Z";

// Each reading is one second after the one before, so that two readings can be told apart.
class TickingClock final : public timeutil::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return start_ + std::chrono::seconds(reads_++);
  }
  void Sleep(std::chrono::milliseconds) override {}

 private:
  std::chrono::system_clock::time_point start_ =
      std::chrono::sys_days{std::chrono::year{2021} / 5 / 14} + std::chrono::hours{16} +
      std::chrono::minutes{30};
  mutable int reads_ = 0;
};

std::string fingerprint(int n) { return *sfclient::PublicKeyFingerprint(Key(n).key); }

// The secret's text: account fields, then slot 1 and slot 2 from keys `k1` and `k2` (0: empty).
std::string secretText(int k1, int k2, const std::string& extra = R"(,"password":"pw")") {
  SnowflakeSecret s{
      .Account = "acct", .Host = "h.example", .User = "corvane_readonly", .Warehouse = "wh"};
  if (k1 != 0) {
    s.PrivateKey1 = Key(k1).privatePem;
    s.PublicKey1 = Key(k1).publicKey;
    s.PrivateKey1CreateTimestamp = kT1;
  }
  if (k2 != 0) {
    s.PrivateKey2 = Key(k2).privatePem;
    s.PublicKey2 = Key(k2).publicKey;
    s.PrivateKey2CreateTimestamp = kT2;
  }
  std::string text = snowutils::MarshalSnowflakeSecret(s);
  text.pop_back();
  return text + extra + "}";
}

class RotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    sfclient::Config admin{.Account = "acct", .User = "useradmin", .Password = "admin-pw"};
    rotator.rootDBSession = *driver.Open(admin);
    rotator.childUserName = "corvane_readonly";
    rotator.awsSession = &session;
    rotator.childSecretName = kSecretName;
    rotator.childSecretARN = "arn:aws:secretsmanager:us-east-1:123456789012:secret:x";
    rotator.childSecretKMSKey = "";
    rotator.secretSizeBits = 2048;
    rotator.sfDriver = &driver;
    rotator.clock = &clock;
    rotator.keyMaker = [this](int bits) -> Result<KeyPairText> {
      made.push_back(bits);
      const auto& key = Key(made.size() == 1 ? 3 : 2);
      KeyPairText out;
      out.publicKey = key.publicKey;
      out.privateKey = key.privatePem;
      return out;
    };
  }

  void seed(const std::string& text) { session.aws().AddSecret(kSecretName, text, "us-east-1"); }

  // As after this run's own write of the secret: the version check before ALTER USER passes.
  void ownTheSecret() {
    if (session.aws().FindSecret(kSecretName, "us-east-1") == nullptr) seed(secretText(1, 2));
    rotator.writtenVersionId = session.aws().FindSecret(kSecretName, "us-east-1")->Current;
  }

  SnowflakeSecret stored() {
    SnowflakeSecret s;
    EXPECT_THAT(snowutils::UnmarshalSnowflakeSecret(
                    *session.aws().FindSecret(kSecretName, "us-east-1")->SecretString, s),
                IsOk());
    return s;
  }

  // The handles CheckKeys opened (all but the admin handle), each with whether it was closed.
  std::vector<bool> secretHandlesClosed() const {
    std::vector<bool> closed(driver.opened.size(), false);
    for (const auto& e : driver.EventsOf(FakeEvent::Type::kClose)) closed[e.database] = true;
    return {closed.begin() + 1, closed.end()};
  }

  aws::FakeSession session{"us-east-1"};
  sfclient::FakeDriver driver;
  TickingClock clock;
  CorvaneCredentialRotator rotator;
  std::vector<int> made;
  const context::Context ctx = context::Context::Background();
};

TEST_F(RotatorTest, CheckKeysOutcomes) {
  struct Row {
    const char* name;
    std::string secret;
    std::vector<int> rejectedKeys;
    bool adminPingFails;
    const char* error;  // "" for none
    std::vector<bool> closed;
  };
  const Row rows[] = {
      {"primary works", secretText(1, 2), {}, false, "", {true}},
      {"admin ping fails", secretText(1, 2), {}, true, "admin down", {}},
      {"primary rejected, secondary works",
       secretText(1, 2),
       {1},
       false,
       "primary KV failure, secondary KV verified successfully",
       {true, true}},
      {"password-only slot 1 does not count",
       secretText(0, 2),
       {},
       false,
       "primary KV failure, secondary KV verified successfully",
       {true, true}},
      {"both rejected",
       secretText(1, 2),
       {1, 2},
       false,
       "primary and secondary KV failure",
       {true, true}},
      {"password-only slot 2 does not count either",
       secretText(1, 0),
       {1},
       false,
       "primary and secondary KV failure",
       {true, true}},
      {"slot 1 empty without password",
       secretText(0, 2, ""),
       {},
       false,
       "cannot get snowflake master credentials: both private key and password fields are nil, "
       "check credential setup",
       {}},
      {"slot 2 empty without password ends the check",
       secretText(1, 0, ""),
       {1},
       false,
       "cannot get snowflake master credentials: both private key and password fields are nil, "
       "check credential setup",
       {true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    session = aws::FakeSession("us-east-1");
    driver = sfclient::FakeDriver();
    SetUp();
    seed(row.secret);
    for (int k : row.rejectedKeys) driver.rejectedFingerprints.insert(fingerprint(k));
    if (row.adminPingFails) driver.pingErrors.emplace(1, errors::Error("admin down"));

    auto checked = rotator.CheckKeys(ctx);
    if (std::string(row.error).empty()) {
      EXPECT_THAT(checked, IsOk());
    } else {
      EXPECT_THAT(checked, PrintsAs(row.error));
    }
    EXPECT_EQ(secretHandlesClosed(), row.closed);
    if (row.adminPingFails) {
      EXPECT_THAT(checked, HasKind<errors::RootSessionFailure>());
      EXPECT_TRUE(session.aws().calls.empty());  // the secret is not read
    }
  }
}

// Only Snowflake's refusal of a slot's credentials makes a key count as failed; a slot that
// could not be tried ends the rotation before anything is written.
TEST_F(RotatorTest, OnlyARefusalFailsASlotAndAnythingElseEndsTheRunUnwritten) {
  using Reason = errors::TransportError::Reason;
  const auto refusal = [](const char* code) {
    return sfclient::FakeDriver::SnowflakeFailure(code, "08001", "refused");
  };
  const errors::Error unavailable =
      errors::Wrap(errors::Error("snowflake answered HTTP status 503"),
                   "no answer from snowflake after 8 attempts");
  struct Row {
    const char* name;
    int slot;  // the slot whose ping fails (slot 1's key refused at login for slot 2)
    errors::Error error;
    const char* want;  // the check's error
  };
  const Row rows[] = {
      {"slot 1 wrong key", 1, refusal("390144"),
       "primary KV failure, secondary KV verified successfully"},
      {"slot 1 JWT for another key", 1, refusal("394304"),
       "primary KV failure, secondary KV verified successfully"},
      {"slot 1 wrong password", 1, refusal("390100"),
       "primary KV failure, secondary KV verified successfully"},
      {"slot 1 unavailable", 1, unavailable,
       "could not check the keys in corvane-managed-readonly-secret-123456789012, slot 1: no "
       "answer from snowflake after 8 attempts: snowflake answered HTTP status 503"},
      {"slot 1 timed out", 1,
       errors::Error("no answer in time", errors::TransportError{Reason::kTimeout}),
       "could not check the keys in corvane-managed-readonly-secret-123456789012, slot 1: no "
       "answer in time"},
      {"slot 1 throttled", 1, errors::Error("snowflake answered HTTP status 429"),
       "could not check the keys in corvane-managed-readonly-secret-123456789012, slot 1: "
       "snowflake answered HTTP status 429"},
      {"slot 2 connection dropped", 2,
       errors::Error("connection reset", errors::TransportError{Reason::kReceive}),
       "could not check the keys in corvane-managed-readonly-secret-123456789012, slot 2: "
       "connection reset"},
      {"slot 2 statement error is no refusal", 2, refusal("000606"),
       "could not check the keys in corvane-managed-readonly-secret-123456789012, slot 2: "
       "000606 (08001): refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    session = aws::FakeSession("us-east-1");
    driver = sfclient::FakeDriver();
    SetUp();
    seed(secretText(1, 2));
    // The admin's ping is the first; a slot refused at login pings nothing.
    if (row.slot == 2) driver.rejectedFingerprints.insert(fingerprint(1));
    driver.pingErrors.emplace(2, row.error);

    const bool refused = !std::string_view(row.want).starts_with("could not check");
    if (refused) {
      EXPECT_THAT(rotator.CheckKeys(ctx), PrintsAs(row.want));
      continue;
    }
    // Through the whole rotation: the check's error ends it, and nothing is written.
    EXPECT_THAT(RotateCredentials(ctx, rotator), PrintsAs(row.want));
    EXPECT_TRUE(session.aws().Inputs<aws::UpdateSecretInput>().empty());
    EXPECT_THAT(driver.Statements(), Not(::testing::Contains(HasSubstr("ALTER USER"))));
    EXPECT_TRUE(made.empty());
  }
}

TEST_F(RotatorTest, CheckKeysClosesThePrimaryBeforeOpeningTheSecondary) {
  seed(secretText(1, 2));
  driver.rejectedFingerprints.insert(fingerprint(1));
  EXPECT_THAT(rotator.CheckKeys(ctx), HasKind<errors::PrimaryKVError>());
  std::vector<std::pair<FakeEvent::Type, size_t>> order;
  for (const auto& e : driver.events) {
    if (e.database != 0) order.emplace_back(e.type, e.database);
  }
  EXPECT_THAT(order, ElementsAre(std::pair{FakeEvent::Type::kLogin, size_t{1}},
                                 std::pair{FakeEvent::Type::kClose, size_t{1}},
                                 std::pair{FakeEvent::Type::kLogin, size_t{2}},
                                 std::pair{FakeEvent::Type::kPing, size_t{2}},
                                 std::pair{FakeEvent::Type::kClose, size_t{2}}));
  EXPECT_EQ(driver.opened[1].Params, (std::map<std::string, std::string>{{"TIMEZONE", "UTC"}}));
}

TEST_F(RotatorTest, GetSecretMessagesAndKinds) {
  struct Row {
    const char* name;
    std::optional<std::string> text;  // nullopt: the secret holds only binary
    const char* failOp;               // an operation that fails, or ""
    std::string error;                // "" for success
  };
  const std::string name = kSecretName;
  const Row rows[] = {
      {"read", secretText(1, 2), "", ""},
      {"describe fails", secretText(1, 2), "DescribeSecret", "could not retrieve ARN for " + name},
      {"value fails", secretText(1, 2), "GetSecretValue",
       "could not retrieve secret value for " + name + ": InternalServiceError: down"},
      {"binary only", std::nullopt, "", "could not retrieve a non-nil secret value for " + name},
      {"not JSON", R"({"port":443})", "", "could not unmarshall secret value for " + name},
      {"warehouse missing", secretText(1, 2, R"(,"warehouse":"")"), "",
       "snowflake config information missing for " + name},
      {"account missing", secretText(1, 2, R"(,"account":"")"), "",
       "snowflake config information missing for " + name},
      {"host missing", secretText(1, 2, R"(,"host":"")"), "",
       "snowflake config information missing for " + name},
      {"user not a plain identifier", secretText(1, 2, R"(,"user":"x; DROP USER y")"), "",
       "snowflake user name in " + name + " is not a plain identifier"},
      {"key 1 incomplete", secretText(1, 2, R"(,"privateKey1CreateTimestamp":"","host":"")"), "",
       "Primary key missing for " + name},
      {"key 1 without its public key", secretText(1, 2, R"(,"publicKey1":"")"), "",
       "Primary key missing for " + name},
      {"no key complete", secretText(0, 0), "", "Both keys missing for " + name},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    session = aws::FakeSession("us-east-1");
    rotator.keyHolder = {};
    auto& secret = session.aws().AddSecret(kSecretName, row.text, "us-east-1");
    if (!row.text) secret.SecretBinary = "bin";
    if (*row.failOp) session.aws().FailCall(row.failOp, 1, "InternalServiceError", "down", 500);

    auto got = rotator.GetSecret();
    if (row.error.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ((*got)->PublicKey2, Key(2).publicKey);
      EXPECT_EQ(rotator.keyHolder.PrivateKey1, Key(1).privatePem);
      EXPECT_EQ(rotator.keyHolder.PublicKey2, Key(2).publicKey);
      continue;
    }
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_THAT(got.error().String(), StartsWith(row.error));
    EXPECT_THAT(got.error().String(), Not(HasSubstr("BEGIN")));
  }
}

// Nothing is written yet when the secret is read: an interrupt ends the read, and so the run,
// instead of waiting out the read's retries.
TEST_F(RotatorTest, AnInterruptEndsTheSecretRead) {
  seed(secretText(1, 2));
  auto cancellation = std::make_shared<context::Cancellation>();
  rotator.run = context::Context::WithCancellation(cancellation);
  cancellation->Cancel("interrupted by SIGTERM");
  EXPECT_THAT(rotator.GetSecret(),
              PrintsAs("could not retrieve ARN for " + std::string(kSecretName)));
  EXPECT_TRUE(session.aws().Inputs<aws::GetSecretValueInput>().empty());
}

TEST_F(RotatorTest, GetSecretKindsAndTheUserNameFromTheSecret) {
  seed(secretText(0, 2, R"(,"user":"other_user")"));
  EXPECT_THAT(rotator.GetSecret(), HasKind<errors::PrimaryKVError>());
  session = aws::FakeSession("us-east-1");
  seed(secretText(0, 0));
  EXPECT_THAT(rotator.GetSecret(), HasKind<errors::CompleteKVError>());

  session = aws::FakeSession("us-east-1");
  seed(secretText(1, 2, R"(,"user":"other_user")"));
  ASSERT_THAT(rotator.GetSecret(), IsOk());
  EXPECT_EQ(rotator.childUserName, "other_user");
  // Read by the ARN of the description.
  EXPECT_EQ(session.aws().Inputs<aws::GetSecretValueInput>()[0].SecretId,
            session.aws().FindSecret(kSecretName, "us-east-1")->Arn);
}

TEST_F(RotatorTest, UpdateSecretActionTable) {
  struct Row {
    RotationAction action;
    // Expected key fields: private 1, time 1, private 2, time 2, public 1, public 2.
    std::array<std::string, 6> fields;
  };
  const std::string k1 = Key(1).privatePem, k2 = Key(2).privatePem, k3 = Key(3).privatePem;
  const std::string p1 = Key(1).publicKey, p2 = Key(2).publicKey, p3 = Key(3).publicKey;
  const Row rows[] = {
      {RotationAction::kActionRotate, {k3, "2021-05-14T16:30:00Z", k1, kT1, p3, p1}},
      {RotationAction::kActionReplaceBoth,
       {k3, "2021-05-14T16:30:00Z", k2, "2021-05-14T16:30:01Z", p3, p2}},
      {RotationAction::kActionReplacePrimary, {k3, "2021-05-14T16:30:00Z", k2, kT2, p3, p2}},
      {RotationAction::kActionRevert, {k1, kT1, k2, kT2, p1, p2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.action));
    session = aws::FakeSession("us-east-1");
    clock = TickingClock();
    made.clear();
    // An empty port, and a key that a rewrite drops.
    seed(secretText(1, 2, R"(,"port":"","password":"pw","role":"r")"));
    auto record = rotator.GetSecret();
    ASSERT_THAT(record, IsOk());
    ASSERT_THAT(rotator.CreateNewKey(row.action), IsOk());
    if (row.action == RotationAction::kActionRevert) ownTheSecret();

    ASSERT_THAT(rotator.UpdateSecret(**record, row.action), IsOk());
    EXPECT_EQ((*record)->Port, "443");
    const SnowflakeSecret s = stored();
    EXPECT_EQ(
        (std::array<std::string, 6>{s.PrivateKey1, s.PrivateKey1CreateTimestamp, s.PrivateKey2,
                                    s.PrivateKey2CreateTimestamp, s.PublicKey1, s.PublicKey2}),
        row.fields);
    EXPECT_EQ(s.Account + "|" + s.Host + "|" + s.Port + "|" + s.User + "|" + s.Warehouse,
              "acct|h.example|443|corvane_readonly|wh");
    // Exactly the eleven keys.
    EXPECT_EQ(*session.aws().FindSecret(kSecretName, "us-east-1")->SecretString,
              snowutils::MarshalSnowflakeSecret(s));
    const auto update = session.aws().Inputs<aws::UpdateSecretInput>().at(0);
    EXPECT_EQ(update.SecretId, kSecretName);
    EXPECT_EQ(update.Description,
              "Stores the Corvane Snowflake credentials for the corvane_readonly user");
    EXPECT_EQ(update.KmsKeyId, std::optional<std::string>(""));
  }
}

TEST_F(RotatorTest, UpdateSecretFailures) {
  seed(secretText(1, 2));
  auto record = rotator.GetSecret();
  ASSERT_THAT(record, IsOk());
  EXPECT_THAT(rotator.UpdateSecret(**record, static_cast<RotationAction>(4)),
              PrintsAs("unexpected input for UpdateSecret action"));
  EXPECT_TRUE(session.aws().Inputs<aws::UpdateSecretInput>().empty());

  session.aws().FailCall("UpdateSecret", 1, "InternalServiceError", "down", 500);
  ownTheSecret();
  auto failed = rotator.UpdateSecret(**record, RotationAction::kActionRevert);
  EXPECT_THAT(failed.error->String(), StartsWith("could not update the " + rotator.childSecretARN +
                                                 " secret in UpdateSecret: "));
}

// A forward write whose answer was lost is settled by reading the secret back, and its error
// says which way it went: not written (NotSent), or unknown when the read-back fails too.
TEST_F(RotatorTest, AForwardWriteWithoutAnAnswerIsSettledByReadingItBack) {
  const errors::Error lost("connection reset",
                           errors::TransportError{errors::TransportError::Reason::kReceive});
  struct Row {
    const char* name;
    bool applied;
    bool readBackFails;
    bool written;       // the run goes on: the write took
    bool notSent;       // else: known not written
    const char* error;  // a part of the error
  } rows[] = {
      {"applied", true, false, true, false, ""},
      {"not applied", false, false, false, true,
       "the secret read back still holds the version this run read: connection reset"},
      {"applied, read-back fails", true, true, false, false, "may be current"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    session.aws().secrets.clear();
    seed(secretText(1, 2));
    auto record = rotator.GetSecret();
    ASSERT_THAT(record, IsOk());
    ASSERT_THAT(rotator.CreateNewKey(RotationAction::kActionRotate), IsOk());
    bool wrote = false;
    session.aws().onCall = [&](const std::string& operation) {
      if (operation == "UpdateSecret" && !wrote) {
        wrote = true;
        session.aws().FailThisCall(lost, row.applied);
      } else if (operation == "DescribeSecret" && wrote && row.readBackFails) {
        session.aws().FailThisCall(session.aws().NewServiceError("InternalServiceError", "", 500));
      }
    };
    auto got = rotator.UpdateSecret(**record, RotationAction::kActionRotate);
    session.aws().onCall = nullptr;
    EXPECT_EQ(got.ok(), row.written);
    EXPECT_THAT(got, errors::HasOutcome(row.written   ? errors::Outcome::kApplied
                                        : row.notSent ? errors::Outcome::kNotApplied
                                                      : errors::Outcome::kUnknown));
    if (got.ok()) continue;
    EXPECT_THAT(got.error->String(), HasSubstr(row.error));
  }
}

// A user-admin user without the role, or a run interrupted before the write, ends with
// nothing written: no forward write, and so no revert and no AWSPREVIOUS of keys Snowflake
// never had.
TEST_F(RotatorTest, TheRoleIsTakenBeforeTheForwardWrite) {
  seed(secretText(1, 2));
  auto record = rotator.GetSecret();
  ASSERT_THAT(record, IsOk());
  ASSERT_THAT(rotator.CreateNewKey(RotationAction::kActionRotate), IsOk());
  driver.onCall = [&](FakeEvent::Type, std::string_view sql) {
    if (sql.starts_with("USE ROLE")) {
      driver.FailThisCall(sfclient::FakeDriver::SnowflakeFailure(
          "002003", "02000", "Role 'SECURITYADMIN' does not exist or not authorized."));
    }
  };
  auto refused = rotator.UpdateSecret(**record, RotationAction::kActionRotate);
  ASSERT_THAT(refused, Not(IsOk()));
  EXPECT_THAT(refused.error->String(), StartsWith("could not assume useradmin role: "));
  EXPECT_TRUE(session.aws().Inputs<aws::UpdateSecretInput>().empty());
  // A revert needs no role before its write.
  driver.events.clear();
  ownTheSecret();
  ASSERT_THAT(rotator.UpdateSecret(**record, RotationAction::kActionRevert), IsOk());
  EXPECT_THAT(driver.Statements(), ::testing::IsEmpty());
}

TEST_F(RotatorTest, CreateNewKeyMakesOneOrTwoAndWrapsFailures) {
  ASSERT_THAT(rotator.CreateNewKey(RotationAction::kActionRotate), IsOk());
  EXPECT_EQ(made, std::vector<int>{2048});
  EXPECT_TRUE(rotator.keyHolder.NewPublicKey2.empty());
  made.clear();
  ASSERT_THAT(rotator.CreateNewKey(RotationAction::kActionReplacePrimary), IsOk());
  EXPECT_EQ(made, std::vector<int>{2048});
  made.clear();
  ASSERT_THAT(rotator.CreateNewKey(RotationAction::kActionReplaceBoth), IsOk());
  EXPECT_EQ(made.size(), 2u);
  EXPECT_NE(rotator.keyHolder.NewPublicKey, rotator.keyHolder.NewPublicKey2);

  int calls = 0;
  rotator.keyMaker = [&](int) -> Result<KeyPairText> {
    if (++calls >= 2) return Fail(errors::Error("no entropy"));
    return KeyPairText{};
  };
  EXPECT_THAT(rotator.CreateNewKey(RotationAction::kActionReplaceBoth),
              PrintsAs("failed to create 2nd new RSA key: no entropy"));
  EXPECT_THAT(rotator.CreateNewKey(RotationAction::kActionRotate),
              PrintsAs("failed to create new RSA key: no entropy"));
}

TEST_F(RotatorTest, UpdateSnowflakeUserActionTable) {
  rotator.keyHolder.NewPublicKey = "NEW1";
  rotator.keyHolder.NewPublicKey2 = "NEW2";
  rotator.keyHolder.PublicKey1 = "OLD1";
  rotator.keyHolder.PublicKey2 = "OLD'2\\";
  const std::pair<RotationAction, std::string> rows[] = {
      {RotationAction::kActionRotate, "RSA_PUBLIC_KEY = 'NEW1' RSA_PUBLIC_KEY_2 = 'OLD1'"},
      {RotationAction::kActionReplaceBoth, "RSA_PUBLIC_KEY = 'NEW1' RSA_PUBLIC_KEY_2 = 'NEW2'"},
      {RotationAction::kActionReplacePrimary,
       "RSA_PUBLIC_KEY = 'NEW1' RSA_PUBLIC_KEY_2 = 'OLD''2\\\\'"},
      {RotationAction::kActionRevert, "RSA_PUBLIC_KEY = 'OLD1' RSA_PUBLIC_KEY_2 = 'OLD''2\\\\'"},
  };
  ownTheSecret();
  int firstSession = 0;
  for (const auto& [action, keys] : rows) {
    SCOPED_TRACE(keys);
    driver.events.clear();
    ASSERT_THAT(rotator.UpdateSnowflakeUser(ctx, action), IsOk());
    // The role is taken once: the session keeps it, and goes back to the handle for the next.
    std::vector<std::string> want = {"ALTER USER corvane_readonly SET " + keys};
    if (firstSession == 0) want.insert(want.begin(), "USE ROLE SECURITYADMIN");
    EXPECT_THAT(driver.Statements(), ElementsAreArray(want));
    const auto statements = driver.EventsOf(FakeEvent::Type::kExec);
    if (firstSession == 0) firstSession = statements.front().session;
    EXPECT_EQ(statements.back().session, firstSession);
    EXPECT_EQ(statements.back().role, "SECURITYADMIN");
    EXPECT_EQ(driver.EventsOf(FakeEvent::Type::kRelease).size(), 1u);
  }
}

TEST_F(RotatorTest, UpdateSnowflakeUserFailures) {
  struct Row {
    const char* name;
    std::string user;
    std::string failing;  // a statement that fails
    bool loginFails;
    std::string error;  // the start of the printed error
    size_t statements;
  };
  const Row rows[] = {
      {"not a plain identifier", "x; DROP USER y", "", false,
       "cannot set the RSA keys of a Snowflake user whose name is not a plain identifier", 0},
      {"no connection", "corvane_readonly", "", true,
       "could not extablish connection to Snowflake to rotate keys: ", 0},
      {"role switch fails", "corvane_readonly", "USE ROLE", false,
       "could not assume useradmin role: ", 1},
      {"key statement fails", "corvane_readonly", "ALTER USER", false,
       "could not set corvane_readonly new RSA 1 value: ", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    driver = sfclient::FakeDriver();
    SetUp();
    ownTheSecret();
    rotator.childUserName = row.user;
    if (!row.failing.empty()) {
      driver.answers.push_back(sfclient::FakeAnswer::Fails(
          row.failing, sfclient::FakeDriver::SnowflakeFailure("003001", "42501", "denied")));
    }
    if (row.loginFails) driver.rejectedPasswords.insert("admin-pw");
    auto got = rotator.UpdateSnowflakeUser(ctx, RotationAction::kActionRotate);
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_THAT(got, errors::HasOutcome(errors::Outcome::kNotApplied));
    EXPECT_THAT(got.error->String(), StartsWith(row.error));
    EXPECT_EQ(driver.Statements().size(), row.statements);
    EXPECT_EQ(driver.EventsOf(FakeEvent::Type::kRelease).size(), row.loginFails ? 0u : 1u);
  }
}

// Snowflake holds the new keys by then: a failure here would have the run put back the secret
// alone, and the two stores would disagree.
TEST_F(RotatorTest, UpdateSnowflakeUserIgnoresAFailedReleaseAfterTheKeysAreSet) {
  ownTheSecret();
  driver.releaseErrors.emplace(1, errors::Error("cannot close the snowflake session"));
  EXPECT_THAT(rotator.UpdateSnowflakeUser(ctx, RotationAction::kActionRotate), IsOk());
  EXPECT_EQ(driver.Statements().size(), 2u);
}

TEST_F(RotatorTest, FullRotationLeavesBothStoresWithTheNewKeyPair) {
  seed(secretText(1, 2));
  ASSERT_THAT(RotateCredentials(ctx, rotator), IsOk());
  const SnowflakeSecret s = stored();
  EXPECT_EQ(s.PublicKey1, Key(3).publicKey);
  EXPECT_EQ(s.PublicKey2, Key(1).publicKey);
  // The role is taken before the secret is written, and kept for the ALTER USER.
  EXPECT_EQ(driver.Statements().at(0), "USE ROLE SECURITYADMIN");
  EXPECT_EQ(driver.Statements().at(1), "ALTER USER corvane_readonly SET RSA_PUBLIC_KEY = '" +
                                           Key(3).publicKey + "' RSA_PUBLIC_KEY_2 = '" +
                                           Key(1).publicKey + "'");
  // The validation logged in with the new key, read afresh from the secret.
  const auto logins = driver.EventsOf(FakeEvent::Type::kLogin);
  EXPECT_EQ(logins.back().fingerprint, fingerprint(3));
  EXPECT_THAT(secretHandlesClosed(), ElementsAre(true, true));
  // The admin session logged in once: the one that set the keys served the validation too.
  EXPECT_EQ(std::count_if(logins.begin(), logins.end(),
                          [](const FakeEvent& e) { return e.database == 0; }),
            1);
}

// A public key that is not its private key's (edited by hand, half-written) gives way to the
// one derived from the private key: in the record, the keys Snowflake is set to, and the write.
// The warning names the secret and the slot, never a key.
TEST_F(RotatorTest, StoredPublicKeysThatAreNotTheirPrivateKeysAreReplaced) {
  for (const int slot : {1, 2}) {
    SCOPED_TRACE(slot);
    session = aws::FakeSession("us-east-1");
    SnowflakeSecret s;
    ASSERT_THAT(snowutils::UnmarshalSnowflakeSecret(secretText(1, 2), s), IsOk());
    (slot == 1 ? s.PublicKey1 : s.PublicKey2) = Key(3).publicKey;
    seed(snowutils::MarshalSnowflakeSecret(s));
    auto sink = std::make_shared<logging::RecordingSink>();
    logging::ScopedSink guard(sink);

    auto record = rotator.GetSecret();
    ASSERT_THAT(record, IsOk());
    EXPECT_EQ((*record)->PublicKey1, Key(1).publicKey);
    EXPECT_EQ((*record)->PublicKey2, Key(2).publicKey);
    EXPECT_EQ(rotator.keyHolder.PublicKey1, Key(1).publicKey);
    EXPECT_EQ(rotator.keyHolder.PublicKey2, Key(2).publicKey);
    std::vector<std::string> warnings;
    for (const auto& r : sink->records) {
      if (r.level == logging::Level::kWarn) warnings.push_back(r.message);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0],
                HasSubstr(std::string(kSecretName) + ": the public key of slot " +
                          std::to_string(slot) + " is not the one of its private key"));
    // Past the header that every key of one size shares.
    for (int k : {1, 2, 3})
      EXPECT_THAT(warnings[0], Not(HasSubstr(Key(k).publicKey.substr(60, 40))));

    ownTheSecret();
    ASSERT_THAT(rotator.UpdateSecret(**record, RotationAction::kActionRevert), IsOk());
    EXPECT_EQ(stored().PublicKey1, Key(1).publicKey);
    EXPECT_EQ(stored().PublicKey2, Key(2).publicKey);
  }
}

// The same key in another text form is the same key: no warning, and the one-line form is used.
TEST_F(RotatorTest, StoredPublicKeysInAnotherFormAreTheSameKey) {
  std::string wrapped;
  for (size_t i = 0; i < Key(1).publicKey.size(); i += 64) {
    wrapped += Key(1).publicKey.substr(i, 64) + "\n";
  }
  const struct {
    const char* name;
    std::string text;
  } forms[] = {
      {"PEM armour", "-----BEGIN PUBLIC KEY-----\n" + wrapped + "-----END PUBLIC KEY-----\n"},
      {"line breaks", wrapped},
      {"a trailing newline", Key(1).publicKey + "\n"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    session = aws::FakeSession("us-east-1");
    SnowflakeSecret s;
    ASSERT_THAT(snowutils::UnmarshalSnowflakeSecret(secretText(1, 2), s), IsOk());
    s.PublicKey1 = form.text;
    seed(snowutils::MarshalSnowflakeSecret(s));
    auto sink = std::make_shared<logging::RecordingSink>();
    logging::ScopedSink guard(sink);

    auto record = rotator.GetSecret();
    ASSERT_THAT(record, IsOk());
    EXPECT_EQ((*record)->PublicKey1, Key(1).publicKey);
    for (const auto& r : sink->records) EXPECT_NE(r.level, logging::Level::kWarn) << r.message;
  }
}

// A revert puts the secret back only while this run's own write is current: a newer run's
// write stays, and nothing is written.
TEST_F(RotatorTest, ARevertLeavesANewerRunsWriteInPlace) {
  seed(secretText(1, 2));
  auto record = rotator.GetSecret();
  ASSERT_THAT(record, IsOk());
  ASSERT_THAT(rotator.CreateNewKey(RotationAction::kActionRotate), IsOk());
  ASSERT_THAT(rotator.UpdateSecret(**record, RotationAction::kActionRotate), IsOk());
  // Another run read this write and rotated after it.
  ASSERT_THAT(session.SecretsManager()->UpdateSecret(
                  ctx, {.SecretId = kSecretName,
                        .ClientRequestToken = "6f1d0c4e-0000-4000-8000-0000000000aa",
                        .SecretString = secretText(2, 3)}),
              IsOk());
  const size_t writes = session.aws().Inputs<aws::UpdateSecretInput>().size();

  auto reverted = rotator.UpdateSecret(**record, RotationAction::kActionRevert);
  EXPECT_THAT(reverted, HasKind<errors::SecretSuperseded>());
  ASSERT_THAT(reverted, Not(IsOk()));
  EXPECT_THAT(reverted.error->String(), HasSubstr("the secret and snowflake are left to it"));
  EXPECT_EQ(session.aws().Inputs<aws::UpdateSecretInput>().size(), writes);
  EXPECT_EQ(*session.aws().FindSecret(kSecretName, "us-east-1")->SecretString, secretText(2, 3));
}

// Once the run is interrupted, its secret reads and writes are seen through, but each ends
// within the grace of the interrupt, however long the steps before it took.
TEST_F(RotatorTest, SecretCallsAfterAnInterruptEndWithinItsGrace) {
  seed(secretText(1, 2));
  auto record = rotator.GetSecret();
  ASSERT_THAT(record, IsOk());
  ASSERT_THAT(rotator.CreateNewKey(RotationAction::kActionRotate), IsOk());
  auto cancellation = std::make_shared<context::Cancellation>();
  rotator.run = context::Context::WithCancellation(cancellation);
  // The signal comes while the forward write is in flight, after the role was taken.
  session.aws().onCall = [&](const std::string& operation) {
    if (operation == "UpdateSecret") cancellation->Cancel("interrupted by SIGTERM");
  };
  const size_t before = session.aws().calls.size();
  ASSERT_THAT(rotator.UpdateSecret(**record, RotationAction::kActionRotate), IsOk());
  ASSERT_THAT(rotator.UpdateSecret(**record, RotationAction::kActionRevert), IsOk());
  ASSERT_GT(session.aws().calls.size(), before + 2);  // writes, and the revert's version check
  for (size_t i = before; i < session.aws().calls.size(); ++i) {
    const auto& call = session.aws().calls[i];
    SCOPED_TRACE(call.operation);
    ASSERT_TRUE(call.deadline.has_value());
    EXPECT_LE(*call.deadline, *cancellation->CancelledAt() + kInterruptGrace);
  }
}

// The validation judges this run's own write: keys of a newer run's version are that run's.
TEST_F(RotatorTest, TheValidationReadsThisRunsOwnWrite) {
  seed(secretText(1, 2));
  rotator.writtenVersionId = "6f1d0c4e-0000-4000-8000-0000000000bb";  // since replaced
  auto checked = rotator.CheckKeys(ctx);
  EXPECT_THAT(checked, HasKind<errors::SecretSuperseded>());
  EXPECT_THAT(checked, PrintsAs("another rotation changed the " + std::string(kSecretName) +
                                " secret after this one wrote it; snowflake and the secret are "
                                "left to it"));
}

// A version without an id would give every run the same token: nothing is written.
TEST_F(RotatorTest, AReadWithoutAVersionIdWritesNothing) {
  seed(secretText(1, 2));
  session.aws().editGetSecretValue = [](aws::GetSecretValueOutput& out) { out.VersionId.reset(); };
  auto record = rotator.GetSecret();
  ASSERT_THAT(record, IsOk());
  ASSERT_THAT(rotator.CreateNewKey(RotationAction::kActionRotate), IsOk());
  auto written = rotator.UpdateSecret(**record, RotationAction::kActionRotate);
  ASSERT_THAT(written, Not(IsOk()));
  EXPECT_THAT(written.error->String(),
              HasSubstr("secret's current version has no id; nothing was written"));
  EXPECT_TRUE(session.aws().Inputs<aws::UpdateSecretInput>().empty());
}

// Two runs that read the same version of the secret: the first write is taken, the second is
// refused as superseded; and a run whose write was superseded after it wrote sets nothing.
TEST_F(RotatorTest, WritesAreACompareAndSwapOnTheVersionRead) {
  seed(secretText(1, 2));
  auto first = rotator.GetSecret();
  ASSERT_THAT(first, IsOk());
  const std::string read = rotator.readVersionId;
  ASSERT_FALSE(read.empty());
  ASSERT_THAT(rotator.CreateNewKey(RotationAction::kActionRotate), IsOk());
  ASSERT_THAT(rotator.UpdateSecret(**first, RotationAction::kActionRotate), IsOk());
  const std::string winner = *session.aws().Inputs<aws::UpdateSecretInput>()[0].ClientRequestToken;
  EXPECT_EQ(rotator.writtenVersionId, winner);
  EXPECT_EQ(session.aws().FindSecret(kSecretName, "us-east-1")->Current, winner);

  // The other run read the same version and made another key.
  rotator.readVersionId = read;
  rotator.keyHolder.NewPublicKey = Key(2).publicKey;
  rotator.keyHolder.NewPrivateKey = Key(2).privatePem;
  auto lost = rotator.UpdateSecret(**first, RotationAction::kActionRotate);
  EXPECT_THAT(lost, HasKind<errors::SecretSuperseded>());
  EXPECT_THAT(lost.error->String(), HasSubstr("another rotation changed the secret since this "
                                              "one read it: ResourceExistsException"));
  EXPECT_EQ(*session.aws().Inputs<aws::UpdateSecretInput>()[1].ClientRequestToken, winner);
  EXPECT_EQ(stored().PublicKey1, Key(3).publicKey);  // the winner's write stands

  // The winner's revert is a version of its own.
  rotator.writtenVersionId = winner;
  ASSERT_THAT(rotator.UpdateSecret(**first, RotationAction::kActionRevert), IsOk());
  EXPECT_NE(rotator.writtenVersionId, winner);

  // A write by another run after this one's: Snowflake is left alone.
  rotator.writtenVersionId = winner;
  driver.events.clear();
  auto set = rotator.UpdateSnowflakeUser(ctx, RotationAction::kActionRotate);
  EXPECT_THAT(set, HasKind<errors::SecretSuperseded>());
  EXPECT_THAT(set, PrintsAs("another rotation changed the " + std::string(kSecretName) +
                            " secret after this one wrote it; snowflake and the secret are left "
                            "to it"));
  // Nothing is set (the session kept the role it took when the secret was written).
  EXPECT_THAT(driver.Statements(), IsEmpty());
}

TEST_F(RotatorTest, NewSessionTakesTimezoneAloneAndLogsNoSecret) {
  seed(
      secretText(0, 0, R"(,"password":"pw","params":{"TIMEZONE":"America/Denver"},"port":"8443")"));
  auto sink = std::make_shared<logging::RecordingSink>();
  logging::ScopedSink installed(sink);
  auto got = getNewSFSession(ctx, {&session, kSecretName, &driver}, true);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->config.Params, (std::map<std::string, std::string>{{"TIMEZONE", "UTC"}}));
  EXPECT_EQ(got->config.Authenticator, sfclient::Authenticator::kSnowflake);
  EXPECT_EQ(got->secretDescription.Name, kSecretName);
  EXPECT_TRUE(driver.events.empty());  // opening does not log in

  ASSERT_EQ(sink->records.size(), 1u);
  const logging::Record& r = sink->records[0];
  EXPECT_EQ(r.level, logging::Level::kDebug);
  EXPECT_EQ(r.message, "snowflake connection config");
  std::vector<std::string> names;
  for (const auto& f : r.fields) names.push_back(f.name);
  EXPECT_THAT(names, ElementsAre("host", "port", "account", "warehouse", "user"));
  EXPECT_EQ(std::get<int64_t>(r.fields[1].value), 8443);
}

TEST_F(RotatorTest, NewSessionFailures) {
  const std::string name = kSecretName;
  EXPECT_THAT(getNewSFSession(ctx, {&session, name, &driver}, true).error().String(),
              StartsWith("cannot find secret " + name + ": "));

  seed(secretText(1, 2, R"(,"account":"")"));
  EXPECT_THAT(getNewSFSession(ctx, {&session, name, &driver}, true),
              PrintsAs("cannot get snowflake session: snowflake account is empty"));

  session.aws().editDescribeSecret = [](aws::DescribeSecretOutput& out) { out.ARN.reset(); };
  EXPECT_THAT(getNewSFSession(ctx, {&session, name, &driver}, true),
              PrintsAs("cannot get snowflake master credentials: cannot parse : arn: invalid "
                       "prefix"));
}

}  // namespace
}  // namespace tidewheel
