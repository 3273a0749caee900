/*
 * Runs the whole provisioning run against an in-memory AWS and Snowflake and checks three things
 * together: the returned record, the error text, and the calls the fakes logged. World holds the
 * fakes and a valid input; a test scripts a departure in it first, then starts the run, then reads
 * the fakes. Tests that need a signal pass a cancellable context instead of calling World's Run,
 * some of them through RunNoticed, which records the interrupt notices and lets a hook act while a
 * step is in flight. The last test leaves World aside and calls two KMS steps directly with a fake
 * that gives malformed replies.
 */
#include "internal/log_analysis/datalake/snowflake/keelmark/keelmark.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/aws/fake_session.h"
#include "pkg/errors/matchers.h"
#include "pkg/sfclient/fake_driver.h"

namespace keelmark {
namespace {

using sfclient::FakeAnswer;
using sfclient::FakeEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The login credential of World's input. The row for a refused login puts this same value among
// the driver's rejected passwords, so the two must stay equal.
constexpr char kPassword[] = "orgadmin-pa55word";
// An admin secret left by an earlier run for "acme" whose CREATE ACCOUNT failed.
constexpr char kStaleSecret[] =
    R"({"account":"brindlecove-acme","host":"h","password":"old-pa55","user":"ADMIN"})";

// A run against an in-memory AWS and Snowflake, where everything succeeds unless a test says.
struct World {
  // Secrets are kept per region: tests that seed the admin secret name this region, and
  // AdminSecret looks it up there, so a change here must be made in those places too.
  aws::FakeSession session{"us-west-2"};
  // Its answers are matched by statement text, the earliest match winning, and an answer is not
  // used up: one SHOW ACCOUNTS answer can serve several lookups in a run.
  sfclient::FakeDriver driver;
  NewSFAccountInput input;

