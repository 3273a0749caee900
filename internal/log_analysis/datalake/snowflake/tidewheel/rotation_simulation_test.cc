// Two rotations of one user over the in-memory Secrets Manager and Snowflake, interleaved at
// every call either makes to either service, and one rotation with each single call failing in
// each way a call can fail. The invariants are checked before every call and at the end.
//
// Each run has a thread of its own, but only the holder of a baton runs: every call to a fake
// service is a point where the schedule may hand the baton over. So the runs interleave
// deterministically, one step at a time, without any change to the rotator.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/log_analysis/datalake/snowflake/tidewheel/credential_rotate.h"
#include "pkg/aws/fake_session.h"
#include "pkg/sfclient/fake_driver.h"

// Its own namespace: a unity build compiles it together with the rotator tests, whose fixtures
// have the same names.
namespace tidewheel::simulation {
namespace {

constexpr char kSecretName[] = "corvane-managed-readonly-secret-123456789012";
constexpr char kUser[] = "CORVANE_READONLY";
constexpr int kPoolSize = 8;

// Key generation from a fixed pool: keys 0 and 1 start in the stores, 2 and 3 are run A's new
// keys, 4 and 5 run B's, 6 and 7 the keys of the rotation before an operator's rollback.
struct PoolKey {
  std::string privatePem;
  std::string publicKey;
};

const std::vector<PoolKey>& Pool() {
  static const std::vector<PoolKey> pool = [] {
    std::vector<PoolKey> out;
    for (int i = 0; i < kPoolSize; ++i) {
      auto pair = snowutils::GenerateRSA(1024);
      out.push_back({*snowutils::ExportRsaPrivateKeyAsPemStr(pair->privateKey),
                     *snowutils::PublicKeyText(pair->privateKey)});
    }
    return out;
  }();
  return pool;
}

// -1: not from the pool.
int PoolIndexOfPrivate(const std::string& pem) {
  for (int i = 0; i < kPoolSize; ++i) {
    if (Pool()[i].privatePem == pem) return i;
  }
  return -1;
}

int PoolIndexOfPublic(const std::string& text) {
  for (int i = 0; i < kPoolSize; ++i) {
    if (Pool()[i].publicKey == text) return i;
  }
  return -1;
}

class TickingClock final : public timeutil::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::sys_days{std::chrono::year{2021} / 5 / 14} + std::chrono::seconds(++reads_);
  }
  void Sleep(std::chrono::milliseconds) override {}

 private:
  mutable int reads_ = 0;
};

enum class Start {
  kBothWork,         // both slots log in: a rotation
  kPrimaryRefused,   // Snowflake no longer holds key 1: the primary is replaced
  kAfterRollback,    // a rotation, then an operator's UpdateSecretVersionStage back to before it
};

enum class Fault { kNone, kRefused, kTransient, kAnswerLost, kInterrupted };

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kRefused:
      return "refused";
    case Fault::kTransient:
      return "transient";
    case Fault::kAnswerLost:
      return "applied, answer lost";
    case Fault::kInterrupted:
      return "interrupted";
  }
  return "?";
}

struct Plan {
  Start start = Start::kBothWork;
  bool twoRuns = true;
  // The baton changes hands when the holder is at its nth call since it got it (the call waits).
  std::vector<int> switches;
  int faultCall = 0;  // run A's nth call fails, from 1
  Fault fault = Fault::kNone;
};

std::string Describe(const Plan& p) {
  std::string out = p.twoRuns ? "two runs, switches at" : "one run";
  for (int s : p.switches) out += " " + std::to_string(s);
  if (p.fault != Fault::kNone) {
    out += ", call " + std::to_string(p.faultCall) + " " + FaultName(p.fault);
  }
  return out;
}

thread_local int tRun = -1;

class Simulation {
 public:
  explicit Simulation(Plan plan) : plan_(std::move(plan)) {}

  struct Outcome {
    bool allSwitchesTaken = false;
    bool faultTaken = false;
    bool overlapped = false;
    std::vector<std::string> violations;
    std::vector<std::string> trace;  // each call: run and operation
  };

