#include "internal/log_analysis/datalake/snowflake/tidewheel/credential_rotate.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "pkg/crypto/crypto.h"
#include "pkg/errors/matchers.h"
#include "pkg/log/log.h"

namespace tidewheel {
namespace {

using errors::IsOk;
using errors::PrintsAs;
using snowutils::SnowflakeSecret;
using ::testing::ElementsAreArray;
using ::testing::Not;

// A rotator that records every call and fails the calls it was told to fail.
class ScriptedRotator final : public CredentialRotator {
 public:
  struct Call {
    std::string what;  // the operation, with the action in brackets where it takes one
    const context::Context* ctx = nullptr;
    const SnowflakeSecret* record = nullptr;
    bool cancelled = false;    // the context, when the call had one, was cancelled
    bool hasDeadline = false;  // ... and had a deadline
    std::optional<context::Context::Clock::time_point> deadline;
  };

  // The `nth` call (from 1) of `op` fails with `err`. A write's outcome, unless given, is what
  // the rotator would settle for such an error: another run's write, an unanswered statement
  // that reading back could not settle, or else a refusal that changed nothing.
  void FailCall(const std::string& op, int nth, errors::Error err,
                std::optional<errors::Outcome> outcome = std::nullopt) {
    if (!outcome) {
      const bool unanswered =
          errors::OutcomeUnknown(err) || errors::Is<errors::TransportError>(err);
      outcome = errors::Is<errors::SecretSuperseded>(err) ? errors::Outcome::kLeftToOther
                : unanswered                              ? errors::Outcome::kUnknown
                                                          : errors::Outcome::kNotApplied;
    }
    plan_.insert_or_assign({op, nth}, errors::Written::Failed(*outcome, std::move(err)));
  }

  Result<void> CheckKeys(const context::Context& ctx) override {
    return answer("CheckKeys", "CheckKeys", &ctx, nullptr);
  }
  Result<void> CreateNewKey(RotationAction action) override {
    return answer("CreateNewKey", withAction("CreateNewKey", action), nullptr, nullptr);
  }
  Result<std::unique_ptr<SnowflakeSecret>> GetSecret() override {
    if (auto r = answer("GetSecret", "GetSecret", nullptr, nullptr); !r) return Fail(r.error());
    auto record = std::make_unique<SnowflakeSecret>(SnowflakeSecret{.User = "corvane_readonly"});
    handedOut = record.get();
    return record;
  }
  errors::Written UpdateSecret(SnowflakeSecret& secret, RotationAction action) override {
    return write("UpdateSecret", withAction("UpdateSecret", action), nullptr, &secret);
  }
  errors::Written UpdateSnowflakeUser(const context::Context& ctx, RotationAction action) override {
    return write("UpdateSnowflakeUser", withAction("UpdateSnowflakeUser", action), &ctx, nullptr);
  }

  std::vector<Call> calls;
  const SnowflakeSecret* handedOut = nullptr;
  std::function<void(const std::string& what)> before;  // runs as each call begins

 private:
  static std::string withAction(const std::string& op, RotationAction action) {
    return op + "(" + std::to_string(static_cast<std::intptr_t>(action)) + ")";
  }

  errors::Written write(const std::string& op, std::string what, const context::Context* ctx,
                        const SnowflakeSecret* record) {
    if (before) before(what);
    calls.push_back({std::move(what), ctx, record, ctx != nullptr && ctx->Cancelled(),
                     ctx != nullptr && ctx->Deadline().has_value(),
                     ctx != nullptr ? ctx->Deadline() : std::nullopt});
    const auto it = plan_.find({op, ++counts_[op]});
    if (it != plan_.end()) return it->second;
    return errors::Written::Applied();
  }

  Result<void> answer(const std::string& op, std::string what, const context::Context* ctx,
                      const SnowflakeSecret* record) {
    errors::Written w = write(op, std::move(what), ctx, record);
    if (w.error) return Fail(*w.error);
    return {};
  }