  World() {
    // Points into this same object, so a World must stay where it was built: a copy would still
    // refer to the session of the first one.
    input.AWSSession = &session;
    input.AWSAccountID = "123456789012";
    input.SFHost = "CORVORG1.us-east-1.snowflakecomputing.com";
    input.SFAccount = "CORVORG1";
    input.SFNewAccountName = "acme";
    input.SFNewAccountRegion = "AWS_US_WEST_2";
    input.SFNewAccountUserName = "CORVANEACCOUNTADMIN";
    input.SFNewAccountType = "DEV";
    input.SFUser = "orgadmin";
    input.SFCredential = kPassword;
    // The one scripted answer of a plain World. With no listing scripted, the run takes the
    // account as not existing yet. Tests that want another outcome insert their answer in front of
    // this one.
    driver.answers.push_back(FakeAnswer::Text(
        "CREATE ACCOUNT", R"({"accountLocator":"XY12345","url":"https://acme.example.com"})"));
  }
  aws::FakeAws& aws() { return session.aws(); }
  // The background context cannot be cancelled, so a test with a signal calls NewSnowflakeAccount
  // itself.
  std::pair<NewSFAccountOutput, std::optional<errors::Error>> Run() {
    return NewSnowflakeAccount(context::Context::Background(), input, driver);
  }
  // Points into the fake's own store and is null when no such secret exists, which several tests
  // use as proof that nothing was written.
  const aws::FakeAws::Secret* AdminSecret() {
    return aws().FindSecret(std::string(kSecretName), "us-west-2");
  }
};

// The URL a record starts with for World's default account name. It stays in the record until
// CREATE ACCOUNT gives an answer that can be parsed, so failing runs still show it. A test that
// changes the account name and then fails has to spell out its own host.
std::string Host() { return "brindlecove-acme." + std::string(kSnowflakeServiceDomain); }

// SHOW ACCOUNTS as the service lists `names`, read by column name, not position.
FakeAnswer ExistingAccounts(const std::vector<std::string>& names) {
  std::vector<sfclient::Row> rows;
  for (const auto& name : names) rows.push_back({"BRINDLECOVE", name, "AWS_US_WEST_2"});
  // Matches any SHOW ACCOUNTS whatever name follows LIKE, so the run itself must compare the
  // listed names. With OTHER listed, the lookup of acme gets that row too and must still conclude
  // that acme is absent.
  return FakeAnswer::Rows("SHOW ACCOUNTS",
                          {"organization_name", "account_name", "snowflake_region"}, rows);
}

// One table for the ways a run can end. A row that breaks a late step still expects the marks of
// the earlier ones: when CREATE ACCOUNT fails, SecretCreated is true and both the ARN and the
// command are filled in, while AccountCreated and Success stay false.
TEST(NewSnowflakeAccountTest, OutputRecordAtEveryWayOut) {
  const errors::Error boom("boom");
  struct Row {
    const char* name;
    std::function<void(World&)> setUp;
    bool success, accountCreated, secretCreated;
    std::string mode, url;
    // Only whether the two fields are filled: the ARN is made up by the fake and the command holds
    // generated text, so the table cannot state them.
    bool hasArn, hasCommand;
    std::string error;  // "" for none; otherwise a prefix of its text
  };
  const Row rows[] = {
      {"settings rejected", [](World& w) { w.input.SFUser = ""; }, false, false, false,
       "create account", Host(), false, false,
       "could not connect to parent organization account: "},
      {"login refused", [](World& w) { w.driver.rejectedPasswords.insert(kPassword); }, false,
       false, false, "create account", Host(), false, false,
       "could not establish dedicated connection to parent organization account: "},
      {"connectivity check", [](World& w) { w.input.TestConnection = true; }, true, false, false,
       "testConnection", Host(), false, false, ""},
      {"connectivity check wins over dry run",
       [](World& w) { w.input.TestConnection = w.input.DryRun = true; }, true, false, false,
       "testConnection", Host(), false, false, ""},
      {"ping fails with both flags",
       [&](World& w) {
         // With both flags set and a failing ping the record keeps the mode it started with, "dry
         // run". It becomes "testConnection" once the ping has succeeded, as the row above shows.
         w.input.TestConnection = w.input.DryRun = true;
         w.driver.pingErrors.emplace(1, boom);
       },
       false, false, false, "dry run", Host(), false, false, "boom"},
      {"ping fails",
       [&](World& w) {
         // With the connectivity flag alone the starting mode is "connectivity check", so this
         // record and that of a successful check differ in Mode as well as in Success.
         w.input.TestConnection = true;
         w.driver.pingErrors.emplace(1, boom);
       },
       false, false, false, "connectivity check", Host(), false, false, "boom"},
      {"identifier rejected before anything is written",
       [](World& w) { w.input.SFNewAccountName = ""; }, false, false, false, "create account",
       "brindlecove-." + std::string(kSnowflakeServiceDomain), false, false,
       "invalid SFNewAccountName"},
      {"random bytes fail",
       [](World& w) { w.aws().FailCall("GenerateRandom", 1, "KMSInternalException", "down", 500); },
       false, false, false, "create account", Host(), false, false,
       "error on generating secure credential: KMSInternalException"},
      {"alias listing fails",
       [](World& w) { w.aws().FailCall("ListAliases", 1, "AccessDeniedException", "no"); }, false,
       false, false, "create account", Host(), false, false,
       "could not check if kms alias corvane-managed-secret-key already exists: "
       "AccessDeniedException"},
      {"key creation fails",
       [](World& w) { w.aws().FailCall("CreateKey", 1, "LimitExceededException", "too many"); },
       false, false, false, "create account", Host(), false, false,
       "could not create kms key corvane-managed-secret-key: error creating kms key: "
       "LimitExceededException"},
      {"alias creation fails",
       [](World& w) { w.aws().FailCall("CreateAlias", 1, "AlreadyExistsException", "taken"); },
       false, false, false, "create account", Host(), false, false,
       "could not create kms key corvane-managed-secret-key: error creating alias for kms key: "
       "AlreadyExistsException"},
      {"secret lookup fails",
       [](World& w) { w.aws().FailCall("DescribeSecret", 1, "AccessDeniedException", "no"); },
       false, false, false, "create account", Host(), false, false,
       "could not check if secret corvane-managed-accountadmin-secret already exists: "
       "AccessDeniedException"},
      {"secret creation fails",
       [](World& w) { w.aws().FailCall("CreateSecret", 1, "EncryptionFailure", "no key"); }, false,
       false, false, "create account", Host(), false, false, "EncryptionFailure"},
      {"secret update fails",
       [](World& w) {
         // A stored secret sends the run down the update path instead of the create path. Its
         // account, after the prefix, is the requested acme, so the check for another live account
         // lets it through.
         w.aws().AddSecret(std::string(kSecretName), kStaleSecret, "us-west-2");
         w.aws().FailCall("UpdateSecret", 1, "InternalServiceError", "down", 500);
       },
       false, false, false, "create account", Host(), false, false,
       "could not update secret corvane-managed-accountadmin-secret: InternalServiceError"},
      {"dry run complete", [](World& w) { w.input.DryRun = true; }, true, false, true, "dry run",
       Host(), true, true, ""},
      {"role switch fails before anything is written",
       [](World& w) {
         w.driver.answers.insert(
             w.driver.answers.begin(),
             FakeAnswer::Fails(
                 "USE ROLE", sfclient::FakeDriver::SnowflakeFailure("003001", "42501", "denied")));
       },
       false, false, false, "create account", Host(), false, false,
       "could not assume orgadmin role: "},
      {"account listing fails",
       [](World& w) {
         // The listing decides whether a stored password may be replaced, so a listing that fails
         // must end the run; taking it as "no such account" would let the run go on to write.
         w.driver.answers.insert(
             w.driver.answers.begin(),
             FakeAnswer::Fails("SHOW ACCOUNTS", sfclient::FakeDriver::SnowflakeFailure(
                                                    "003001", "42501", "denied")));
       },
       false, false, false, "create account", Host(), false, false,
       "could not check whether account acme already exists: "},
      {"account exists",
       [](World& w) {
         // Seeded so that the untouched stored value can be compared after the run, not merely
         // found absent. The listed ACME must stop a request for acme, so the comparison ignores
         // case.
         w.aws().AddSecret(std::string(kSecretName), kStaleSecret, "us-west-2");
         w.driver.answers.insert(w.driver.answers.begin(), ExistingAccounts({"ACME"}));
       },
       false, false, false, "create account", Host(), false, false,
       "account acme already exists in the organization; the admin secret "
       "corvane-managed-accountadmin-secret was left untouched"},
      {"account exists, dry run",
       [](World& w) {
         w.input.DryRun = true;
         w.driver.answers.insert(w.driver.answers.begin(), ExistingAccounts({"ACME"}));
       },
       false, false, false, "dry run", Host(), false, false, "account acme already exists"},
      {"listing without the account's name",
       [](World& w) {
         // The listing has a row but no column to read a name from. That has to be an error:
         // treated as an empty listing it would mean that the account does not exist.
         w.driver.answers.insert(
             w.driver.answers.begin(),
             FakeAnswer::Rows("SHOW ACCOUNTS", {"organization_name"}, {{"BRINDLECOVE"}}));
       },
       false, false, false, "create account", Host(), false, false,
       "could not check whether account acme already exists: SHOW ACCOUNTS gave no "
       "account_name"},
      {"only names that match the pattern's wildcards",
       [](World& w) {
         // In a LIKE pattern an underscore stands for any one character, so asking for my_acct may
         // list MYXACCT as well. The run must compare whole names: neither that one nor the longer
         // MY_ACCT_2 counts as the requested account, and the run goes through.
         w.input.SFNewAccountName = "my_acct";
         w.driver.answers.insert(w.driver.answers.begin(),
                                 ExistingAccounts({"MYXACCT", "MY_ACCT_2"}));
       },
       true, true, true, "create account", "https://acme.example.com", true, true, ""},
      {"statement fails",
       [](World& w) {
         // Goes in front because World already holds an answer for CREATE ACCOUNT, which would win
         // if it came first. The secret is written before the statement is sent, so the record
         // still reports it.
         w.driver.answers.insert(
             w.driver.answers.begin(),
             FakeAnswer::Fails("CREATE ACCOUNT", sfclient::FakeDriver::SnowflakeFailure(
                                                     "002002", "42710", "already exists")));
       },
       false, false, true, "create account", Host(), true, true,
       "error returned while attempting to run CreateAccount command: "},
      {"empty result",
       [](World& w) {
         // An empty answer does not count as an account created, although the statement itself
         // reported no failure.
         w.driver.answers.insert(w.driver.answers.begin(), FakeAnswer::Text("CREATE ACCOUNT", ""));
       },
       false, false, true, "create account", Host(), true, true,
       "running CreateAccount command returned an empty string"},
      {"unparseable result",
       [](World& w) {
         w.driver.answers.insert(w.driver.answers.begin(),
                                 FakeAnswer::Text("CREATE ACCOUNT", "{oops"));
       },
       false, false, true, "create account", Host(), true, true,
       "error returned while attempting to unmarshall {oops: "},
      {"result without url",
       [](World& w) {
         // The answer's url replaces the starting host name even when it is missing, so URL ends
         // up empty, and the run still counts as a success.
         w.driver.answers.insert(w.driver.answers.begin(),
                                 FakeAnswer::Text("CREATE ACCOUNT", R"({"accountName":"ACME"})"));
       },
       true, true, true, "create account", "", true, true, ""},
      {"account created", [](World&) {}, true, true, true, "create account",
       "https://acme.example.com", true, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new World for each row, so that scripted failures, stored secrets and logged calls do not
    // carry over. The row's change comes after the constructor and can therefore override its
    // defaults.
    World w;
    row.setUp(w);
    auto [out, err] = w.Run();
    EXPECT_EQ(out.Success, row.success);
    EXPECT_EQ(out.AccountCreated, row.accountCreated);
    EXPECT_EQ(out.SecretCreated, row.secretCreated);
    EXPECT_EQ(out.Mode, row.mode);
    EXPECT_EQ(out.URL, row.url);
    // Expected on every row, even those that fail before the login, because the record takes it
    // from the input at the start.
    EXPECT_EQ(out.TargetAccount, "123456789012");
    EXPECT_EQ(!out.SecretARN.empty(), row.hasArn);
    EXPECT_EQ(!out.CommandRun.empty(), row.hasCommand);
    if (row.error.empty()) {
      EXPECT_FALSE(err.has_value()) << err->String();
    } else {
      // A fatal assertion leaves the whole test function, so a row that wrongly succeeds also
      // keeps the rows after it from running.
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->String().substr(0, row.error.size()), row.error) << err->String();
    }
    // Whatever happened, a connection that was taken went back to its handle.
    const auto logins = w.driver.EventsOf(FakeEvent::Type::kLogin);
    // The emptiness test must come first, since logins[0] does not exist when no login was
    // attempted. A refused login is logged as well, with ok false, and takes no connection that
    // would have to be given back.
    const bool loggedIn = !logins.empty() && logins[0].ok;
    EXPECT_EQ(w.driver.EventsOf(FakeEvent::Type::kRelease).size(), loggedIn ? 1u : 0u);
    // Nothing was written unless the record says so (some rows start with a stored secret).
    if (!row.secretCreated && w.AdminSecret() != nullptr) {
      // Holds because the failing rows that seed a secret seed exactly this text. A new row with
      // another stored value would need its own comparison.
      EXPECT_EQ(*w.AdminSecret()->SecretString, kStaleSecret);
    }
    // Whatever the mode, no run makes a key or writes a secret for an account that exists.
    if (row.error.starts_with("account acme already exists")) {
      // Stricter than "nothing written": not even a read such as DescribeSecret is allowed, so the
      // account check has to come before the first AWS call. The rows are picked by their expected
      // error text, and a changed wording there would silently drop them from this check.
      EXPECT_TRUE(w.aws().calls.empty());
    }
  }
}

// The account name, region and other identifiers end up in SQL text, so they have to be checked
// before anything is sent. Here even USE ROLE, the first statement of a normal run, must be
// absent.
TEST(NewSnowflakeAccountTest, RejectedIdentifierCallsNoAwsOperationAndNoStatement) {
  World w;
  w.input.SFNewAccountRegion = "us-west-2";  // a hyphen is no plain identifier
  // This value names no account, so a run that got as far as reading it would fail with a
  // different message. The error naming SFNewAccountRegion thus shows that the identifier check
  // came first.
  w.aws().AddSecret(std::string(kSecretName), R"({"password":"old"})", "us-west-2");
  auto [out, err] = w.Run();
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->String(), HasSubstr("SFNewAccountRegion"));
  EXPECT_TRUE(w.aws().calls.empty());
  EXPECT_TRUE(w.driver.Statements().empty());
  EXPECT_EQ(*w.AdminSecret()->SecretString, R"({"password":"old"})");
}

// The full successful run, checked end to end: the password in the secret must be the one in the
// statement, and the key in the secret must be the one behind the alias.
TEST(NewSnowflakeAccountTest, CreatesKeyAliasAndSecretAndRunsTheStatementUnderOrgadmin) {
  World w;
  auto [out, err] = w.Run();
  ASSERT_FALSE(err.has_value()) << err->String();

  // The order matters. The secret lookup and the random bytes come before CreateKey, so a failure
  // in either leaves no key behind; the key and its alias come before the secret, which is
  // encrypted with that key.
  EXPECT_THAT(w.aws().Operations(), ElementsAre("DescribeSecret", "GenerateRandom", "ListAliases",
                                                "CreateKey", "CreateAlias", "CreateSecret"));
  EXPECT_EQ(w.aws().Inputs<aws::GenerateRandomInput>()[0].NumberOfBytes, 64);
  const auto key = w.aws().Inputs<aws::CreateKeyInput>()[0];
  EXPECT_EQ(key.Description, "Corvane Snowflake KMS Key");
  // Usage, spec and policy are left unset, so KMS applies its defaults.
  EXPECT_FALSE(key.KeyUsage || key.KeySpec || key.Policy);
  // Fatal, because the next line reads the first key.
  ASSERT_EQ(w.aws().keys.size(), 1u);
  const std::string keyArn = w.aws().keys[0].Arn;
  const auto alias = w.aws().Inputs<aws::CreateAliasInput>()[0];
  EXPECT_EQ(alias.AliasName, "alias/corvane-managed-secret-key");
  EXPECT_EQ(alias.TargetKeyId, keyArn);

  const auto create = w.aws().Inputs<aws::CreateSecretInput>()[0];
  EXPECT_EQ(create.Name, "corvane-managed-accountadmin-secret");
  EXPECT_EQ(create.Description,
            "Stores the Corvane Snowflake credentials for the CORVANEACCOUNTADMIN user");
  // Without a key in the request Secrets Manager would fall back on the account's default key, and
  // the key made a moment ago would go unused.
  EXPECT_EQ(create.KmsKeyId, keyArn);
  // The ordered variant keeps the members as they stand in the text. The plain json type sorts
  // them by name, and as the expected order is alphabetical, the check below would then pass for
  // any order.
  const auto secret = nlohmann::ordered_json::parse(*w.AdminSecret()->SecretString);
  std::vector<std::string> keys;
  for (const auto& [k, v] : secret.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("account", "host", "password", "user"));
  EXPECT_EQ(secret["account"], "brindlecove-acme");
  EXPECT_EQ(secret["host"], Host());
  EXPECT_EQ(secret["user"], "CORVANEACCOUNTADMIN");
  // None of the four values contains a space, so a space found here could only come from
  // formatting.
  EXPECT_EQ(w.AdminSecret()->SecretString->find(' '), std::string::npos);  // compact

  const std::string password = secret["password"];
  // Base64 turns each 3 bytes into 4 characters: 63 of the 64 bytes give 84, and the last byte
  // gives 2 more plus "==", 88 in all. The padding therefore starts at index 86.
  EXPECT_EQ(password.size(), 88u);
  EXPECT_EQ(password.substr(86), "==");
  // None of these characters is a quote or a backslash, so the password can stand inside the
  // statement's single-quoted literal without escaping.
  EXPECT_EQ(password.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);

  // Every statement on the one dedicated connection, under the role of the first.
  const auto statements = w.driver.Statements();
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0], "USE ROLE ORGADMIN;");
  EXPECT_EQ(statements[1], "SHOW ACCOUNTS LIKE 'acme'");
  // The same password as in the stored secret; if the two differed, the secret would not open the
  // new account.
  EXPECT_THAT(statements[2], HasSubstr("ADMIN_PASSWORD = '" + password + "'"));
  const auto queries = w.driver.EventsOf(FakeEvent::Type::kQuery);
  // Two of the three statements: USE ROLE is not logged as a query. These two are the ones that
  // need the ORGADMIN role.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].role, "ORGADMIN");
  EXPECT_EQ(queries[1].role, "ORGADMIN");
  // USE ROLE holds for its own session, so a statement sent after a second login would not have
  // the role.
  EXPECT_EQ(w.driver.EventsOf(FakeEvent::Type::kLogin).size(), 1u);

