// The provisioning run over the in-memory AWS and Snowflake, with each of its calls failing in
// each way a call can fail, from each start the stores can be in, and with a second fault at
// each later call (a read-back's own failure). At the end an oracle compares what the operator
// reads (the record and the error's "written / not written / unknown" words) with what the
// stores hold, and checks that no live account's admin password was replaced, that no KMS key
// is orphaned unseen, and that everything after a signal fits the run's clean-up bound.
//
// Deterministic: one thread, the faults planned at the fakes' call hooks, no sleeps. Time is
// simulated from the deadline of each call's context: a call after the signal may run to its
// deadline, a Snowflake statement that reaches it adds its abort, and the session's close comes
// last.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/log_analysis/datalake/snowflake/keelmark/keelmark.h"
#include "pkg/aws/fake_session.h"
#include "pkg/sfclient/fake_driver.h"

// Its own namespace: a unity build compiles it together with the other keelmark tests.
namespace keelmark::simulation {
namespace {

using Clock = context::Context::Clock;
using Deadline = std::optional<Clock::time_point>;
using sfclient::FakeAnswer;

constexpr char kRegion[] = "us-west-2";
constexpr char kOtherSecret[] =
    R"({"account":"brindlecove-OTHER","host":"h","password":"other-pa55","user":"ADMIN"})";
constexpr char kOwnSecret[] =
    R"({"account":"brindlecove-acme","host":"h","password":"stale-pa55","user":"ADMIN"})";

enum class Start {
  kFresh,                 // no key, no secret, no account
  kKeyExists,             // the key under its alias
  kSecretForThisAccount,  // a secret left by an earlier run for acme, which does not exist
  kSecretForLiveOther,    // the secret holds the password of OTHER, which exists
  kAccountExists,         // acme exists, and the secret holds its password
};

enum class Fault {
  kRefused,      // the service refuses the call: nothing is done
  kTransient,    // retryable answers until the client gives up: nothing is done
  kAnswerLost,   // done, and its answer lost
  kAppliedLate,  // done after the caller gave up on it (CREATE ACCOUNT: after the run)
  kInterrupted,  // a first signal comes as the call is made
};
constexpr Fault kFaults[] = {Fault::kRefused, Fault::kTransient, Fault::kAnswerLost,
                             Fault::kAppliedLate, Fault::kInterrupted};

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kRefused:
      return "refused";
    case Fault::kTransient:
      return "transient";
    case Fault::kAnswerLost:
      return "answer lost";
    case Fault::kAppliedLate:
      return "applied late";
    case Fault::kInterrupted:
      return "interrupted";
  }
  return "?";
}

struct Planned {
  int call;  // the run's nth call to either service, from 1
  Fault fault;
};

// A Snowflake connection that notes each statement's context before the fake runs it.
struct Noted {
  std::string sql;
  Deadline deadline;
  int call = 0;  // the run's call it was, set when the fake sees it
};

class NotingConnection final : public sfclient::Connection {
 public:
  NotingConnection(sfclient::Conn inner, std::vector<Noted>& noted, bool& inFlightCancellable)
      : inner_(std::move(inner)), noted_(noted), cancellable_(inFlightCancellable) {}
  Result<void> Ping(const context::Context& ctx) override {
    note(ctx, "ping");
    return inner_.Ping(ctx);
  }
  Result<void> Exec(const context::Context& ctx, std::string_view sql) override {
    note(ctx, sql);
    return inner_.Exec(ctx, sql);
  }
  Result<sfclient::QueryResult> Query(const context::Context& ctx, std::string_view sql) override {
    note(ctx, sql);
    return inner_.Query(ctx, sql);
  }
  Result<void> Release() override { return inner_.Close(); }
  void KeepForReuse() override { inner_.KeepForReuse(); }
  std::string Role() const override { return inner_.Role(); }

 private:
  void note(const context::Context& ctx, std::string_view sql) {
    noted_.push_back({std::string(sql), ctx.Deadline()});
    // An interrupt cuts a statement in flight only on a context that it cancels.
    cancellable_ = ctx.WakeFd() != -1;
  }
  sfclient::Conn inner_;
  std::vector<Noted>& noted_;
  bool& cancellable_;
};