  Outcome Run() {
    setUp();
    aws().onCall = [this](const std::string& op) { onCall(op); };
    aws().editDescribeSecret = [this](aws::DescribeSecretOutput&) { sawCurrent(); };
    aws().editGetSecretValue = [this](aws::GetSecretValueOutput&) { sawCurrent(); };
    driver_.onCall = [this](sfclient::FakeEvent::Type type, std::string_view sql) {
      onCall(type == sfclient::FakeEvent::Type::kLogin  ? "login"
             : type == sfclient::FakeEvent::Type::kPing ? "ping"
                                                         : std::string(sql.substr(0, 10)),
             sql);
    };
    const int runs = plan_.twoRuns ? 2 : 1;
    std::vector<std::thread> threads;
    for (int r = 0; r < runs; ++r) threads.emplace_back([this, r] { body(r); });
    for (auto& t : threads) t.join();
    aws().onCall = nullptr;
    driver_.onCall = nullptr;
    attribute();
    checkEnd(runs);
    Outcome out;
    out.allSwitchesTaken = taken_ == plan_.switches.size();
    out.faultTaken = plan_.fault == Fault::kNone || faultTaken_;
    out.overlapped = overlapped_;
    out.violations = violations_;
    out.trace = trace_;
    return out;
  }

 private:
  aws::FakeAws& aws() { return session_.aws(); }
  aws::FakeAws::Secret& secret() { return *aws().FindSecret(kSecretName, "us-east-1"); }

  // The secret as it stands. It is read before every call, so it is parsed again only when its
  // text has changed: the parse would otherwise take most of the time under the sanitizers.
  snowutils::SnowflakeSecret current() {
    const std::string& text = *secret().SecretString;
    if (text != currentText_) {
      current_ = {};
      (void)snowutils::UnmarshalSnowflakeSecret(text, current_);
      currentText_ = text;
    }
    return current_;
  }

  static std::string secretText(int k1, int k2) {
    snowutils::SnowflakeSecret s;
    s.Account = "acct";
    s.Host = "h.example";
    s.User = "corvane_readonly";
    s.Warehouse = "wh";
    s.PrivateKey1 = Pool()[k1].privatePem;
    s.PrivateKey1CreateTimestamp = "2021-01-01T00:00:00Z";
    s.PrivateKey2 = Pool()[k2].privatePem;
    s.PrivateKey2CreateTimestamp = "2021-02-01T00:00:00Z";
    s.PublicKey1 = Pool()[k1].publicKey;
    s.PublicKey2 = Pool()[k2].publicKey;
    return snowutils::MarshalSnowflakeSecret(s);
  }

  // A rotator as the driver makes one, taking its new keys from `firstKey` on.
  void wire(CorvaneCredentialRotator& r, int firstKey) {
    sfclient::Config admin{.Account = "acct", .User = "useradmin", .Password = "admin-pw"};
    r.rootDBSession = *driver_.Open(admin);
    r.childUserName = "corvane_readonly";
    r.awsSession = &session_;
    r.childSecretName = kSecretName;
    r.childSecretARN = secret().Arn;
    r.secretSizeBits = 1024;
    r.sfDriver = &driver_;
    r.clock = &clock_;
    r.keyMaker = [next = firstKey](int) mutable -> Result<KeyPairText> {
      KeyPairText out;
      out.publicKey = Pool()[next].publicKey;
      out.privateKey = Pool()[next].privatePem;
      ++next;
      return out;
    };
  }

  void setUp() {
    aws().AddSecret(kSecretName, secretText(0, 1), "us-east-1");
    driver_.userKeys[kUser] = {Pool()[plan_.start == Start::kPrimaryRefused ? 7 : 0].publicKey,
                               Pool()[1].publicKey};
    if (plan_.start == Start::kAfterRollback) {
      CorvaneCredentialRotator before;
      wire(before, 6);
      ASSERT_TRUE(RotateCredentials(context::Context::Background(), before).has_value());
      // The guide's rollback: AWSCURRENT back to the version before, Snowflake left as it is.
      aws().MoveCurrent(secret(), secret().Previous);  // taken by value: it changes Previous
      rolledBackTo_ = secret().Current;
    }
    for (const auto& v : secret().VersionIds) authors_[v] = -1;
    startSlots_ = driver_.userKeys[kUser];
    startKeys_ = {current().PublicKey1, current().PublicKey2};
    for (int r = 0; r < 2; ++r) {
      cancellations_[r] = std::make_shared<context::Cancellation>();
      wire(rotators_[r], 2 + 2 * r);
    }
  }

