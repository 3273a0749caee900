// How the run settles its writes: the KMS key with its alias, the admin secret and CREATE
// ACCOUNT each end as applied, not applied or unknown, read back where the answer never came,
// and the record and the error say what the stores hold; every step after a signal ends within
// the run's clean-up bound.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/log_analysis/datalake/snowflake/keelmark/keelmark.h"
#include "pkg/aws/fake_session.h"
#include "pkg/errors/matchers.h"
#include "pkg/sfclient/fake_driver.h"

// Its own namespace: a unity build compiles it together with keelmark_test.cc.
namespace keelmark::settle {
namespace {

using sfclient::FakeAnswer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kRegion[] = "us-west-2";

// A run against an in-memory AWS and Snowflake where everything succeeds unless a row says.
// SHOW ACCOUNTS lists the account once `listed` is set.
struct Stores {
  aws::FakeSession session{kRegion};
  sfclient::FakeDriver driver;
  NewSFAccountInput input;
  std::shared_ptr<context::Cancellation> signal = std::make_shared<context::Cancellation>();
  bool listed = false;

  Stores() {
    input.AWSSession = &session;
    input.AWSAccountID = "123456789012";
    input.SFHost = "CORVORG1.us-east-1.snowflakecomputing.com";
    input.SFAccount = "CORVORG1";
    input.SFNewAccountName = "acme";
    input.SFNewAccountRegion = "AWS_US_WEST_2";
    input.SFNewAccountUserName = "CORVANEACCOUNTADMIN";
    input.SFNewAccountType = "DEV";
    input.SFUser = "orgadmin";
    input.SFCredential = "orgadmin-pa55word";
    driver.answers.push_back(FakeAnswer::Text("CREATE ACCOUNT", R"({"url":"https://acme.x"})"));
  }
  aws::FakeAws& aws() { return session.aws(); }
  std::pair<NewSFAccountOutput, std::optional<errors::Error>> Run() {
    const auto hook = driver.onCall;
    driver.onCall = [this, hook](sfclient::FakeEvent::Type type, std::string_view sql) {
      driver.answers.erase(
          std::remove_if(driver.answers.begin(), driver.answers.end(),
                         [](const FakeAnswer& a) { return a.match == "SHOW ACCOUNTS"; }),
          driver.answers.end());
      if (hook) hook(type, sql);
      if (listed) {
        driver.answers.insert(driver.answers.begin(),
                              FakeAnswer::Rows("SHOW ACCOUNTS", {"account_name"}, {{"ACME"}}));
      }
    };
    return NewSnowflakeAccount(context::Context::WithCancellation(signal), input, driver);
  }
  [[nodiscard]] size_t Count(const std::string& operation) {
    const auto ops = aws().Operations();
    return static_cast<size_t>(std::count(ops.begin(), ops.end(), operation));
  }
};

errors::Error Dropped() {
  return errors::Error("connection reset by peer",
                       errors::TransportError{errors::TransportError::Reason::kReceive});
}

// CreateKey and CreateAlias are settled as a unit: no key is orphaned unseen, and CreateKey is
// never sent twice.
TEST(SettleTest, TheKmsKeyAndItsAliasAreSettledAsAUnit) {
  using Setup = std::function<void(Stores&)>;
  const auto onAws = [](Stores& s, std::string op, std::function<void(Stores&)> act) {
    s.aws().onCall = [&s, op, act](const std::string& operation) {
      if (operation == op) act(s);
    };
  };
  struct Row {
    const char* name;
    Setup setUp;
    bool goesOn;       // the run continues with the new key, as if every answer had come
    const char* says;  // in the error when it does not
    size_t listings;   // ListAliases calls: 1 for the lookup, 2 with a read-back
  };
  const Row rows[] = {
      {"CreateKey refused",
       [](Stores& s) { s.aws().FailCall("CreateKey", 1, "LimitExceededException", "too many"); },
       false, "could not create kms key corvane-managed-secret-key: error creating kms key: ", 1},
      {"CreateKey unanswered, not made",
       [](Stores& s) { s.aws().FailCall("CreateKey", 1, Dropped()); }, false,
       "(a KMS key described \"Corvane Snowflake KMS Key\" may have been made all the same, "
       "without the alias alias/corvane-managed-secret-key; the alias does not exist)",
       2},
      {"CreateKey made, its answer lost",
       [&](Stores& s) {
         onAws(s, "CreateKey", [](Stores& t) {
           (void)t.aws().AddKey("Corvane Snowflake KMS Key", kRegion);
           t.aws().FailThisCall(Dropped());
         });
       },
       false, "may have been made all the same", 2},
      {"CreateAlias refused",
       [](Stores& s) { s.aws().FailCall("CreateAlias", 1, "AccessDeniedException", "no"); }, false,
       "could not create kms key corvane-managed-secret-key: error creating alias for kms key: "
       "AccessDeniedException",
       1},
      {"CreateAlias unanswered, not made",
       [](Stores& s) { s.aws().FailCall("CreateAlias", 1, Dropped()); }, false,
       "was made without the alias alias/corvane-managed-secret-key: give it the alias", 2},
      {"CreateAlias made, its answer lost",
       [&](Stores& s) {
         onAws(s, "CreateAlias", [](Stores& t) {
           t.aws().AddAlias(std::string(kKmsAlias), t.aws().keys.back().KeyId);
           t.aws().FailThisCall(Dropped());
         });
       },
       true, "", 2},
      {"CreateAlias retried after it was made: AlreadyExistsException on the run's own alias",
       [&](Stores& s) {
         onAws(s, "CreateAlias", [](Stores& t) {
           t.aws().AddAlias(std::string(kKmsAlias), t.aws().keys.back().KeyId);
           t.aws().FailThisCall(t.aws().NewServiceError("AlreadyExistsException", "exists"));
         });
       },
       true, "", 2},
      {"the alias taken by another run's key",
       [&](Stores& s) {
         onAws(s, "CreateAlias", [](Stores& t) {
           t.aws().AddAlias(std::string(kKmsAlias),
                            t.aws().AddKey("Corvane Snowflake KMS Key", kRegion).KeyId);
         });
       },
       false, "was made without the alias alias/corvane-managed-secret-key", 2},
      {"CreateAlias unanswered, the read-back fails",
       [](Stores& s) {
         s.aws().FailCall("CreateAlias", 1, Dropped());
         s.aws().FailCall("ListAliases", 2, "KMSInternalException", "down", 500);
       },
       false, "whether the alias alias/corvane-managed-secret-key names it is unknown", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Stores s;
    row.setUp(s);
    auto [out, err] = s.Run();
    EXPECT_EQ(s.Count("CreateKey"), 1u);
    EXPECT_EQ(s.Count("ListAliases"), row.listings);
    if (row.goesOn) {
      ASSERT_FALSE(err.has_value()) << err->String();
      EXPECT_TRUE(out.Success && out.SecretCreated && out.AccountCreated);
      EXPECT_EQ(s.aws().Inputs<aws::CreateSecretInput>()[0].KmsKeyId, s.aws().keys[0].Arn);
      continue;
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->String(), StartsWith("could not create kms key corvane-managed-secret-key: "));
    EXPECT_THAT(err->String(), HasSubstr(row.says));
    EXPECT_FALSE(out.Success || out.SecretCreated || out.AccountCreated);
    EXPECT_EQ(s.Count("CreateSecret"), 0u);
    // A key made by this run and left without the alias is named by its ARN.
    for (const auto& key : s.aws().keys) {
      const bool aliased = std::any_of(s.aws().aliases.begin(), s.aws().aliases.end(),
                                       [&](const auto& a) { return a.TargetKeyId == key.KeyId; });
      if (!aliased && s.Count("CreateAlias") > 0) {
        EXPECT_THAT(err->String(), HasSubstr(key.Arn));
      }
    }
  }
}

// Interrupted while the key is made and its alias is not: the error never says "nothing was
// written", and it names the key.
TEST(SettleTest, AnInterruptedKeyStepNamesTheKeyLeftWithoutItsAlias) {
  Stores s;
  s.aws().onCall = [&s](const std::string& operation) {
    if (operation != "CreateAlias") return;
    s.signal->Cancel("interrupted by SIGTERM");
    s.aws().FailThisCall(Dropped());
  };
  auto [out, err] = s.Run();
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->String(),
              StartsWith("interrupted by SIGTERM; the admin secret "
                         "corvane-managed-accountadmin-secret was not written, account acme was "
                         "not created: could not create kms key"));
  EXPECT_THAT(err->String(), HasSubstr(s.aws().keys.at(0).Arn));
}

// CREATE ACCOUNT did not run only when Snowflake refused it or it never left; otherwise SHOW
// ACCOUNTS decides, and an account not listed yet may still be made while the statement runs.
TEST(SettleTest, CreateAccountIsSettledByWhatSnowflakeSaid) {
  const errors::Error refused =
      sfclient::FakeDriver::SnowflakeFailure("002002", "42710", "already exists");
  const errors::Error notSent("snowflake statement not sent: connection refused",
                              errors::Unanswered{errors::Unanswered::Outcome::kNotSent});
  // A renewal that failed while the statement was polled: a Snowflake error, inside "may have
  // run".
  const errors::Error renewalFailed = errors::Wrap(
      sfclient::FakeDriver::SnowflakeFailure("390114", "08001", "Authentication token expired"),
      "snowflake statement may have run",
      errors::Unanswered{errors::Unanswered::Outcome::kUnknown});
  const errors::Error notAborted(
      "snowflake statement 01ab interrupted by SIGINT; the statement may have run and could not "
      "be aborted (connection refused)",
      errors::Unanswered{errors::Unanswered::Outcome::kUnknown});
  const errors::Error cancelled =
      sfclient::FakeDriver::SnowflakeFailure("000604", "57014", "SQL execution canceled");
  struct Row {
    const char* name;
    std::optional<errors::Error> error;  // else the row below answers
    const char* row;
    bool listed;    // SHOW ACCOUNTS lists the account after the statement
    bool readBack;  // SHOW ACCOUNTS is asked after the statement
    bool created;
    const char* says;  // in the error
  };
  const Row rows[] = {
      {"refused", refused, "", true, false, false, "error returned while attempting"},
      {"never sent", notSent, "", true, false, false, "not sent"},
      {"renewal failed while polled, made", renewalFailed, "", true, true, true,
       "(account acme was created all the same)"},
      {"renewal failed while polled, not listed", renewalFailed, "", false, true, false,
       "(SHOW ACCOUNTS does not list account acme yet, but the statement may still complete: "
       "check SHOW ACCOUNTS LIKE 'acme' under the ORGADMIN role"},
      {"not aborted, not listed", notAborted, "", false, true, false,
       "but the statement may still complete"},
      {"cancelled on the service, not listed", cancelled, "", false, true, false,
       "SQL execution canceled"},
      {"a row that does not parse, made", std::nullopt, "{oops", true, true, true,
       "error returned while attempting to unmarshall {oops: "},
      {"a row that does not parse, not listed", std::nullopt, "{oops", false, true, false,
       "error returned while attempting to unmarshall {oops: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Stores s;
    if (!row.error) {
      s.driver.answers.insert(s.driver.answers.begin(),
                              FakeAnswer::Text("CREATE ACCOUNT", row.row));
    }
    s.driver.onCall = [&](sfclient::FakeEvent::Type, std::string_view sql) {
      if (!sql.starts_with("CREATE ACCOUNT")) return;
      if (row.error) s.driver.FailThisCall(*row.error);
      s.listed = row.listed;
    };
    auto [out, err] = s.Run();
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->String(), HasSubstr(row.says));
    EXPECT_EQ(out.AccountCreated, row.created);
    EXPECT_TRUE(out.SecretCreated);
    EXPECT_FALSE(out.Success);
    const auto statements = s.driver.Statements();
    EXPECT_EQ(statements.back() == "SHOW ACCOUNTS LIKE 'acme'", row.readBack);
    const bool mayComplete = err->String().find("may still complete") != std::string::npos;
    EXPECT_EQ(mayComplete,
              row.readBack && !row.created && row.error && errors::OutcomeUnknown(*row.error));
  }
}

// "Not created" is never said while the statement may still complete: the interrupted run says
// what is known (not listed yet) and what may still happen.
TEST(SettleTest, AnInterruptedCreateAccountNotListedYetIsNotCalledNotCreated) {
  Stores s;
  s.driver.onCall = [&s](sfclient::FakeEvent::Type, std::string_view sql) {
    if (!sql.starts_with("CREATE ACCOUNT")) return;
    s.signal->Cancel("interrupted by SIGINT");
    s.driver.FailThisCall(errors::Error(
        "snowflake statement 01ab interrupted by SIGINT; the statement may have run and could "
        "not be aborted (connection refused)",
        errors::Unanswered{errors::Unanswered::Outcome::kUnknown}));
  };
  auto [out, err] = s.Run();
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->String(),
              StartsWith("interrupted by SIGINT; the admin secret "
                         "corvane-managed-accountadmin-secret was written, whether account acme "
                         "was created is unknown: "));
  EXPECT_THAT(err->String(), Not(HasSubstr("account acme was not created")));
  EXPECT_THAT(err->String(), HasSubstr("may still complete"));
  EXPECT_FALSE(out.AccountCreated);
}

// The in-memory KMS, with the deadline of each call's context noted.
struct TimedKms final : aws::Kms {
  std::unique_ptr<aws::Kms> inner;
  std::vector<std::pair<std::string, std::optional<context::Context::Clock::time_point>>>* seen;
  void note(const char* op, const context::Context& ctx) { seen->emplace_back(op, ctx.Deadline()); }
  Result<aws::GenerateRandomOutput> GenerateRandom(const context::Context& ctx,
                                                   const aws::GenerateRandomInput& in) override {
    note("GenerateRandom", ctx);
    return inner->GenerateRandom(ctx, in);
  }
  Result<aws::ListAliasesOutput> ListAliases(const context::Context& ctx,
                                             const aws::ListAliasesInput& in) override {
    note("ListAliases", ctx);
    return inner->ListAliases(ctx, in);
  }
  Result<aws::CreateKeyOutput> CreateKey(const context::Context& ctx,
                                         const aws::CreateKeyInput& in) override {
    note("CreateKey", ctx);
    return inner->CreateKey(ctx, in);
  }
  Result<aws::CreateAliasOutput> CreateAlias(const context::Context& ctx,
                                             const aws::CreateAliasInput& in) override {
    note("CreateAlias", ctx);
    return inner->CreateAlias(ctx, in);
  }
};

struct TimedSession final : aws::Session {
  aws::FakeSession& inner;
  std::vector<std::pair<std::string, std::optional<context::Context::Clock::time_point>>> seen;
  explicit TimedSession(aws::FakeSession& s) : inner(s) {}
  std::unique_ptr<aws::Sts> Sts() override { return inner.Sts(); }
  std::unique_ptr<aws::Kms> Kms() override {
    auto kms = std::make_unique<TimedKms>();
    kms->inner = inner.Kms();
    kms->seen = &seen;
    return kms;
  }
  std::unique_ptr<aws::SecretsManager> SecretsManager(const std::string& region) override {
    return inner.SecretsManager(region);
  }
  const std::string& Region() const override { return inner.Region(); }
};

// Each call made once the signal came, and the one in flight then, is over within the bound
// less the time kept for closing the Snowflake session.
TEST(SettleTest, EveryStepAfterTheSignalEndsWithinTheBound) {
  using namespace std::chrono_literals;
  for (const char* at : {"CreateKey", "CreateAlias", "CreateSecret"}) {
    SCOPED_TRACE(at);
    Stores s;
    TimedSession timed(s.session);
    s.input.AWSSession = &timed;
    std::optional<context::Context::Clock::time_point> signalled;
    s.aws().onCall = [&](const std::string& operation) {
      if (operation != at) return;
      s.signal->Cancel("interrupted by SIGTERM");
      signalled = context::Context::Clock::now();
      s.aws().FailThisCall(Dropped());
    };
    (void)s.Run();
    ASSERT_TRUE(signalled.has_value());
    // KMS calls in order, then Secrets Manager's from the write on (the KMS step is over then).
    auto calls = timed.seen;
    bool writing = false;
    for (const auto& call : s.aws().calls) {
      writing = writing || call.operation == "CreateSecret";
      if (writing) calls.emplace_back(call.operation, call.deadline);
    }
    bool after = false;
    for (const auto& [operation, deadline] : calls) {
      after = after || operation == at;
      if (!after) continue;
      SCOPED_TRACE(operation);
      ASSERT_TRUE(deadline.has_value());
      EXPECT_LE(*deadline, *signalled + kCleanupBound - 5s);
    }
  }
}

// What a forced stop would print is kept up to date: before each write is sent it counts as
// unknown, and once it settles the record and the words say what it did.
TEST(SettleTest, TheRecordForAForcedStopFollowsEachWrite) {
  Stores s;
  std::vector<std::string> said;
  std::vector<std::pair<bool, bool>> created;  // SecretCreated, AccountCreated
  const Progress progress = [&](const NewSFAccountOutput& record, const std::string& stores) {
    said.push_back(stores);
    created.emplace_back(record.SecretCreated, record.AccountCreated);
  };
  auto [out, err] =
      NewSnowflakeAccount(context::Context::Background(), s.input, s.driver, nullptr, progress);
  ASSERT_FALSE(err.has_value()) << err->String();
  const std::string notWritten =
      "the admin secret corvane-managed-accountadmin-secret was not written, account acme was "
      "not created";
  const std::string written = "the admin secret corvane-managed-accountadmin-secret was written";
  EXPECT_THAT(
      said,
      ::testing::ElementsAre(
          "nothing was written",
          "a KMS key described \"Corvane Snowflake KMS Key\" may exist without the alias "
          "alias/corvane-managed-secret-key, " +
              notWritten,
          "the KMS key alias/corvane-managed-secret-key is in place, " + notWritten,
          "whether the admin secret corvane-managed-accountadmin-secret was written is unknown, "
          "account acme was not created",
          written + ", account acme was not created",
          written + ", whether account acme was created is unknown",
          written + ", account acme was created"));
  EXPECT_THAT(created, ::testing::ElementsAre(std::pair{false, false}, std::pair{false, false},
                                              std::pair{false, false}, std::pair{false, false},
                                              std::pair{true, false}, std::pair{true, false},
                                              std::pair{true, true}));
}

}  // namespace
}  // namespace keelmark::settle