  ASSERT_EQ(w.driver.opened.size(), 1u);
  const sfclient::Config& config = w.driver.opened[0];
  EXPECT_EQ(config.Account, "CORVORG1");
  EXPECT_EQ(config.User, "orgadmin");
  EXPECT_EQ(config.Host, "CORVORG1.us-east-1.snowflakecomputing.com");
  EXPECT_EQ(config.Port, 443);
  EXPECT_EQ(config.Authenticator, sfclient::Authenticator::kSnowflake);

  // The record is printed by the entry, so it carries a copy of the statement with the password
  // replaced, while the statement that was sent holds the real one.
  EXPECT_THAT(out.CommandRun, HasSubstr("ADMIN_PASSWORD = 'REDACTED'"));
  EXPECT_THAT(out.CommandRun, Not(HasSubstr(password)));
  // Runs of spaces and line breaks are gone from the recorded command, so it prints as one line.
  EXPECT_EQ(out.CommandRun.find("  "), std::string::npos);
  EXPECT_EQ(out.CommandRun.find('\n'), std::string::npos);
  EXPECT_EQ(out.SecretARN, w.AdminSecret()->Arn);
}

// The path with nothing to create: the alias is found and the secret exists, so the run makes no
// key and updates the secret in place.
TEST(NewSnowflakeAccountTest, AliasOnTheLastPageIsUsedAndAnExistingSecretIsUpdated) {
  World w;
  w.input.DryRun = true;
  // Five aliases at two a page make three pages, 2 + 2 + 1, with the wanted one alone on the last.
  // That accounts for the three ListAliases calls expected below.
  w.aws().aliasPageSize = 2;
  // The upper-case entry is a decoy, since alias names are case-sensitive. A comparison that
  // ignored case would stop on the second page and encrypt the secret with "other-key".
  for (const char* other : {"alias/a", "alias/b", "alias/c", "alias/CORVANE-MANAGED-SECRET-KEY"}) {
    w.aws().AddAlias(other, "other-key");
  }
  w.aws().AddAlias("alias/corvane-managed-secret-key", "target-key-id");
  // Names acme, the account being requested, so it may be replaced without asking Snowflake about
  // a second account.
  w.aws().AddSecret(std::string(kSecretName), kStaleSecret, "us-west-2");

  auto [out, err] = w.Run();
  ASSERT_FALSE(err.has_value()) << err->String();
  EXPECT_THAT(w.aws().Operations(),
              ElementsAre("DescribeSecret", "GetSecretValue", "GenerateRandom", "ListAliases",
                          "ListAliases", "ListAliases", "UpdateSecret"));
  const auto pages = w.aws().Inputs<aws::ListAliasesInput>();
  // The first request carries no marker. Later ones must pass on the marker of the page before,
  // otherwise they would fetch the first page again.
  EXPECT_FALSE(pages[0].Marker.has_value());
  EXPECT_FALSE(pages[0].Limit.has_value());
  EXPECT_TRUE(pages[2].Marker.has_value());
  const auto update = w.aws().Inputs<aws::UpdateSecretInput>()[0];
  EXPECT_EQ(update.SecretId, "corvane-managed-accountadmin-secret");
  EXPECT_EQ(update.KmsKeyId, "target-key-id");
  // The update sends the key as well as the value, so a secret stored under another key moves to
  // the alias's key.
  EXPECT_EQ(w.AdminSecret()->KmsKeyId, "target-key-id");
  // SecretCreated also means "written by this run": it is true for an update of a secret that was
  // there before.
  EXPECT_TRUE(out.SecretCreated);
  EXPECT_EQ(out.Mode, "dry run");
  // A dry run only reads in Snowflake.
  EXPECT_THAT(w.driver.Statements(),
              ElementsAre("USE ROLE ORGADMIN;", "SHOW ACCOUNTS LIKE 'acme'"));
}

TEST(NewSnowflakeAccountTest, AnInterruptedRunStopsBeforeTheSecretIsWritten) {
  World w;
  // Shared between the context and the hook below, so that the hook can cancel the run from inside
  // an AWS call.
  auto cancellation = std::make_shared<context::Cancellation>();
  // The signal comes while the password is drawn: the in-memory KMS does not notice it, so the
  // run itself must, before it makes a key.
  w.aws().onCall = [&](const std::string& operation) {
    if (operation == "GenerateRandom") cancellation->Cancel("interrupted by SIGTERM");
  };
  auto [out, err] =
      NewSnowflakeAccount(context::Context::WithCancellation(cancellation), w.input, w.driver);
  ASSERT_TRUE(err.has_value());
  // True at this point because the calls made so far, the secret lookup and the random bytes,
  // change nothing.
  EXPECT_EQ(err->String(), "interrupted by SIGTERM; nothing was written");
  EXPECT_FALSE(out.SecretCreated);
  EXPECT_EQ(w.AdminSecret(), nullptr);
  EXPECT_THAT(w.driver.Statements(), Not(::testing::Contains(HasSubstr("CREATE ACCOUNT"))));
  // Checked before CreateKey: a key is never made that its alias might not follow.
  EXPECT_THAT(w.aws().Operations(), Not(::testing::Contains("CreateKey")));
}

// A write or statement whose answer never came is read back; a clear refusal is not.
TEST(NewSnowflakeAccountTest, WritesWithoutAnAnswerAreReadBack) {
  // A failure while receiving: the request may have reached the service, so the error alone does
  // not say whether the write took effect.
  const errors::Error lost("connection reset",
                           errors::TransportError{errors::TransportError::Reason::kReceive});
  {
    SCOPED_TRACE("CreateSecret without an answer, not applied");
    World w;
    // The fake fails the call without storing anything. The read-back then finds no secret, which
    // settles the write as not applied, and the error needs no remark about an unknown outcome.
    w.aws().FailCall("CreateSecret", 1, lost);
    auto [out, err] = w.Run();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->String(), "connection reset");  // known: not written
    EXPECT_FALSE(out.SecretCreated);
    EXPECT_EQ(w.aws().Operations().back(), "DescribeSecret");
    // The token is also the id of the version written, which is what the read-back looks for.
    // Without one there would be no way to tell this run's version from another's.
    const auto token = w.aws().Inputs<aws::CreateSecretInput>()[0].ClientRequestToken;
    EXPECT_TRUE(token.has_value() && !token->empty());
  }
  {
    SCOPED_TRACE("read-back fails too");
    World w;
    w.aws().FailCall("CreateSecret", 1, lost);
    // The second DescribeSecret is the read-back; the first is the lookup that chooses between
    // create and update.
    w.aws().FailCall("DescribeSecret", 2, "InternalServiceError", "down", 500);
    auto [out, err] = w.Run();
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->String(), HasSubstr("(the write's outcome is unknown: check whether version "));
    // SecretCreated is false for an unknown outcome too, so the difference from "not written" is
    // found in the error text alone.
    EXPECT_FALSE(out.SecretCreated);
  }
  {
    SCOPED_TRACE("CreateSecret refused");
    World w;
    w.aws().FailCall("CreateSecret", 1, "AccessDeniedException", "no");
    auto [out, err] = w.Run();
    // A clear refusal already says that nothing was written, so the run ends on the failed call
    // without asking again.
    EXPECT_EQ(w.aws().Operations().back(), "CreateSecret");
  }
  {
    SCOPED_TRACE("CREATE ACCOUNT without an answer");
    World w;
    // No listing names acme, so the second SHOW ACCOUNTS finds nothing and AccountCreated stays
    // false.
    w.driver.answers.insert(w.driver.answers.begin(), FakeAnswer::Fails("CREATE ACCOUNT", lost));
    auto [out, err] = w.Run();
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(out.AccountCreated);
    EXPECT_THAT(w.driver.Statements(),
                ElementsAre("USE ROLE ORGADMIN;", "SHOW ACCOUNTS LIKE 'acme'",
                            HasSubstr("CREATE ACCOUNT"), "SHOW ACCOUNTS LIKE 'acme'"));
  }
  {
    SCOPED_TRACE("CREATE ACCOUNT refused");
    World w;
    w.driver.answers.insert(
        w.driver.answers.begin(),
        FakeAnswer::Fails("CREATE ACCOUNT",
                          sfclient::FakeDriver::SnowflakeFailure("002002", "42710", "exists")));
    auto [out, err] = w.Run();
    // Snowflake answered with a refusal, so no second SHOW ACCOUNTS follows the statement.
    EXPECT_THAT(w.driver.Statements().back(), HasSubstr("CREATE ACCOUNT"));
  }
}