  void body(int me) {
    tRun = me;
    {
      std::unique_lock lock(mutex_);
      turn_.wait(lock, [&] { return holder_ == me; });
      started_[me] = true;
    }
    const auto ctx = context::Context::WithCancellation(cancellations_[me]);
    auto result = RotateCredentials(ctx, rotators_[me]);
    std::unique_lock lock(mutex_);
    results_[me] = result.has_value() ? "" : result.error().String();
    trace_.push_back(std::string(1, "AB"[me]) + " ends: " + (result ? "success" : results_[me]));
    succeeded_[me] = result.has_value();
    done_[me] = true;
    if (plan_.twoRuns && !done_[1 - me]) {
      holder_ = 1 - me;
      segment_ = 0;
      turn_.notify_all();
    }
  }

  // Versions made since the last look are the work of the run whose UpdateSecret ran last.
  void attribute() {
    for (const auto& v : secret().VersionIds) {
      if (authors_.contains(v)) continue;
      authors_[v] = lastWriter_;
      if (lastWriter_ >= 0 && lostAt_[lastWriter_]) {
        violations_.push_back("run " + std::string(1, "AB"[lastWriter_]) +
                              " wrote the secret after it saw the other run's write");
      }
    }
  }

  // Some private key in the secret logs in: the two slots promise that nobody is locked out.
  void checkLoginPossible(const std::string& when) {
    const auto s = current();
    const auto& slots = driver_.userKeys[kUser];
    for (const std::string* pem : {&s.PrivateKey1, &s.PrivateKey2}) {
      const int k = PoolIndexOfPrivate(*pem);
      if (k >= 0 && (Pool()[k].publicKey == slots.first || Pool()[k].publicKey == slots.second)) {
        return;
      }
    }
    if (!loginRefused_) violations_.push_back("no key in the secret logs in " + when);
  }

  void sawCurrent() {
    const int me = tRun;
    if (me < 0) return;
    attribute();
    const auto author = authors_.find(secret().Current);
    const int by = author == authors_.end() ? -1 : author->second;
    if (by == 1 - me && !rotators_[me].readVersionId.empty() &&
        secret().Current != rotators_[me].readVersionId) {
      lostAt_[me] = true;
    }
  }

  void onCall(const std::string& what, std::string_view sql = "") {
    const int me = tRun;
    if (me < 0) return;
    attribute();
    checkLoginPossible("before run " + std::string(1, "AB"[me]) + "'s " + what);
    if (plan_.twoRuns && taken_ < plan_.switches.size()) {
      std::unique_lock lock(mutex_);
      if (!done_[1 - me] && ++segment_ == plan_.switches[taken_]) {
        ++taken_;
        holder_ = 1 - me;
        segment_ = 0;
        turn_.notify_all();
        turn_.wait(lock, [&] { return holder_ == me; });
      }
    }
    attribute();
    if (what == "UpdateSecret") lastWriter_ = me;
    if (what == "GetSecretValue") reading_[me] = true;
    ++calls_[me];
    trace_.push_back(std::string(1, "AB"[me]) + std::to_string(calls_[me]) + " " + what);
    if (sql.starts_with("ALTER USER") && lostAt_[me]) {
      // A run that saw it lost may only put keys of the other run's versions into Snowflake
      // (the keys it set over them), never its own.
      bool othersKeys = false;
      for (const auto& [version, text] : secret().VersionStrings) {
        if (!text || authors_[version] == me) continue;
        snowutils::SnowflakeSecret s;
        (void)snowutils::UnmarshalSnowflakeSecret(*text, s);
        othersKeys = othersKeys || sql == "ALTER USER corvane_readonly SET RSA_PUBLIC_KEY = '" +
                                              s.PublicKey1 + "' RSA_PUBLIC_KEY_2 = '" +
                                              s.PublicKey2 + "'";
      }
      if (!othersKeys) {
        violations_.push_back("run " + std::string(1, "AB"[me]) +
                              " set snowflake to its own keys after it saw the other run's write");
      }
    }
    if (me == 0 && calls_[0] == plan_.faultCall) inject(what, sql);
  }

