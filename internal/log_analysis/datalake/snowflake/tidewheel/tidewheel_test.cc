/*
 * Runs the whole rotation against fake AWS and Snowflake services. World holds the state both
 * sides share: three secrets, the driver and a key maker with a fixed answer. One test follows a
 * successful run through its statements and AWS calls; the other breaks one step per row and
 * checks the error's start and whether the read-only user had already been rotated.
 */
#include "internal/log_analysis/datalake/snowflake/tidewheel/tidewheel.h"

#include <gtest/gtest.h>

#include "internal/log_analysis/datalake/snowflake/snowutils/test_keys.h"
#include "pkg/aws/fake_session.h"
#include "pkg/errors/matchers.h"
#include "pkg/sfclient/fake_driver.h"
#include "pkg/timeutil/fake_clock.h"

namespace tidewheel {
namespace {

using errors::IsOk;
using sfclient::FakeEvent;
using snowutils::SnowflakeSecret;
using snowutils::testkeys::Key;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

// The digits are the account id the run gets from STS; it appends them to the secret prefixes, so
// these names must match what it builds.
constexpr char kReadOnly[] = "corvane-managed-readonly-secret-123456789012";
constexpr char kAdmin[] = "corvane-managed-admin-secret-123456789012";

// Both slots are filled, so the rotation has a pair of existing keys to start from.
std::string serviceSecret(const std::string& user) {
  SnowflakeSecret s{.Account = "acct",
                    .Host = "h.example",
                    .Port = "443",
                    .PrivateKey1 = Key(1).privatePem,
                    .PrivateKey2 = Key(2).privatePem,
                    .PrivateKey1CreateTimestamp = "t1",
                    .PrivateKey2CreateTimestamp = "t2",
                    .PublicKey1 = Key(1).publicKey,
                    .PublicKey2 = Key(2).publicKey,
                    .User = user,
                    .Warehouse = "wh"};
  return snowutils::MarshalSnowflakeSecret(s);
}

// The AWS and Snowflake of a run: the user-admin secret, both users' secrets with keys 1 and 2,
// and a key maker that hands out key 3.
struct World {
  // The order matters: the failure rows remove secrets by position, with user-admin first,
  // read-only second and admin last.
  World() {
    aws().AddSecret("corvane-useradmin-secret",
                    R"({"account":"acct","user":"useradmin","password":"admin-pw"})", "us-east-1");
    // Only this secret is given a KMS key, so the updates can show that each user's own setting is
    // carried over.
    aws().AddSecret(kReadOnly, serviceSecret("corvane_readonly"), "us-east-1", "key-ro");
    aws().AddSecret(kAdmin, serviceSecret("corvane_admin"), "us-east-1");
  }

  aws::FakeAws& aws() { return session.aws(); }

  // Reads slot 1's public key from the stored secret. The secret must exist, because the lookup
  // result is dereferenced unchecked.
  std::string publicKey1(const char* name) {
    SnowflakeSecret s;
    EXPECT_THAT(
        snowutils::UnmarshalSnowflakeSecret(*aws().FindSecret(name, "us-east-1")->SecretString, s),
        IsOk());
    return s.PublicKey1;
  }

  // Runs the rotation with the fakes. The key maker records the size asked for and hands out key 3
  // each time, so a rotated user is recognised by key 3 in slot 1.
  Result<void> run() {
    return Tidewheel(context::Context::Background(), {&session, "corvane-useradmin-secret"},
                     {.sfDriver = driver, .clock = clock, .keyMaker = [this](int bits) {
                        made.push_back(bits);
                        KeyPairText out;
                        out.publicKey = Key(3).publicKey;
                        out.privateKey = Key(3).privatePem;
                        return Result<KeyPairText>(std::move(out));
                      }});
  }