// What the run tells the interrupt handler to say (empty texts: cleared), and a test's hook
// called with each first-signal text, so that it can act during that step.
using StepHook = std::function<void(std::string_view onFirst, context::Cancellation& signal)>;
// Globals, because InterruptNotices is a plain function pointer and cannot carry state. RunNoticed
// sets all three anew for each run, so a test should read gNotices before it starts another.
std::vector<std::pair<std::string, std::string>> gNotices;
StepHook gAtStep;
std::shared_ptr<context::Cancellation> gSignal;
void RecordNotices(const char* onFirst, const char* onSecond) {
  // A null text means "cleared" and is stored as an empty string, since a std::string must not be
  // built from a null pointer.
  gNotices.emplace_back(onFirst != nullptr ? onFirst : "", onSecond != nullptr ? onSecond : "");
  // Called when a step is announced, not when it is cleared, and before the step's write is sent.
  // The signal is there to dereference because RunNoticed makes it before the run starts.
  if (onFirst != nullptr && gAtStep) gAtStep(onFirst, *gSignal);
}

// Runs `w` with the notices recorded and `atStep` called at each step seen through.
std::pair<NewSFAccountOutput, std::optional<errors::Error>> RunNoticed(World& w,
                                                                       StepHook atStep = {}) {
  gNotices.clear();
  gSignal = std::make_shared<context::Cancellation>();
  gAtStep = std::move(atStep);
  auto result = NewSnowflakeAccount(context::Context::WithCancellation(gSignal), w.input, w.driver,
                                    RecordNotices);
  // The hook may hold references to the test's World, so it must not outlive the run.
  gAtStep = nullptr;
  return result;
}