  void inject(const std::string& what, std::string_view sql) {
    faultTaken_ = true;
    const bool isAws = what[0] >= 'A' && what[0] <= 'Z' && sql.empty();
    const bool isStatement = !sql.empty();
    switch (plan_.fault) {
      case Fault::kNone:
        return;
      case Fault::kRefused:
        if (isAws) {
          aws().FailThisCall(aws().NewServiceError(
              "AccessDeniedException", "User is not authorized to perform this operation"));
        } else if (isStatement) {
          driver_.FailThisCall(sfclient::FakeDriver::SnowflakeFailure(
              "003001", "42501", "SQL access control error: Insufficient privileges"));
        } else {
          loginRefused_ = true;
          driver_.FailThisCall(
              sfclient::FakeDriver::SnowflakeFailure("390144", "08001", "JWT token is invalid."));
        }
        return;
      case Fault::kTransient:
      case Fault::kAnswerLost: {
        const bool after = plan_.fault == Fault::kAnswerLost;
        errors::Error lost("connection reset by peer",
                           errors::TransportError{errors::TransportError::Reason::kReceive});
        if (isAws) {
          aws().FailThisCall(plan_.fault == Fault::kTransient
                                 ? aws().NewServiceError("InternalServiceError",
                                                         "An error occurred on the server side.",
                                                         500)
                                 : lost,
                             after && what == "UpdateSecret");
        } else {
          driver_.FailThisCall(lost, after && isStatement);
        }
        return;
      }
      case Fault::kInterrupted:
        cancellations_[0]->Cancel("interrupted by SIGTERM");
        return;
    }
  }

  void checkEnd(int runs) {
    checkLoginPossible("at the end");
    const auto s = current();
    const auto& slots = driver_.userKeys[kUser];
    // A start where the stores differ stays so when the run ends with both as they were.
    const bool untouched = slots == startSlots_ && s.PublicKey1 == startKeys_.first &&
                           s.PublicKey2 == startKeys_.second;
    if (!untouched && (slots.first != s.PublicKey1 || slots.second != s.PublicKey2)) {
      violations_.push_back("snowflake holds keys " + std::to_string(PoolIndexOfPublic(slots.first)) +
                            "," + std::to_string(PoolIndexOfPublic(slots.second)) +
                            " but the secret " + std::to_string(PoolIndexOfPublic(s.PublicKey1)) +
                            "," + std::to_string(PoolIndexOfPublic(s.PublicKey2)));
    }
    // Runs race when both set out from the same version; one that read the other's write
    // follows it and may succeed too.
    const auto& read = rotators_;
    if (runs == 2 && !read[0].readVersionId.empty() &&
        read[0].readVersionId == read[1].readVersionId && succeeded_[0] && succeeded_[1]) {
      violations_.push_back("both runs that read the same version report success");
    }
    const int primary = PoolIndexOfPrivate(s.PrivateKey1);
    if ((succeeded_[0] || succeeded_[1]) && (primary < 2 || primary > 5)) {
      violations_.push_back("a run reports success, but the secret holds no new key");
    }
    if (plan_.start == Start::kAfterRollback && plan_.fault == Fault::kNone &&
        (secret().Current == rolledBackTo_ || PoolIndexOfPrivate(s.PrivateKey1) < 2)) {
      violations_.push_back("the run after a rollback did not rotate: " + results_[0]);
    }
    if (plan_.fault == Fault::kNone && !plan_.twoRuns && !succeeded_[0]) {
      violations_.push_back("a lone run failed: " + results_[0]);
    }
  }