class NotingDatabase final : public sfclient::Database {
 public:
  NotingDatabase(std::shared_ptr<sfclient::Database> inner, std::vector<Noted>& noted,
                 bool& cancellable)
      : inner_(std::move(inner)), noted_(noted), cancellable_(cancellable) {}
  Result<void> Ping(const context::Context& ctx) override { return inner_->Ping(ctx); }
  Result<sfclient::Conn> Conn(const context::Context& ctx) override {
    auto conn = inner_->Conn(ctx);
    if (!conn) return Fail(conn.error());
    return sfclient::Conn(
        std::make_unique<NotingConnection>(std::move(*conn), noted_, cancellable_));
  }
  Result<void> Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<sfclient::Database> inner_;
  std::vector<Noted>& noted_;
  bool& cancellable_;
};

class NotingDriver final : public sfclient::Driver {
 public:
  NotingDriver(sfclient::FakeDriver& inner, std::vector<Noted>& noted, bool& cancellable)
      : inner_(inner), noted_(noted), cancellable_(cancellable) {}
  Result<std::shared_ptr<sfclient::Database>> Open(const sfclient::Config& config) override {
    auto db = inner_.Open(config);
    if (!db) return Fail(db.error());
    return std::shared_ptr<sfclient::Database>(
        std::make_shared<NotingDatabase>(*db, noted_, cancellable_));
  }

 private:
  sfclient::FakeDriver& inner_;
  std::vector<Noted>& noted_;
  bool& cancellable_;
};

class Simulation {
 public:
  Simulation(Start start, std::vector<Planned> plan) : start_(start), plan_(std::move(plan)) {}

  struct Outcome {
    int calls = 0;  // calls the run made
    bool allFaultsTaken = false;
    std::vector<std::string> violations;
    std::vector<std::string> trace;
  };

  Outcome Run() {
    setUp();
    aws().onCall = [this](const std::string& op) { onCall(op, /*statement=*/false); };
    driver_.onCall = [this](sfclient::FakeEvent::Type type, std::string_view sql) {
      beforeStatement(type, sql);
    };
    NotingDriver driver(driver_, noted_, cancellable_);
    auto [out, err] =
        NewSnowflakeAccount(context::Context::WithCancellation(signal_), input_, driver);
    aws().onCall = nullptr;
    driver_.onCall = nullptr;
    // What was done after the caller gave up on it lands now, if it has not yet.
    aws().ApplyLate();
    versionFromToken();
    if (lateAccount_) accounts_.insert("ACME");
    trace_.push_back("ends: " + (err ? err->String() : std::string("success")));
    check(out, err);
    Outcome o;
    o.calls = calls_;
    o.allFaultsTaken = taken_ == plan_.size();
    o.violations = violations_;
    o.trace = trace_;
    return o;
  }

 private:
  aws::FakeAws& aws() { return session_.aws(); }
  const aws::FakeAws::Secret* secret() {
    return aws().FindSecret("corvane-managed-accountadmin-secret", kRegion);
  }

  void setUp() {
    input_.AWSSession = &session_;
    input_.AWSAccountID = "123456789012";
    input_.SFHost = "CORVORG1.us-east-1.snowflakecomputing.com";
    input_.SFAccount = "CORVORG1";
    input_.SFNewAccountName = "acme";
    input_.SFNewAccountRegion = "AWS_US_WEST_2";
    input_.SFNewAccountUserName = "CORVANEACCOUNTADMIN";
    input_.SFNewAccountType = "DEV";
    input_.SFUser = "orgadmin";
    input_.SFCredential = "orgadmin-pa55word";
    aws().randomBytes = std::string("0123456789abcdef");
    if (start_ == Start::kKeyExists) {
      aws().AddAlias(std::string(kKmsAlias),
                     aws().AddKey(std::string(kKmsKeyDescription), kRegion).KeyId);
    }
    if (start_ == Start::kSecretForThisAccount)
      aws().AddSecret(std::string(kSecretName), kOwnSecret, kRegion);
    if (start_ == Start::kSecretForLiveOther) {
      aws().AddSecret(std::string(kSecretName), kOtherSecret, kRegion);
      accounts_.insert("OTHER");
    }
    if (start_ == Start::kAccountExists) {
      aws().AddSecret(std::string(kSecretName), kOwnSecret, kRegion);
      accounts_.insert("ACME");
    }
    startAccounts_ = accounts_;
    if (secret() != nullptr) startSecret_ = *secret()->SecretString;
    startKeys_ = aws().keys.size();
  }