// A SIGTERM at the step whose first-signal text holds `step`.
StepHook SignalAt(std::string step) {
  // The text is captured by value because the returned hook is used after this function's
  // parameter is gone.
  return [step](std::string_view onFirst, context::Cancellation& signal) {
    if (onFirst.find(step) != std::string_view::npos) signal.Cancel("interrupted by SIGTERM");
  };
}

// Each step that a signal does not cut short says so while it runs, and only then.
TEST(NewSnowflakeAccountTest, StepsSeenThroughSetTheirNoticesAndClearThem) {
  using ::testing::EndsWith;
  using ::testing::Pair;
  World w;
  auto [out, err] = RunNoticed(w);
  ASSERT_FALSE(err.has_value()) << err->String();
  // Three steps, each set and then cleared. A missing clear would leave the handler describing a
  // step that is already over.
  EXPECT_THAT(
      gNotices,
      ElementsAre(Pair(HasSubstr("finishing the KMS key and its alias"),
                       HasSubstr("a forced stop may leave a key without the alias")),
                  Pair("", ""),
                  Pair(HasSubstr("finishing the write of the admin secret"),
                       HasSubstr("a forced stop leaves its outcome unknown")),
                  Pair("", ""),
                  Pair(HasSubstr("ending CREATE ACCOUNT"),
                       HasSubstr("a forced stop leaves that unknown")),
                  Pair("", "")));
  // The handler writes them as they are: each must be one whole line.
  for (const auto& [first, second] : gNotices) {
    // The cleared entries have no text to check.
    if (first.empty()) continue;
    EXPECT_THAT(first, EndsWith("\n"));
    EXPECT_THAT(second, EndsWith("\n"));
  }
}