  Plan plan_;
  aws::FakeSession session_{"us-east-1"};
  sfclient::FakeDriver driver_;
  TickingClock clock_;
  CorvaneCredentialRotator rotators_[2];
  std::shared_ptr<context::Cancellation> cancellations_[2];
  std::string rolledBackTo_;
  std::pair<std::string, std::string> startSlots_;
  std::pair<std::string, std::string> startKeys_;
  std::string currentText_;  // the text that current_ was parsed from
  snowutils::SnowflakeSecret current_;
  bool loginRefused_ = false;  // a planned refusal of a login: that key counts as not working

  std::mutex mutex_;
  std::condition_variable turn_;
  int holder_ = 0;
  int segment_ = 0;
  size_t taken_ = 0;
  bool started_[2] = {false, false};
  bool done_[2] = {false, false};
  bool overlapped_ = false;

  int calls_[2] = {0, 0};
  bool faultTaken_ = false;
  std::map<std::string, int> authors_;  // version -> run (-1: before the runs)
  int lastWriter_ = -1;
  bool lostAt_[2] = {false, false};
  bool reading_[2] = {false, false};
  std::vector<std::string> trace_;
  bool succeeded_[2] = {false, false};
  std::string results_[2];
  std::vector<std::string> violations_;
};

class RotationSimulation : public ::testing::TestWithParam<Start> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Runs `plan`; false when a switch point lies past the end of a run (the schedule is the
  // same as a shorter one).
  bool explore(const Plan& plan) {
    Simulation sim(plan);
    const auto out = sim.Run();
    if (!out.allSwitchesTaken || !out.faultTaken) return false;
    ++explored_;
    for (const auto& v : out.violations) ADD_FAILURE() << Describe(plan) << ": " << v;
    if (!out.violations.empty() && ++shown_ <= 3) {
      std::string trace;
      for (const auto& t : out.trace) trace += "\n  " + t;
      ADD_FAILURE() << Describe(plan) << ", the calls:" << trace;
    }
    return true;
  }

  // Every schedule with up to `bound` hand-overs of the baton.
  void exploreFrom(Plan plan, size_t bound) {
    if (plan.switches.size() == bound) return;
    plan.switches.push_back(0);
    for (int at = 1;; ++at) {
      plan.switches.back() = at;
      if (!explore(plan)) break;
      exploreFrom(plan, bound);
    }
  }

  int explored_ = 0;
  int shown_ = 0;
};

TEST_P(RotationSimulation, TwoRunsUnderEverySchedule) {
  // Two hand-overs reach every point where run B can start while run A waits at a call, and
  // every point where A can go on while B waits; TIDEWHEEL_SIMULATION_BOUND goes deeper.
  const char* bound = std::getenv("TIDEWHEEL_SIMULATION_BOUND");
  Plan plan{.start = GetParam()};
  ASSERT_TRUE(explore(plan));
  exploreFrom(plan, bound != nullptr ? std::strtoul(bound, nullptr, 10) : 2);
  std::cout << "[ simulation ] " << explored_ << " schedules of two runs explored\n";
}

TEST_P(RotationSimulation, EachCallOfOneRunFailsInEachWay) {
  for (Fault fault :
       {Fault::kRefused, Fault::kTransient, Fault::kAnswerLost, Fault::kInterrupted}) {
    for (int call = 1;; ++call) {
      if (!explore(Plan{.start = GetParam(), .twoRuns = false, .faultCall = call, .fault = fault})) {
        break;
      }
    }
  }
  std::cout << "[ simulation ] " << explored_ << " single-fault schedules explored\n";
}

INSTANTIATE_TEST_SUITE_P(Starts, RotationSimulation,
                         ::testing::Values(Start::kBothWork, Start::kPrimaryRefused,
                                           Start::kAfterRollback),
                         [](const ::testing::TestParamInfo<Start>& start) {
                           switch (start.param) {
                             case Start::kBothWork:
                               return std::string("BothKeysWork");
                             case Start::kPrimaryRefused:
                               return std::string("PrimaryRefused");
                             case Start::kAfterRollback:
                               return std::string("AfterRollback");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace tidewheel::simulation