  // The fault planned for this call, if any.
  std::optional<Fault> plannedNow() {
    for (const auto& p : plan_) {
      if (p.call == calls_) {
        ++taken_;
        return p.fault;
      }
    }
    return std::nullopt;
  }

  void signalNow() {
    if (signal_->Cancelled()) return;
    signal_->Cancel("interrupted by SIGINT");
    signalledAt_ = Clock::now();
    signalCall_ = calls_;
  }

  // Secrets Manager makes a new secret's first version under the ClientRequestToken of its
  // CreateSecret; the in-memory one names it anew, so the simulation gives it the token's name
  // as soon as it is there.
  void versionFromToken() {
    auto* s = aws().FindSecret(std::string(kSecretName), kRegion);
    const auto creates = aws().Inputs<aws::CreateSecretInput>();
    if (s == nullptr || creates.empty() || !startSecret_.empty() || s->VersionIds.empty()) return;
    const std::string token = creates[0].ClientRequestToken.value_or("");
    std::string& first = s->VersionIds.front();
    if (token.empty() || first == token) return;
    auto text = s->VersionStrings.extract(first);
    if (!text.empty()) {
      text.key() = token;
      s->VersionStrings.insert(std::move(text));
    }
    if (s->Current == first) s->Current = token;
    if (s->Previous == first) s->Previous = token;
    first = token;
  }

  // A call to AWS: its fault, as the real client meets it.
  void onCall(const std::string& what, bool statement) {
    versionFromToken();
    ++calls_;
    if (!statement) awsCalls_.push_back(calls_);
    trace_.push_back(std::to_string(calls_) + " " + what);
    const auto fault = plannedNow();
    if (!fault) return;
    trace_.back() += std::string(" (") + FaultName(*fault) + ")";
    if (statement) return;
    switch (*fault) {
      case Fault::kRefused:
        aws().FailThisCall(http::Fault::kRefused);
        return;
      case Fault::kTransient:
        aws().FailThisCall(http::Fault::kTransient);
        return;
      case Fault::kAnswerLost:
        aws().FailThisCall(http::Fault::kDropped, http::Effect::kApplied);
        return;
      case Fault::kAppliedLate:
        aws().FailThisCall(http::Fault::kTimeout, http::Effect::kAppliedLate);
        return;
      case Fault::kInterrupted:
        // The call goes on as its context lets it: one on the run's context is not sent.
        signalNow();
        return;
    }
  }