// A signal during the KMS key or the secret's write lets that step finish, then ends the run.
TEST(NewSnowflakeAccountTest, ASignalDuringAStepSeenThroughEndsTheRunAfterIt) {
  struct Row {
    const char* name;
    // A piece of the first-signal text that picks the step during which the signal comes.
    const char* at;
    bool secretWritten;
    const char* error;  // the interruption first, then what was written
  };
  const Row rows[] = {
      {"while the KMS key is made", "KMS key", false,
       "interrupted by SIGTERM; the KMS key alias/corvane-managed-secret-key is in place, the "
       "admin secret corvane-managed-accountadmin-secret was not written, account acme was not "
       "created"},
      {"while the admin secret is written", "admin secret", true,
       "interrupted by SIGTERM; the admin secret corvane-managed-accountadmin-secret was written, "
       "account acme was not created"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    // The signal comes as the step is announced, before its first write, which is the earliest
    // moment at which the step must still be carried through.
    auto [out, err] = RunNoticed(w, SignalAt(row.at));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->String(), row.error);
    // Holds for the first row too, where the signal came before CreateKey was sent: the key and
    // its alias are made together or not at all.
    EXPECT_THAT(w.aws().Operations(), ::testing::IsSupersetOf({"CreateKey", "CreateAlias"}));
    EXPECT_EQ(out.SecretCreated, row.secretWritten);
    EXPECT_EQ(w.AdminSecret() != nullptr, row.secretWritten);
    // In the second row the secret is written but its account is not created, so the record must
    // report the one without the other.
    EXPECT_FALSE(out.Success || out.AccountCreated);
    EXPECT_THAT(w.driver.Statements(), Not(::testing::Contains(HasSubstr("CREATE ACCOUNT"))));
  }
}