  aws::FakeSession session{"us-east-1"};
  sfclient::FakeDriver driver;
  timeutil::FakeClock clock;
  std::vector<int> made;
};

TEST(TidewheelTest, RotatesTheReadOnlyUserThenTheAdminUserOnTheOneAdminHandle) {
  World w;
  ASSERT_THAT(w.run(), IsOk());
  auto& driver = w.driver;
  auto& aws = w.aws();
  EXPECT_EQ(w.publicKey1(kReadOnly), Key(3).publicKey);
  EXPECT_EQ(w.publicKey1(kAdmin), Key(3).publicKey);
  // One new key per user, each of kSecretSizeBits.
  EXPECT_EQ(w.made, (std::vector<int>{4096, 4096}));

  std::vector<std::string> alters;
  for (const auto& e : driver.EventsOf(FakeEvent::Type::kExec)) {
    // Index 0 is the first handle opened, the user-admin one. Each user's secret lookup opens a
    // handle as well, so a statement sent on one of those would show another index.
    EXPECT_EQ(e.database, 0u) << e.sql;  // every statement on the user-admin handle
    // 25 characters are "ALTER USER " (11) and 14 of what follows: enough for "corvane_readon",
    // and for "corvane_admin" with its trailing space.
    if (e.sql.starts_with("ALTER USER ")) alters.push_back(e.sql.substr(0, 25));
  }
  EXPECT_THAT(alters, ElementsAre("ALTER USER corvane_readon", "ALTER USER corvane_admin "));
  EXPECT_EQ(driver.opened[0].User, "useradmin");

  const auto ops = aws.Operations();
  // The user-admin secret is described and read before STS is asked for the account, and no
  // service user's secret can be named until that answer is in.
  EXPECT_THAT(std::vector<std::string>(ops.begin(), ops.begin() + 3),
              ElementsAre("DescribeSecret", "GetSecretValue", "GetCallerIdentity"));
  const auto updates = aws.Inputs<aws::UpdateSecretInput>();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].SecretId, kReadOnly);
  EXPECT_EQ(updates[0].KmsKeyId, std::optional<std::string>("key-ro"));
  EXPECT_EQ(updates[1].SecretId, kAdmin);
  // The admin secret has no KMS key; the update carries an empty string, not an absent value.
  EXPECT_EQ(updates[1].KmsKeyId, std::optional<std::string>(""));
}

// Each row breaks one step and expects that step's message. Failures that come after the read-only
// user's rotation must leave its new key in place.
TEST(TidewheelTest, FirstFailureEndsTheRunWithItsStep) {
  struct Row {
    const char* name;
    std::function<void(World&)> arrange;
    std::string error;  // the start of the printed error
    bool readOnlyRotated;
  };
  // The refused admin login shows up under the read-only rotation, not under the user-admin
  // lookup, because opening a handle does not log in; the first use does.
  const Row rows[] = {
      {"user-admin secret missing",
       [](World& t) { t.aws().secrets.erase(t.aws().secrets.begin()); },
       "unable to retrieve user admin credentials: cannot find secret corvane-useradmin-secret: ",
       false},
      {"no account from STS",
       [](World& t) { t.aws().FailCall("GetCallerIdentity", 1, "ExpiredToken", "old"); },
       "unable to access AWS account information: ", false},
      {"read-only secret missing",
       [](World& t) { t.aws().secrets.erase(t.aws().secrets.begin() + 1); },
       std::string("unable to retrieve corvane read-only user information: cannot find secret ") +
           kReadOnly + ": ",
       false},
      {"admin login refused", [](World& t) { t.driver.rejectedPasswords.insert("admin-pw"); },
       "unable to rotate corvane read-only user credentials: ", false},
      {"admin secret missing", [](World& t) { t.aws().secrets.pop_back(); },
       std::string("unable to retrieve corvane admin user information: cannot find secret ") +
           kAdmin + ": ",
       true},
      {"read-only secret write fails",
       [](World& t) { t.aws().FailCall("UpdateSecret", 1, "KMSAccessDeniedException", "no"); },
       std::string(
           "unable to rotate corvane read-only user credentials: error in RotateCredentials "
           "while updating AWS secret: could not update the "
           "arn:aws:secretsmanager:us-east-1:123456789012:secret:") +
           kReadOnly + "-",
       false},
      {"admin user's rotation fails",
       [](World& t) {
         // Matches only the admin user's statement, so the read-only rotation before it goes
         // through.
         t.driver.answers.push_back(sfclient::FakeAnswer::Fails(
             "ALTER USER corvane_admin",
             sfclient::FakeDriver::SnowflakeFailure("003001", "42501", "denied")));
       },
       "unable to rotate corvane admin user credentials: could not set corvane_admin new RSA 1 "
       "value: ",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new World per row, so neither removed secrets nor queued faults carry over.
    World t;
    row.arrange(t);
    auto got = t.run();
    ASSERT_THAT(got, Not(IsOk()));
    EXPECT_THAT(got.error().String(), StartsWith(row.error));
    // The row that removes the read-only secret has nothing to read here, and publicKey1 would
    // dereference a null pointer.
    if (t.aws().FindSecret(kReadOnly, "us-east-1") != nullptr) {
      // Compares two truths: slot 1 holds key 3 exactly when the row expects a finished rotation.
      EXPECT_EQ(t.publicKey1(kReadOnly) == Key(3).publicKey, row.readOnlyRotated);
    }
  }
}

}  // namespace
}  // namespace tidewheel