  std::map<std::pair<std::string, int>, errors::Written> plan_;
  std::map<std::string, int> counts_;
};

// Errors the fake hands out. The revert errors carry kinds that no other error here has, so
// that a revert error kept as a cause would show.
const errors::Error kRoot = errors::NewRootSessionFailure("390144: JWT token is invalid");
const errors::Error kPrimary =
    errors::NewPrimaryKVError("primary KV failure, secondary KV verified successfully");
const errors::Error kComplete = errors::NewCompleteKVError("primary and secondary KV failure");
const errors::Error kNoSecret =
    errors::Wrap(errors::Error("ResourceNotFoundException: gone"),
                 "cannot find secret corvane-managed-readonly-secret-1");
const errors::Error kSetFailed = errors::Wrap(
    errors::Error(
        "002003: User 'CORVANE_READONLY' does not exist",
        errors::SnowflakeError{"002003", "02000", "", "User 'CORVANE_READONLY' does not exist"}),
    "could not set corvane_readonly new RSA 1 value");
// No answer came: the statement may have run.
const errors::Error kSetUnanswered =
    errors::Wrap(errors::Error("connection reset by peer",
                               errors::TransportError{errors::TransportError::Reason::kReceive}),
                 "could not set corvane_readonly new RSA 1 value");
const errors::Error kValidation = errors::NewCompleteKVError("primary and secondary KV failure");
const errors::Error kSuperseded(
    "another rotation changed the secret after this one wrote it",
    errors::SecretSuperseded{{"another rotation changed the secret after this one wrote it"}});
const errors::Error kSecretRevert = errors::Wrap(
    errors::Error("ThrottlingException: Rate exceeded",
                  errors::AwsServiceError{"ThrottlingException", "Rate exceeded", 400, "r-1"}),
    "could not update secret");
const errors::Error kUserRevert = errors::Wrap(
    errors::Error(
        "390114: Authentication token has expired",
        errors::SnowflakeError{"390114", "08001", "", "Authentication token has expired"}),
    "could not extablish connection to Snowflake to rotate keys");

const std::string kLogRoot =
    "error encountered in RotateCredentials: failed to log in using provided admin keys";
const std::string kLogPrimary =
    "error encountered in RotateCredentials: primary key validation failed";
const std::string kLogComplete =
    "error encountered in RotateCredentials: both primary and secondary key validation failed";
const std::string kLogCheck = "error encountered in RotateCredentials while checking keys";
const std::string kLogSet = "error in RotateCredentials while setting snowflake RSA";
const std::string kLogSetRevert =
    "error in RotateCredentials reverting AWS secret for snowflake RSA set failure";
const std::string kLogSecretRevert =
    "error in RotateCredentials reverting AWS secret after validation failure";
const std::string kLogUserRevert =
    "error in RotateCredentials reverting snowflake key after validation failure";

struct Failure {
  std::string op;
  int nth;
  errors::Error err;
  std::optional<errors::Outcome> outcome = std::nullopt;  // a write's, when not the usual one
};

struct Logged {
  std::string message;
  std::string error;  // the printed "error" field
  bool operator==(const Logged&) const = default;
};

void PrintTo(const Logged& l, std::ostream* os) {
  *os << "{" << l.message << " | " << l.error << "}";
}

struct Case {
  std::string name;
  std::vector<Failure> failures;
  std::vector<std::string> wantCalls;
  std::string wantError;    // printed form; empty for a successful run
  std::string wantMessage;  // the returned error's own message, without its cause
  std::vector<Logged> wantLogs;
};

// The calls of a run that gets as far as the validation with `action`, then `more`.
std::vector<std::string> throughValidation(int action, std::vector<std::string> more = {}) {
  const std::string a = "(" + std::to_string(action) + ")";
  std::vector<std::string> calls = {
      "CheckKeys", "GetSecret", "CreateNewKey" + a, "UpdateSecret" + a, "UpdateSnowflakeUser" + a,
      "CheckKeys"};
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

std::vector<Case> cases() {
  const std::string root = kRoot.String(), primary = kPrimary.String(),
                    complete = kComplete.String(), noSecret = kNoSecret.String(),
                    setFailed = kSetFailed.String(), validation = kValidation.String(),
                    secretRevert = kSecretRevert.String(), userRevert = kUserRevert.String();
  const errors::Error wrappedPrimary = errors::Wrap(kPrimary, "checking slot 1");
  const errors::Error rootOverPrimary =
      errors::Wrap(kPrimary, "admin ping", errors::RootSessionFailure{{"admin ping"}});
  const errors::Error primaryOverComplete =
      errors::Wrap(kComplete, "slot check", errors::PrimaryKVError{{"slot check"}});
  const errors::Error readFailed("could not retrieve ARN for corvane-managed-readonly-secret-1");
  const errors::Error primaryMissing =
      errors::NewPrimaryKVError("Primary key missing for corvane-managed-readonly-secret-1");
  const errors::Error keygenFailed =
      errors::Wrap(errors::Error("rsa key generation failed"), "failed to create new RSA key");
  const errors::Error writeFailed(
      "could not update the arn:aws:secretsmanager:us-east-1:1:secret:x secret in UpdateSecret:");

  return {
      // The action follows the key check.
      {"passing check rotates", {}, throughValidation(0), "", "", {}},
      {"primary key failure replaces the primary",
       {{"CheckKeys", 1, kPrimary}},
       throughValidation(2),
       "",
       "",
       {{kLogPrimary, primary}}},
      {"complete failure replaces both",
       {{"CheckKeys", 1, kComplete}},
       throughValidation(1),
       "",
       "",
       {{kLogComplete, complete}}},
      {"a wrapped kind is still recognised",
       {{"CheckKeys", 1, wrappedPrimary}},
       throughValidation(2),
       "",
       "",
       {{kLogPrimary, "checking slot 1: " + primary}}},
      {"primary outranks complete in one chain",
       {{"CheckKeys", 1, primaryOverComplete}},
       throughValidation(2),
       "",
       "",
       {{kLogPrimary, "slot check: " + complete}}},

      // Return 1 and 2: the check's error itself, nothing else called.
      {"admin session failure ends the run",
       {{"CheckKeys", 1, kRoot}},
       {"CheckKeys"},
       root,
       root,
       {{kLogRoot, root}}},
      {"admin session failure outranks a key failure in one chain",
       {{"CheckKeys", 1, rootOverPrimary}},
       {"CheckKeys"},
       "admin ping: " + primary,
       "admin ping",
       {{kLogRoot, "admin ping: " + primary}}},
      {"any other check error ends the run",
       {{"CheckKeys", 1, kNoSecret}},
       {"CheckKeys"},
       noSecret,
       kNoSecret.Message(),
       {{kLogCheck, noSecret}}},

      // Return 3 to 5: wrapped, nothing reverted, nothing logged.
      {"secret read fails",
       {{"GetSecret", 1, readFailed}},
       {"CheckKeys", "GetSecret"},
       "error in RotateCredentials while retrieving AWS secret: " + readFailed.String(),
       "error in RotateCredentials while retrieving AWS secret",
       {}},
      {"a key kind from the secret read does not pick an action",
       {{"GetSecret", 1, primaryMissing}},
       {"CheckKeys", "GetSecret"},
       "error in RotateCredentials while retrieving AWS secret: " + primaryMissing.String(),
       "error in RotateCredentials while retrieving AWS secret",
       {}},
      {"key making fails",
       {{"CheckKeys", 1, kComplete}, {"CreateNewKey", 1, keygenFailed}},
       {"CheckKeys", "GetSecret", "CreateNewKey(1)"},
       "error in RotateCredentials while creating new keys: " + keygenFailed.String(),
       "error in RotateCredentials while creating new keys",
       {{kLogComplete, complete}}},
      {"secret write fails",
       {{"UpdateSecret", 1, writeFailed}},
       {"CheckKeys", "GetSecret", "CreateNewKey(0)", "UpdateSecret(0)"},
       "error in RotateCredentials while updating AWS secret: " + writeFailed.String(),
       "error in RotateCredentials while updating AWS secret",
       {}},

      // Return 6 and 7: the Snowflake write fails; the secret is put back, then Snowflake where
      // it may hold the new keys (a statement whose outcome could not be settled).
      {"snowflake refuses the write, the secret put back",
       {{"UpdateSnowflakeUser", 1, kSetFailed}},
       {"CheckKeys", "GetSecret", "CreateNewKey(0)", "UpdateSecret(0)", "UpdateSnowflakeUser(0)",
        "UpdateSecret(3)"},
       setFailed,
       kSetFailed.Message(),
       {{kLogSet, setFailed}}},
      {"snowflake write unanswered, both reverted",
       {{"UpdateSnowflakeUser", 1, kSetUnanswered}},
       {"CheckKeys", "GetSecret", "CreateNewKey(0)", "UpdateSecret(0)", "UpdateSnowflakeUser(0)",
        "UpdateSecret(3)", "UpdateSnowflakeUser(3)"},
       kSetUnanswered.String(),
       kSetUnanswered.Message(),
       {{kLogSet, kSetUnanswered.String()}}},
      {"snowflake write unanswered, snowflake revert fails",
       {{"UpdateSnowflakeUser", 1, kSetUnanswered}, {"UpdateSnowflakeUser", 2, kUserRevert}},
       {"CheckKeys", "GetSecret", "CreateNewKey(0)", "UpdateSecret(0)", "UpdateSnowflakeUser(0)",
        "UpdateSecret(3)", "UpdateSnowflakeUser(3)"},
       "error reverting SF secret after snowflake RSA set failure: " + userRevert + ": " +
           kSetUnanswered.String(),
       "error reverting SF secret after snowflake RSA set failure: " + userRevert,
       {{kLogSet, kSetUnanswered.String()},
        {"error in RotateCredentials reverting snowflake key for snowflake RSA set failure",
         kSetUnanswered.String()}}},
      {"snowflake write fails, secret revert fails",
       {{"UpdateSnowflakeUser", 1, kSetFailed}, {"UpdateSecret", 2, kSecretRevert}},
       {"CheckKeys", "GetSecret", "CreateNewKey(0)", "UpdateSecret(0)", "UpdateSnowflakeUser(0)",
        "UpdateSecret(3)"},
       "error reverting secret: " + secretRevert + ": " + setFailed,
       "error reverting secret: " + secretRevert,
       {{kLogSet, setFailed}, {kLogSetRevert, setFailed}}},

      {"another run wrote the secret since: nothing put back",
       {{"UpdateSnowflakeUser", 1, kSuperseded}},
       {"CheckKeys", "GetSecret", "CreateNewKey(0)", "UpdateSecret(0)", "UpdateSnowflakeUser(0)"},
       kSuperseded.String(),
       kSuperseded.Message(),
       {{kLogSet, kSuperseded.String()}}},

      {"a newer run's write met in the validation is left to it",
       {{"CheckKeys", 2, kSuperseded}},
       throughValidation(0, {}),
       kSuperseded.String(),
       kSuperseded.Message(),
       {{"error in RotateCredentials while validating the new keys", kSuperseded.String()}}},

      // Return 8 to 10: the validation fails; the secret goes back first, then Snowflake.
      {"validation fails, both reverted",
       {{"CheckKeys", 2, kValidation}},
       throughValidation(0, {"UpdateSecret(3)", "UpdateSnowflakeUser(3)"}),
       "post-rotation key validation failure in RotateCredentials, original keys reverted: " +
           validation,
       "post-rotation key validation failure in RotateCredentials, original keys reverted",
       {}},
      {"an admin session failure in the validation is reverted too",
       {{"CheckKeys", 1, kPrimary}, {"CheckKeys", 2, kRoot}},
       throughValidation(2, {"UpdateSecret(3)", "UpdateSnowflakeUser(3)"}),
       "post-rotation key validation failure in RotateCredentials, original keys reverted: " + root,
       "post-rotation key validation failure in RotateCredentials, original keys reverted",
       {{kLogPrimary, primary}}},
      {"a validation in which only slot 2 logs in is reverted too",
       {{"CheckKeys", 2, kPrimary}},
       throughValidation(0, {"UpdateSecret(3)", "UpdateSnowflakeUser(3)"}),
       "post-rotation key validation failure in RotateCredentials, original keys reverted: " +
           primary,
       "post-rotation key validation failure in RotateCredentials, original keys reverted",
       {}},
      {"validation fails, secret revert fails, snowflake left alone",
       {{"CheckKeys", 2, kValidation}, {"UpdateSecret", 2, kSecretRevert}},
       throughValidation(0, {"UpdateSecret(3)"}),
       "error reverting AWS secret after validation failure: " + secretRevert + ": " + validation,
       "error reverting AWS secret after validation failure: " + secretRevert,
       {{kLogSecretRevert, validation}}},
      {"validation fails, snowflake revert fails",
       {{"CheckKeys", 2, kValidation}, {"UpdateSnowflakeUser", 2, kUserRevert}},
       throughValidation(0, {"UpdateSecret(3)", "UpdateSnowflakeUser(3)"}),
       "error reverting SF secret after validation failure: " + userRevert + ": " + validation,
       "error reverting SF secret after validation failure: " + userRevert,
       {{kLogUserRevert, validation}}},
  };
}

TEST(RotateCredentialsTest, FollowsEveryWayThroughTheProcedure) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ScriptedRotator rotator;
    for (const Failure& f : c.failures) rotator.FailCall(f.op, f.nth, f.err, f.outcome);
    auto sink = std::make_shared<logging::RecordingSink>();
    const auto ctx = context::Context::Background();

    Result<void> got = [&] {
      logging::ScopedSink guard(sink);
      return RotateCredentials(ctx, rotator);
    }();

    std::vector<std::string> calls;
    for (const auto& call : rotator.calls) calls.push_back(call.what);
    EXPECT_THAT(calls, ElementsAreArray(c.wantCalls));

    if (c.wantError.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_THAT(got, PrintsAs(c.wantError));
      EXPECT_EQ(got.error().Message(), c.wantMessage);
      EXPECT_FALSE(errors::Is<errors::AwsServiceError>(got.error())) << "revert error kept";
      // A refusal by Snowflake that ended the run is the run's error, kind and all.
      const bool refusedSet = std::any_of(c.failures.begin(), c.failures.end(), [](const auto& f) {
        return f.op == "UpdateSnowflakeUser" && f.nth == 1 &&
               errors::Is<errors::SnowflakeError>(f.err);
      });
      EXPECT_EQ(errors::Is<errors::SnowflakeError>(got.error()), refusedSet) << "revert error kept";
    }

    // The run's context reaches every call that takes one but the revert of Snowflake, which
    // has a time limit of its own; every write gets the record read.
    for (const auto& call : rotator.calls) {
      if (call.what == "UpdateSnowflakeUser(3)") {
        EXPECT_NE(call.ctx, &ctx);
        EXPECT_TRUE(call.hasDeadline);
      } else if (call.what.starts_with("CheckKeys") ||
                 call.what.starts_with("UpdateSnowflakeUser")) {
        EXPECT_EQ(call.ctx, &ctx) << call.what;
      }
      if (call.what.starts_with("UpdateSecret")) {
        EXPECT_EQ(call.record, rotator.handedOut) << call.what;
      }
    }

    std::vector<Logged> logs;
    for (const auto& record : sink->records) {
      if (record.level == logging::Level::kDebug) continue;  // the steps, for -verbose
      EXPECT_EQ(record.level, logging::Level::kError) << record.message;
      ASSERT_EQ(record.fields.size(), 1u) << record.message;
      EXPECT_EQ(record.fields[0].name, "error");
      const auto* err = std::get_if<errors::Error>(&record.fields[0].value);
      ASSERT_NE(err, nullptr) << record.message;
      logs.push_back({record.message, err->String()});
    }
    EXPECT_THAT(logs, ElementsAreArray(c.wantLogs));
  }
}

// The report says where each way through left the two stores, as an interrupted run's last
// line and the -verbose summary tell the operator.
TEST(RotateCredentialsTest, ReportsWhereEachStoreWasLeft) {
  const errors::Error writeUnknown =
      errors::Wrap(errors::Error("the write's outcome is unknown",
                                 errors::Unanswered{errors::Unanswered::Outcome::kUnknown}),
                   "could not update the x secret in UpdateSecret:");
  const errors::Error revertUnknown =
      errors::Wrap(errors::Error("no answer", errors::Unanswered{}), "could not set the keys");
  const errors::Error readBackFailed(
      "snowflake is set, but the secret could not be read back: InternalServiceError");
  struct Row {
    std::string name;
    std::vector<Failure> failures;
    std::optional<RotationAction> action;
    std::string stores;
  } rows[] = {
      {"rotated",
       {},
       RotationAction::kActionRotate,
       "secret has the new keys, snowflake has the new keys"},
      {"admin session failure", {{"CheckKeys", 1, kRoot}}, std::nullopt, "nothing was written"},
      {"secret write refused",
       {{"UpdateSecret", 1, errors::Error("AccessDeniedException")}},
       RotationAction::kActionRotate,
       "nothing was written"},
      {"secret write unsettled",
       {{"UpdateSecret", 1, writeUnknown}},
       RotationAction::kActionRotate,
       "secret may have the new keys, snowflake not written; the two may not agree until "
       "tidewheel runs again"},
      {"snowflake refuses, the secret put back",
       {{"UpdateSnowflakeUser", 1, kSetFailed}},
       RotationAction::kActionRotate,
       "secret put back, snowflake not written"},
      {"snowflake unanswered, both put back",
       {{"UpdateSnowflakeUser", 1, kSetUnanswered}},
       RotationAction::kActionRotate,
       "secret put back, snowflake has its old keys"},
      {"snowflake unanswered, its revert unanswered too",
       {{"UpdateSnowflakeUser", 1, kSetUnanswered}, {"UpdateSnowflakeUser", 2, revertUnknown}},
       RotationAction::kActionRotate,
       "secret put back, snowflake may have the new keys; the two may not agree until tidewheel "
       "runs again"},
      {"snowflake refuses, the secret's revert fails",
       {{"UpdateSnowflakeUser", 1, kSetFailed}, {"UpdateSecret", 2, kSecretRevert}},
       RotationAction::kActionRotate,
       "secret has the new keys, snowflake not written; the two may not agree until tidewheel "
       "runs again"},
      // The statement ran; only the read after it failed.
      {"snowflake set but not read back, the secret's revert fails",
       {{"UpdateSnowflakeUser", 1, readBackFailed, errors::Outcome::kApplied},
        {"UpdateSecret", 2, kSecretRevert}},
       RotationAction::kActionRotate,
       "secret has the new keys, snowflake has the new keys"},
      {"snowflake set but not read back, both put back",
       {{"UpdateSnowflakeUser", 1, readBackFailed, errors::Outcome::kApplied}},
       RotationAction::kActionRotate,
       "secret put back, snowflake has its old keys"},
      {"validation fails, snowflake put back but not read back",
       {{"CheckKeys", 2, kValidation},
        {"UpdateSnowflakeUser", 2, readBackFailed, errors::Outcome::kApplied}},
       RotationAction::kActionRotate,
       "secret put back, snowflake has its old keys"},
      // Another run wrote the secret after this one set Snowflake: this run sets Snowflake to that
      // run's keys, or says that it could not.
      {"snowflake set, then another run's secret found: snowflake set to its keys",
       {{"UpdateSnowflakeUser", 1, readBackFailed, errors::Outcome::kApplied},
        {"UpdateSecret", 2, kSuperseded},
        {"UpdateSnowflakeUser", 2, kSuperseded}},
       RotationAction::kActionRotate,
       "secret and snowflake left to another rotation"},
      {"snowflake set, then another run's secret found: snowflake not repaired",
       {{"UpdateSnowflakeUser", 1, readBackFailed, errors::Outcome::kApplied},
        {"UpdateSecret", 2, kSuperseded},
        {"UpdateSnowflakeUser", 2, readBackFailed, errors::Outcome::kNotApplied}},
       RotationAction::kActionRotate,
       "secret left to another rotation, snowflake has the new keys; the two may not agree until "
       "tidewheel runs again"},
      {"validation fails, the secret's revert fails",
       {{"CheckKeys", 1, kPrimary},
        {"CheckKeys", 2, kValidation},
        {"UpdateSecret", 2, kSecretRevert}},
       RotationAction::kActionReplacePrimary,
       "secret has the new keys, snowflake has the new keys"},
      {"validation fails, both put back",
       {{"CheckKeys", 2, kValidation}},
       RotationAction::kActionRotate,
       "secret put back, snowflake has its old keys"},
      // The primary was refused before the run: put back as it was, the stores disagree still,
      // unless Snowflake was set to the secret's keys again.
      {"primary refused, the secret's write refused",
       {{"CheckKeys", 1, kPrimary}, {"UpdateSecret", 1, errors::Error("AccessDeniedException")}},
       RotationAction::kActionReplacePrimary,
       "nothing was written; the two may not agree until tidewheel runs again"},
      {"primary refused, validation fails, both put back",
       {{"CheckKeys", 1, kPrimary}, {"CheckKeys", 2, kValidation}},
       RotationAction::kActionReplacePrimary,
       "secret put back, snowflake has its old keys"},
      {"superseded before snowflake",
       {{"UpdateSnowflakeUser", 1, kSuperseded}},
       RotationAction::kActionRotate,
       "secret and snowflake left to another rotation"},
      {"superseded when putting the secret back",
       {{"CheckKeys", 2, kValidation}, {"UpdateSecret", 2, kSuperseded}},
       RotationAction::kActionRotate,
       "secret and snowflake left to another rotation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedRotator rotator;
    for (const Failure& f : row.failures) rotator.FailCall(f.op, f.nth, f.err, f.outcome);
    RotationReport report{.user = "corvane_readonly"};
    auto sink = std::make_shared<logging::RecordingSink>();
    {
      logging::ScopedSink guard(sink);
      (void)RotateCredentials(context::Context::Background(), rotator, &report);
    }
    EXPECT_EQ(report.action, row.action);
    EXPECT_EQ(StoresText(report), row.stores);
    // Every step line names the user.
    for (const auto& record : sink->records) {
      if (record.level == logging::Level::kDebug) {
        EXPECT_TRUE(record.message.starts_with("corvane_readonly: ")) << record.message;
      }
    }
  }
}

// An interrupt (a cancelled context) before the secret is written ends the run with nothing
// written; after, it fails the next call and the reverts run on contexts of their own.
TEST(RotateCredentialsTest, AnInterruptStopsBeforeTheWriteOrLeadsThroughTheReverts) {
  auto cancellation = std::make_shared<context::Cancellation>();
  cancellation->Cancel("interrupted by SIGTERM");
  const auto cancelled = context::Context::WithCancellation(cancellation);
  {
    ScriptedRotator rotator;
    auto got = RotateCredentials(cancelled, rotator);
    EXPECT_THAT(got, PrintsAs("rotation stopped before anything was written: interrupted by "
                              "SIGTERM"));
    std::vector<std::string> calls;
    for (const auto& call : rotator.calls) calls.push_back(call.what);
    EXPECT_THAT(calls, ElementsAreArray({"CheckKeys", "GetSecret", "CreateNewKey(0)"}));
  }
  {
    // The signal comes once Snowflake is set: the validation fails on the cancelled context,
    // and the revert of Snowflake must not fail with it.
    auto late = std::make_shared<context::Cancellation>();
    ScriptedRotator rotator;
    rotator.before = [&](const std::string& what) {
      if (what == "UpdateSnowflakeUser(0)") late->Cancel("interrupted by SIGINT");
    };
    rotator.FailCall("CheckKeys", 2, kValidation);
    auto got = RotateCredentials(context::Context::WithCancellation(late), rotator);
    ASSERT_THAT(got, Not(IsOk()));
    ASSERT_EQ(rotator.calls.size(), 8u);
    EXPECT_TRUE(rotator.calls[5].cancelled);  // the validation
    const auto& revert = rotator.calls.back();
    EXPECT_EQ(revert.what, "UpdateSnowflakeUser(3)");
    EXPECT_FALSE(revert.cancelled);
    EXPECT_TRUE(revert.hasDeadline);
    // ... and ends within the grace of the interrupt, however long the steps before it took.
    EXPECT_LE(*revert.deadline, *late->CancelledAt() + kInterruptGrace);
  }
}

TEST(RotateCredentialsTest, ReturnedErrorsKeepTheKindsOfTheirCause) {
  {
    ScriptedRotator rotator;
    rotator.FailCall("CheckKeys", 1, kRoot);
    auto got = RotateCredentials(context::Context::Background(), rotator);
    EXPECT_THAT(got, errors::HasKind<errors::RootSessionFailure>());
  }
  {
    ScriptedRotator rotator;
    rotator.FailCall("CheckKeys", 2, kValidation);
    auto got = RotateCredentials(context::Context::Background(), rotator);
    EXPECT_THAT(got, errors::HasKind<errors::CompleteKVError>());
  }
}

// ---- key material ----

crypto::RsaKey publicKeyFromText(const std::string& text) {
  auto der = crypto::Base64Decode(text);
  if (!der) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  return crypto::RsaKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
}

crypto::RsaKey privateKeyFromPem(const std::string& pem) {
  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----\n";
  const std::string end = "-----END RSA PRIVATE KEY-----\n";
  std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  std::erase(body, '\n');
  auto der = crypto::Base64Decode(body);
  if (!der) return {};
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "PrivateKeyInfo", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  const auto* data = reinterpret_cast<const unsigned char*>(der->data());
  size_t len = der->size();
  const bool ok = ctx != nullptr && OSSL_DECODER_from_data(ctx, &data, &len) == 1;
  OSSL_DECODER_CTX_free(ctx);
  ERR_clear_error();
  return ok ? crypto::RsaKey(key) : crypto::RsaKey();
}

BIGNUM* bn(const crypto::RsaKey& key, const char* name) {
  BIGNUM* out = nullptr;
  EVP_PKEY_get_bn_param(key.get(), name, &out);
  return out;
}

TEST(CreateNewKeyTest, MakesTheStoredFormsOfA4096BitKey) {
  auto key = createNewKey(4096);
  ASSERT_THAT(key, IsOk());

  EXPECT_EQ(key->publicKey.size(), 736u);
  EXPECT_TRUE(key->publicKey.ends_with("==")) << key->publicKey;
  EXPECT_EQ(crypto::Base64Decode(key->publicKey)->size(), 550u);
  const crypto::RsaKey pub = publicKeyFromText(key->publicKey);
  ASSERT_TRUE(pub) << "public text is not a SubjectPublicKeyInfo";
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 4096);
  BIGNUM* e = bn(pub, OSSL_PKEY_PARAM_RSA_E);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(BN_is_word(e, 65537));
  BN_free(e);

  EXPECT_TRUE(key->privateKey.starts_with("-----BEGIN RSA PRIVATE KEY-----\nMII"));
  EXPECT_TRUE(key->privateKey.ends_with("\n-----END RSA PRIVATE KEY-----\n"));
  EXPECT_GT(key->privateKey.size(), 3000u);
  const crypto::RsaKey priv = privateKeyFromPem(key->privateKey);
  ASSERT_TRUE(priv) << "private text is not PKCS#8";
  EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1) << "public text of another key";
}

TEST(CreateNewKeyTest, TwoCallsGiveDifferentPairsThatEachMatch) {
  auto first = createNewKey(1024);
  auto second = createNewKey(1024);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(first->publicKey, second->publicKey);
  EXPECT_NE(first->privateKey, second->privateKey);
  EXPECT_EQ(EVP_PKEY_eq(privateKeyFromPem(second->privateKey).get(),
                        publicKeyFromText(second->publicKey).get()),
            1);
  EXPECT_NE(EVP_PKEY_eq(privateKeyFromPem(first->privateKey).get(),
                        publicKeyFromText(second->publicKey).get()),
            1);
}

TEST(CreateNewKeyTest, PassesTheGeneratorsErrorOnUnchanged) {
  auto direct = snowutils::GenerateRSA(256);
  ASSERT_THAT(direct, Not(IsOk()));
  EXPECT_THAT(createNewKey(256), PrintsAs(direct.error().String()));
}

}  // namespace
}  // namespace tidewheel