// What the read-back after a write or CREATE ACCOUNT without an answer finds decides the record.
TEST(NewSnowflakeAccountTest, TheReadBackDecidesWhatTheRecordSays) {
  const errors::Error lost("connection reset",
                           errors::TransportError{errors::TransportError::Reason::kReceive});
  // After a lost UpdateSecret, the read-back lists this run's version with `stage`.
  const auto applied = [&lost](World& w, std::string stage) {
    // Seeded so that the run updates. It names acme, so the check for another live account does
    // not stop it.
    w.aws().AddSecret(std::string(kSecretName), kStaleSecret, "us-west-2");
    w.aws().FailCall("UpdateSecret", 1, lost);
    w.aws().editDescribeSecret = [&w, stage](aws::DescribeSecretOutput& described) {
      const auto updates = w.aws().Inputs<aws::UpdateSecretInput>();
      // The hook also sees the lookup at the start of the run, when no update has been sent and
      // there is no token yet; that answer stays as it is.
      if (updates.empty()) return;
      // Makes the lost update look applied by listing its token as a version. The stage then
      // decides the outcome: AWSCURRENT counts as written, AWSPREVIOUS does not.
      described.VersionIdsToStages[updates[0].ClientRequestToken.value_or("")] = {stage};
    };
  };
  {
    SCOPED_TRACE("UpdateSecret without an answer, applied");
    World w;
    applied(w, "AWSCURRENT");
    auto [out, err] = w.Run();
    ASSERT_FALSE(err.has_value()) << err->String();
    // The read-back turns the lost answer into a success, so the run goes on to CREATE ACCOUNT and
    // ends without an error.
    EXPECT_TRUE(out.Success && out.SecretCreated && out.AccountCreated);
    EXPECT_EQ(out.SecretARN, w.AdminSecret()->Arn);
  }
  {
    SCOPED_TRACE("UpdateSecret without an answer, applied and replaced since");
    World w;
    // The version exists but is no longer the current one, so the secret now holds a password
    // other than this run's. Going on would create an account whose password the secret does not
    // give.
    applied(w, "AWSPREVIOUS");
    auto [out, err] = w.Run();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->String(), "could not update secret corvane-managed-accountadmin-secret: "
                             "connection reset");
    EXPECT_FALSE(out.SecretCreated);
  }
  // Refusals that may end retries of a create applied with its answer lost: the client
  // retries throttling, and a retried create finds the secret its first attempt made.
  for (const char* code : {"ThrottlingException", "ResourceExistsException"}) {
    SCOPED_TRACE(code);
    World w;
    w.aws().FailCall("CreateSecret", 1, code, "refused");
    auto [out, err] = w.Run();
    ASSERT_TRUE(err.has_value());
    // Unlike a plain refusal such as AccessDeniedException, these codes lead to a read-back. The
    // fake stored nothing, so it settles as not written.
    EXPECT_EQ(w.aws().Operations().back(), "DescribeSecret");
    EXPECT_FALSE(out.SecretCreated);
  }
  {
    SCOPED_TRACE("CREATE ACCOUNT without an answer, the account made");
    World w;
    w.driver.answers.insert(w.driver.answers.begin(), FakeAnswer::Fails("CREATE ACCOUNT", lost));
    // Made while its answer was on the way.
    auto [out, err] = RunNoticed(w, [&w](std::string_view onFirst, context::Cancellation&) {
      if (onFirst.find("CREATE ACCOUNT") == std::string_view::npos) return;
      // Added only once CREATE ACCOUNT is announced. Had ACME been listed from the start, the
      // check before the first write would have ended the run.
      w.driver.answers.insert(w.driver.answers.begin(), ExistingAccounts({"ACME"}));
    });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->String(),
              "error returned while attempting to run CreateAccount command: connection reset "
              "(account acme was created all the same)");
    // The account counts as created because the read-back lists it, but the run is no success: the
    // statement's answer never came.
    EXPECT_TRUE(out.AccountCreated && out.SecretCreated);
    EXPECT_FALSE(out.Success);
  }
  {
    SCOPED_TRACE("CREATE ACCOUNT answered with an empty result");
    World w;
    w.driver.answers.insert(w.driver.answers.begin(), FakeAnswer::Text("CREATE ACCOUNT", ""));
    auto [out, err] = w.Run();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->String(), "running CreateAccount command returned an empty string");
    EXPECT_THAT(w.driver.Statements().back(), HasSubstr("CREATE ACCOUNT"));  // not asked again
  }
  {
    SCOPED_TRACE("interrupted in CREATE ACCOUNT, asking again fails");
    World w;
    auto signal = std::make_shared<context::Cancellation>();
    // Called on driver calls as they happen, so it can both send the signal and choose the failure
    // of the call in progress.
    w.driver.onCall = [&](sfclient::FakeEvent::Type, std::string_view sql) {
      if (sql.starts_with("CREATE ACCOUNT")) {
        signal->Cancel("interrupted by SIGINT");
        w.driver.FailThisCall(lost);
      } else if (signal->Cancelled()) {
        // Once the signal has come, other calls fail as well, so the read-back cannot settle
        // whether the account exists and the outcome stays unknown.
        w.driver.FailThisCall(sfclient::FakeDriver::SnowflakeFailure("390114", "08001", "expired"));
      }
    };
    auto [out, err] =
        NewSnowflakeAccount(context::Context::WithCancellation(signal), w.input, w.driver);
    ASSERT_TRUE(err.has_value());
    // The interruption first, then what was written and what is unknown.
    EXPECT_THAT(err->String(),
                ::testing::StartsWith(
                    "interrupted by SIGINT; the admin secret "
                    "corvane-managed-accountadmin-secret was written, whether account acme "
                    "was created is unknown: error returned while attempting to run "
                    "CreateAccount command: connection reset (whether account acme was "
                    "created is unknown: check SHOW ACCOUNTS LIKE 'acme'"));
  }
  // Neither a statement cancelled on the service nor an abort whose own answer came says
  // whether CREATE ACCOUNT ran: both are asked again.
  const errors::Error unknown[] = {
      sfclient::FakeDriver::SnowflakeFailure("000604", "57014", "SQL execution canceled"),
      errors::Wrap(lost, "snowflake statement was interrupted",
                   errors::SnowflakeError{"000605", "01000", "",
                                          "Identified SQL statement is not currently executing."}),
  };
  for (const auto& error : unknown) {
    SCOPED_TRACE(error.String());
    World w;
    w.driver.answers.insert(w.driver.answers.begin(), FakeAnswer::Fails("CREATE ACCOUNT", error));
    auto [out, err] = w.Run();
    ASSERT_TRUE(err.has_value());
    // The last statement is the read-back. It lists no acme, so AccountCreated stays false.
    EXPECT_EQ(w.driver.Statements().back(), "SHOW ACCOUNTS LIKE 'acme'");
    EXPECT_FALSE(out.AccountCreated);
  }
}