  // A login, ping or statement: SHOW ACCOUNTS lists the accounts that exist, CREATE ACCOUNT
  // makes one, as the fault lets it.
  void beforeStatement(sfclient::FakeEvent::Type type, std::string_view sql) {
    const bool statement =
        type == sfclient::FakeEvent::Type::kExec || type == sfclient::FakeEvent::Type::kQuery;
    const bool login = type == sfclient::FakeEvent::Type::kLogin;
    onCall(login ? "login" : statement ? std::string(sql.substr(0, 26)) : "ping", true);
    if (!login && !noted_.empty()) noted_.back().call = calls_;
    const auto fault = std::find_if(plan_.begin(), plan_.end(),
                                    [&](const Planned& p) { return p.call == calls_; });
    std::vector<sfclient::Row> rows;
    for (const auto& a : accounts_) rows.push_back({a});
    driver_.answers = {FakeAnswer::Rows("SHOW ACCOUNTS", {"account_name"}, rows),
                       FakeAnswer::Text("CREATE ACCOUNT", R"({"url":"https://acme.example"})")};
    const bool creating = sql.starts_with("CREATE ACCOUNT");
    bool made = creating;
    if (fault != plan_.end()) {
      switch (fault->fault) {
        case Fault::kRefused:
          driver_.FailThisCall(http::Fault::kRefused);
          made = false;
          break;
        case Fault::kTransient:
          driver_.FailThisCall(http::Fault::kTransient);
          made = false;
          break;
        case Fault::kAnswerLost:
          driver_.FailThisCall(http::Fault::kDropped, http::Effect::kApplied);
          break;
        case Fault::kAppliedLate:
          driver_.FailThisCall(http::Fault::kTimeout);
          lateAccount_ = creating;
          made = false;
          break;
        case Fault::kInterrupted:
          signalNow();
          // In flight on the run's context, it is cut and aborted before it ran.
          if (cancellable_) {
            driver_.FailThisCall(http::Fault::kCancelled);
            made = false;
          }
          break;
      }
    }
    if (made) accounts_.insert("ACME");
  }

  void violation(const std::string& what) { violations_.push_back(what); }

  void check(const NewSFAccountOutput& out, const std::optional<errors::Error>& err) {
    const std::string text = err ? err->String() : "";
    const auto says = [&](std::string_view words) { return text.find(words) != std::string::npos; };
    // The secret: whether its current version is one this run wrote.
    std::set<std::string> tokens;
    for (const auto& in : aws().Inputs<aws::CreateSecretInput>()) {
      tokens.insert(in.ClientRequestToken.value_or(""));
    }
    for (const auto& in : aws().Inputs<aws::UpdateSecretInput>()) {
      tokens.insert(in.ClientRequestToken.value_or(""));
    }
    const bool secretWritten = secret() != nullptr && tokens.contains(secret()->Current);
    const bool secretUnknown = says(
                                   "whether the admin secret corvane-managed-accountadmin-secret "
                                   "was written is unknown") ||
                               says("the write's outcome is unknown");
    if (!secretUnknown && out.SecretCreated != secretWritten) {
      violation(std::string("the record says SecretCreated ") +
                (out.SecretCreated ? "true" : "false") + " but the run's version is " +
                (secretWritten ? "" : "not ") + "current");
    }
    if (says("the admin secret corvane-managed-accountadmin-secret was written") &&
        !secretWritten) {
      violation("the error says the secret was written; it was not");
    }
    if (says("the admin secret corvane-managed-accountadmin-secret was not written") &&
        secretWritten) {
      violation("the error says the secret was not written; it was");
    }

    // The account.
    const bool made = accounts_.contains("ACME") && !startAccounts_.contains("ACME");
    const bool accountUnknown = says("whether account acme was created is unknown") ||
                                says("the statement may still complete");
    if (out.AccountCreated && !made) violation("AccountCreated, but the run made no account");
    if (!out.AccountCreated && made && !accountUnknown) {
      violation("the account was made, and the record neither says so nor that it is unknown");
    }
    if (says("account acme was not created") && made) {
      violation("the error says account acme was not created; it exists");
    }
    if (says("account acme was created") && !says("whether account acme was created") && !made) {
      violation("the error says account acme was created; it was not");
    }
    if (out.Success && (err || !out.SecretCreated || !out.AccountCreated)) {
      violation("Success with an error or without the secret and the account");
    }
    if (says("nothing was written") && (secretWritten || made || aws().keys.size() != startKeys_)) {
      violation("the error says nothing was written; something was");
    }

    // No live account's admin password replaced.
    if (secret() != nullptr && !startSecret_.empty() && *secret()->SecretString != startSecret_) {
      const std::string holder = startSecret_ == kOtherSecret ? "OTHER" : "ACME";
      if (startAccounts_.contains(holder)) {
        violation("the admin password of live account " + holder + " was replaced");
      }
    }

    // At most one key without an alias, and the error names it.
    std::vector<std::string> orphans;
    for (const auto& key : aws().keys) {
      const bool aliased = std::any_of(aws().aliases.begin(), aws().aliases.end(),
                                       [&](const auto& a) { return a.TargetKeyId == key.KeyId; });
      if (!aliased) orphans.push_back(key.Arn);
      if (aliased && says("the KMS key " + key.Arn + " was made without the alias")) {
        violation("the error says the key was left without its alias; the alias names it");
      }
    }
    if (orphans.size() > 1) violation(std::to_string(orphans.size()) + " keys without an alias");
    if (orphans.size() == 1 && !says(orphans[0]) &&
        !says("may have been made all the same, without the alias")) {
      violation("a key is left without its alias and the error does not name it: " + text);
    }

    // Within the bound after a signal: each call from the one in flight then ends by its
    // deadline, or at once on the run's cancelled context; a statement that reaches its
    // deadline is aborted, and the session's close comes last.
    if (signalledAt_) {
      using namespace std::chrono_literals;
      const auto close = std::chrono::ceil<std::chrono::seconds>(sfclient::kCloseTimeout);
      Clock::time_point end = *signalledAt_;
      for (size_t i = 0; i < aws().calls.size() && i < awsCalls_.size(); ++i) {
        if (awsCalls_[i] >= signalCall_ && aws().calls[i].deadline) {
          end = std::max(end, *aws().calls[i].deadline);
        }
      }
      for (const auto& n : noted_) {
        if (n.call >= signalCall_ && n.deadline) end = std::max(end, *n.deadline + close);
      }
      // A statement cut by the signal is aborted too.
      end = std::max(end, *signalledAt_ + close) + close;
      if (end > *signalledAt_ + kCleanupBound + 1s) {
        violation(
            "the run may end " +
            std::to_string(std::chrono::ceil<std::chrono::seconds>(end - *signalledAt_).count()) +
            " s after the signal");
      }
    }
  }

  Start start_;
  std::vector<Planned> plan_;
  aws::FakeSession session_{kRegion};
  sfclient::FakeDriver driver_;
  NewSFAccountInput input_;
  std::shared_ptr<context::Cancellation> signal_ = std::make_shared<context::Cancellation>();
  std::optional<Clock::time_point> signalledAt_;
  int signalCall_ = 0;
  std::set<std::string> accounts_;
  std::set<std::string> startAccounts_;
  std::string startSecret_;
  size_t startKeys_ = 0;
  bool lateAccount_ = false;
  bool cancellable_ = false;
  std::vector<Noted> noted_;
  std::vector<int> awsCalls_;  // the run's call number of each call the AWS fake recorded
  int calls_ = 0;
  size_t taken_ = 0;
  std::vector<std::string> violations_;
  std::vector<std::string> trace_;
};

class ProvisioningSimulation : public ::testing::TestWithParam<Start> {
 protected:
  // Runs `plan`; nullopt when a planned call lies past the end of the run, else its calls.
  std::optional<int> explore(const std::vector<Planned>& plan) {
    Simulation sim(GetParam(), plan);
    const auto out = sim.Run();
    if (!out.allFaultsTaken) return std::nullopt;
    ++explored_;
    std::string described;
    for (const auto& p : plan) {
      described += " call " + std::to_string(p.call) + " " + FaultName(p.fault) + ";";
    }
    for (const auto& v : out.violations) ADD_FAILURE() << described << " " << v;
    if (!out.violations.empty() && ++shown_ <= 3) {
      std::string trace;
      for (const auto& t : out.trace) trace += "\n  " + t;
      ADD_FAILURE() << described << " the calls:" << trace;
    }
    return out.calls;
  }

  int explored_ = 0;
  int shown_ = 0;
};

TEST_P(ProvisioningSimulation, EachCallFailsInEachWayAndThenALaterOneToo) {
  const auto plain = explore({});
  ASSERT_TRUE(plain.has_value());
  for (int first = 1; first <= *plain + 4; ++first) {
    for (Fault f : kFaults) {
      const auto calls = explore({{first, f}});
      if (!calls) continue;
      // A second fault at each later call: a read-back or a step after the first fault.
      for (int second = first + 1; second <= *calls; ++second) {
        for (Fault g : kFaults) (void)explore({{first, f}, {second, g}});
      }
    }
  }
  std::cout << "[ simulation ] " << explored_ << " runs of keelmark explored\n";
}

INSTANTIATE_TEST_SUITE_P(Starts, ProvisioningSimulation,
                         ::testing::Values(Start::kFresh, Start::kKeyExists,
                                           Start::kSecretForThisAccount, Start::kSecretForLiveOther,
                                           Start::kAccountExists),
                         [](const ::testing::TestParamInfo<Start>& start) {
                           switch (start.param) {
                             case Start::kFresh:
                               return std::string("Fresh");
                             case Start::kKeyExists:
                               return std::string("KeyExists");
                             case Start::kSecretForThisAccount:
                               return std::string("SecretForThisAccount");
                             case Start::kSecretForLiveOther:
                               return std::string("SecretForLiveOther");
                             case Start::kAccountExists:
                               return std::string("AccountExists");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace keelmark::simulation