// The admin secret is replaced only when the account it names is the requested one or exists
// no more; otherwise, or when it cannot be told, the run ends before anything is written.
TEST(NewSnowflakeAccountTest, TheAdminSecretOfAnotherLiveAccountIsNeverReplaced) {
  // The stored account is OTHER while the run asks for acme. Replacing this value would lose the
  // admin password of an account that still exists.
  const std::string live = R"({"account":"brindlecove-OTHER","host":"h","password":"old-pa55"})";
  struct Row {
    const char* name;
    std::function<void(World&)> setUp;
    std::string error;  // "" for a run that replaces the secret; else a prefix of the error
  };
  const Row rows[] = {
      {"another live account", [](World&) {},
       "the admin secret corvane-managed-accountadmin-secret holds the admin password of "
       "account OTHER, which exists in the organization; the secret was left untouched"},
      {"another live account, dry run", [](World& w) { w.input.DryRun = true; },
       "the admin secret corvane-managed-accountadmin-secret holds the admin password of "
       "account OTHER, which exists"},
      {"another account, gone", [](World& w) { w.driver.answers.erase(w.driver.answers.begin()); },
       ""},
      {"the requested account, in another case",
       [](World& w) {
         // Takes out the listing that the loop put in front, leaving World's own CREATE ACCOUNT
         // answer, so OTHER no longer exists.
         w.driver.answers.erase(w.driver.answers.begin());
         w.aws().secrets[0].SecretString = R"({"account":"brindlecove-ACME","password":"old"})";
       },
       ""},
      {"existence of the other account unknown",
       [](World& w) {
         // Matches the lookup of OTHER alone and must stand before the general listing. The lookup
         // of acme still gets that listing and passes, so the failure falls on the second
         // question, the one about the stored account.
         w.driver.answers.insert(
             w.driver.answers.begin(),
             FakeAnswer::Fails("LIKE 'OTHER'", sfclient::FakeDriver::SnowflakeFailure(
                                                   "003001", "42501", "Insufficient privileges")));
       },
       "could not check whether account OTHER already exists: "},
      {"secret unreadable",
       [](World& w) {
         // The secret is known to exist but its value cannot be read. The run must stop, since it
         // cannot tell whose password it would replace.
         w.aws().FailCall("GetSecretValue", 1, "AccessDeniedException", "Access to KMS is not allowed");
       },
       "could not read secret corvane-managed-accountadmin-secret to learn which account it "
       "holds the admin password of: AccessDeniedException"},
      {"not JSON", [](World& w) { w.aws().secrets[0].SecretString = "old-pa55 {"; },
       "cannot tell which account secret corvane-managed-accountadmin-secret holds the admin "
       "password of: its value is not a JSON object; nothing was written"},
      {"no account", [](World& w) { w.aws().secrets[0].SecretString = R"({"password":"old-pa55"})"; },
       "cannot tell which account secret corvane-managed-accountadmin-secret holds the admin "
       "password of: its value has no \"account\" text; nothing was written"},
      {"account not a text",
       [](World& w) { w.aws().secrets[0].SecretString = R"({"account":7,"password":"old-pa55"})"; },
       "cannot tell which account secret corvane-managed-accountadmin-secret holds the admin "
       "password of: its value has no \"account\" text"},
      {"account without the prefix",
       [](World& w) { w.aws().secrets[0].SecretString = R"({"account":"OTHER","password":"old-pa55"})"; },
       "cannot tell which account secret corvane-managed-accountadmin-secret holds the admin "
       "password of: its \"account\" does not begin with \"brindlecove-\""},
      {"binary value",
       [](World& w) {
         // A secret holds either a text or a binary value; with the text removed there is no JSON
         // to take an account name from.
         w.aws().secrets[0].SecretString.reset();
         w.aws().secrets[0].SecretBinary = "old-pa55";
       },
       "cannot tell which account secret corvane-managed-accountadmin-secret holds the admin "
       "password of: it has no text value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.driver.answers.insert(w.driver.answers.begin(), ExistingAccounts({"OTHER"}));
    w.aws().AddSecret(std::string(kSecretName), live, "us-west-2");
    // Comes after the listing and the secret are in place, because rows erase the first answer or
    // edit secrets[0] and rely on both being there.
    row.setUp(w);
    // A copy, not a reference, so that the state after the run can be compared with the state
    // before it.
    const auto before = w.aws().secrets[0];
    auto [out, err] = w.Run();
    if (row.error.empty()) {
      EXPECT_FALSE(err.has_value()) << err->String();
      EXPECT_TRUE(out.SecretCreated);
      EXPECT_EQ(w.aws().Inputs<aws::UpdateSecretInput>().size(), 1u);
      // The checks below are for refused runs and would fail here, where a key and a new secret
      // version were made.
      continue;
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->String().substr(0, row.error.size()), row.error) << err->String();
    // The refusing rows that have a stored password all use this text, even inside the value that
    // is not JSON and the binary one. An error that quoted its input, as a JSON parser's message
    // may, would be caught here.
    EXPECT_THAT(err->String(), Not(HasSubstr("old-pa55")));
    EXPECT_FALSE(out.Success || out.SecretCreated || out.AccountCreated);
    // Read, and nothing written: no key, no secret version, no CREATE ACCOUNT.
    EXPECT_THAT(w.aws().Operations(), ElementsAre("DescribeSecret", "GetSecretValue"));
    // The version list is compared as well as the value, since writing the same text again would
    // still add a version.
    EXPECT_EQ(w.aws().secrets[0].VersionIds, before.VersionIds);
    EXPECT_EQ(w.aws().secrets[0].SecretString, before.SecretString);
    EXPECT_THAT(w.driver.Statements(), Not(::testing::Contains(HasSubstr("CREATE ACCOUNT"))));
  }
}

// A KMS whose replies are short of random bytes and whose alias pages never end.
struct OddKms final : aws::Kms {
  Result<aws::GenerateRandomOutput> GenerateRandom(const context::Context&,
                                                   const aws::GenerateRandomInput&) override {
    // Twelve bytes whatever number was asked for. Encoded as they are, they would give a password
    // of 16 characters instead of 88.
    return aws::GenerateRandomOutput{std::string(12, 'x')};
  }
  Result<aws::ListAliasesOutput> ListAliases(const context::Context&,
                                             const aws::ListAliasesInput&) override {
    ++*pages;
    // An empty page that claims more will follow but gives no marker to ask with. Asking again
    // without a marker would fetch the first page over and over.
    return aws::ListAliasesOutput{{}, true, std::nullopt};
  }
  Result<aws::CreateKeyOutput> CreateKey(const context::Context&,
                                         const aws::CreateKeyInput&) override {
    // Needed only to make the type complete: the test that uses this fake never creates a key or
    // an alias.
    return aws::CreateKeyOutput{};
  }
  Result<aws::CreateAliasOutput> CreateAlias(const context::Context&,
                                             const aws::CreateAliasInput&) override {
    return aws::CreateAliasOutput{};
  }
  // Points at the session's counter, because each Kms() call makes a new client and a count kept
  // here would be lost with it.
  int* pages;
  explicit OddKms(int* p) : pages(p) {}
};

struct OddKmsSession final : aws::Session {
  std::unique_ptr<aws::Sts> Sts() override { return nullptr; }
  std::unique_ptr<aws::Kms> Kms() override { return std::make_unique<OddKms>(&pages); }
  std::unique_ptr<aws::SecretsManager> SecretsManager(const std::string&) override {
    // The KMS steps under test use neither this client nor Sts, so both are null.
    return nullptr;
  }
  const std::string& Region() const override { return region; }
  // A member, since Region returns a reference that must outlive the call.
  std::string region = "us-west-2";
  int pages = 0;
};

TEST(NewSnowflakeAccountTest, KmsRepliesThatWouldWeakenThePasswordOrLoopAreErrors) {
  OddKmsSession session;
  const auto ctx = context::Context::Background();
  // The length must be checked before encoding: a short reply still encodes to a valid-looking
  // password, with 96 random bits instead of 512.
  EXPECT_THAT(generateKMSPassword(ctx, session, 64),
              errors::PrintsAs("KMS GenerateRandom returned 12 bytes, not 64"));
  auto kms = session.Kms();
  EXPECT_THAT(checkAlias(ctx, *kms), Not(errors::IsOk()));
  // Exactly one request: the contradictory page is reported at once. A loop that trusted the
  // truncated flag would hang here instead of failing.
  EXPECT_EQ(session.pages, 1);
}

}  // namespace
}  // namespace keelmark
