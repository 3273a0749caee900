// Whole tidewheel runs (both users, through Tidewheel()) over the in-memory Secrets Manager and
// Snowflake: one, two or three runs interleaved at chosen calls, with calls failing as the real
// clients fail, and an operator's rollback. The oracle reads what the operator reads: each
// user's audit line and each run's last line, and checks them against the stores.
//
// Each run has a thread of its own, but only the holder of a baton runs: every call to a fake
// service is a point where the schedule may hand the baton over. So the runs interleave
// deterministically, one step at a time, without any change to the tool.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "internal/log_analysis/datalake/snowflake/tidewheel/tidewheel.h"
#include "pkg/aws/fake_session.h"
#include "pkg/http/fake_faults.h"
#include "pkg/log/log.h"
#include "pkg/sfclient/fake_driver.h"

// Its own namespace: a unity build compiles it together with the other tests, whose fixtures
// have the same names.
namespace tidewheel::simulation {
namespace {

constexpr int kMaxRuns = 3;
constexpr int kUsers = 2;
constexpr const char* kSecretNames[kUsers] = {"corvane-managed-readonly-secret-123456789012",
                                              "corvane-managed-admin-secret-123456789012"};
constexpr const char* kSnowflakeUsers[kUsers] = {"CORVANE_READONLY", "CORVANE_ADMIN"};
constexpr const char* kUserNames[kUsers] = {"corvane_readonly", "corvane_admin"};
constexpr char kUserAdminSecret[] = "corvane-useradmin-secret";

// Keys: user u starts with 2u and 2u+1; 4 to 7 are the rotation before an operator's rollback;
// run r's new keys for user u are 8 + 4r + 2u and the one after; 20 and 21 are keys that
// Snowflake holds and no secret does.
constexpr int kPoolSize = 22;
constexpr int kForeignKey = 20;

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

int KeyIndex(const std::string& publicKey) {
  for (int i = 0; i < kPoolSize; ++i) {
    if (Pool()[i].publicKey == publicKey) return i;
  }
  return -1;
}

using Pair = std::pair<std::string, std::string>;  // public keys of slot 1 and slot 2

std::string PairName(const Pair& p) {
  return "(" + std::to_string(KeyIndex(p.first)) + "," + std::to_string(KeyIndex(p.second)) + ")";
}

class TickingClock final : public timeutil::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::sys_days{std::chrono::year{2021} / 5 / 14} + std::chrono::seconds(++reads_);
  }
  void Sleep(std::chrono::milliseconds) override {}

 private:
  mutable std::atomic<int> reads_ = 0;
};

enum class Start {
  kBothWork,        // both slots log in: a rotation
  kPrimaryRefused,  // Snowflake no longer holds key 1: the primary is replaced
  kBothRefused,     // Snowflake holds neither key: both are replaced
  kAfterRollback,   // a rotation, then an operator's rollback of the secret to before it
};

// A fault as the simulation plays it: what every attempt of the call meets, and what becomes of
// a write all the same; or a first SIGTERM just as the call begins.
struct Fault {
  http::Fault fault = http::Fault::kRefused;
  http::Effect effect = http::Effect::kNone;
  bool interrupt = false;
};

std::string FaultName(const Fault& f) {
  if (f.interrupt) return "SIGTERM";
  std::string out(http::FaultName(f.fault));
  if (f.effect == http::Effect::kApplied) out += " (applied)";
  if (f.effect == http::Effect::kAppliedLate) out += " (applied late)";
  return out;
}

const std::vector<Fault>& AllFaults() {
  static const std::vector<Fault> faults = [] {
    std::vector<Fault> out;
    for (http::Fault f : http::kFaults) {
      if (f == http::Fault::kCancelled) continue;  // an interrupt, played as a signal below
      out.push_back({f});
      if (f == http::Fault::kDropped || f == http::Fault::kTimeout) {
        out.push_back({f, http::Effect::kApplied});
        out.push_back({f, http::Effect::kAppliedLate});
      }
    }
    out.push_back({.interrupt = true});
    return out;
  }();
  return faults;
}

struct PlannedFault {
  int run = 0;
  int call = 0;  // the run's nth call, from 1
  Fault fault;
};

struct Plan {
  Start start = Start::kBothWork;
  int runs = 1;
  // The baton goes to the next run when its holder is at its nth call since it got it.
  std::vector<int> switches;
  std::vector<PlannedFault> faults;
  int rollbackAt = 0;  // the read-only user's secret rolled back before run A's nth call
};

std::string Describe(const Plan& p) {
  const char* starts[] = {"both keys work", "primary refused", "both refused", "after a rollback"};
  std::string out =
      std::string(starts[static_cast<int>(p.start)]) + ", " + std::to_string(p.runs) + " run(s)";
  if (!p.switches.empty()) out += ", switches at";
  for (int s : p.switches) out += " " + std::to_string(s);
  for (const auto& f : p.faults) {
    out += std::string(", ") + "ABC"[f.run] + " call " + std::to_string(f.call) + " " +
           FaultName(f.fault);
  }
  if (p.rollbackAt > 0) out += ", rollback before A's call " + std::to_string(p.rollbackAt);
  return out;
}

thread_local int tRun = -1;

// What one run's audit line says of one user's stores.
struct Claim {
  bool rotated = false;
  std::string secret;     // "has the new keys", "put back", "not written", ...
  std::string snowflake;  // "has the new keys", "has its old keys", "not written", ...
  bool disagreementSaid = false;
  int at = 0;  // when it was said
};

bool Touched(const std::string& claim) { return !claim.empty() && claim != "not written"; }

// "corvane_readonly: <action>: <outcome>, 0.0 s; ..." -> the outcome's claims.
std::optional<Claim> ParseSummary(const std::string& line, std::string_view user) {
  static const std::regex kLine(R"(^(\w+): ([^:]+): (.*), [0-9.]+ s(;.*)?$)");
  std::smatch m;
  if (!std::regex_match(line, m, kLine) || m[1].str() != user) return std::nullopt;
  Claim c;
  const std::string outcome = m[3];
  if (outcome == "rotated") {
    c.rotated = true;
    c.secret = c.snowflake = "has the new keys";
    return c;
  }
  if (outcome.starts_with("nothing was written")) {
    c.secret = c.snowflake = "not written";
    c.disagreementSaid = outcome != "nothing was written";
    return c;
  }
  if (outcome == "secret and snowflake left to another rotation") {
    c.secret = c.snowflake = "left to another rotation";
    return c;
  }
  static const std::regex kStores(
      R"(^secret (.*), snowflake (.*?)(; the two may not agree until tidewheel runs again)?$)");
  std::smatch s;
  if (!std::regex_match(outcome, s, kStores)) return std::nullopt;
  c.secret = s[1];
  c.snowflake = s[2];
  c.disagreementSaid = s[3].matched;
  return c;
}

class Simulation {
 public:
  explicit Simulation(Plan plan) : plan_(std::move(plan)) {}

  struct Result {
    bool reached = false;  // every switch, fault and rollback of the plan was taken
    std::vector<std::string> violations;
    std::vector<std::string> trace;  // each call: run and operation
    // Per run, the calls (from 1) made while it was part way through writing the first user:
    // from its first secret write to the line that says where it left that user.
    std::vector<int> writing[kMaxRuns];
  };

  Result Run() {
    setUp();
    aws().beforeCall = [this] { driver_.ApplyLate(); };
    driver_.beforeCall = [this] { aws().ApplyLate(); };
    aws().onCall = [this](const std::string& op) { onCall(op, ""); };
    aws().editGetSecretValue = [this](aws::GetSecretValueOutput& out) { sawValue(out); };
    driver_.onCall = [this](sfclient::FakeEvent::Type type, std::string_view sql) {
      onCall(type == sfclient::FakeEvent::Type::kLogin  ? "login"
             : type == sfclient::FakeEvent::Type::kPing ? "ping"
                                                        : std::string(sql.substr(0, 10)),
             sql);
    };
    {
      logging::ScopedSink sink(sink_);
      std::vector<std::thread> threads;
      for (int r = 0; r < plan_.runs; ++r) threads.emplace_back([this, r] { body(r); });
      for (auto& t : threads) t.join();
    }
    aws().onCall = nullptr;
    driver_.onCall = nullptr;
    noteWrites();
    aws().ApplyLate();
    driver_.ApplyLate();
    checkEnd();
    Result out;
    out.reached = taken_ == plan_.switches.size() && faultsTaken_ == plan_.faults.size() &&
                  (plan_.rollbackAt == 0 || rolledBack_);
    out.violations = violations_;
    out.trace = trace_;
    for (int r = 0; r < kMaxRuns; ++r) out.writing[r] = writing_[r];
    return out;
  }

 private:
  // Records the process-wide records of each run, as its console would show them.
  class RunSink final : public logging::Sink {
   public:
    explicit RunSink(Simulation& sim) : sim_(sim) {}
    void Write(const logging::Record& record) override {
      if (record.level == logging::Level::kInfo && tRun >= 0) sim_.audit(tRun, record.message);
    }

   private:
    Simulation& sim_;
  };

  aws::FakeAws& aws() { return session_.aws(); }
  aws::FakeAws::Secret& secret(int u) { return *aws().FindSecret(kSecretNames[u], "us-east-1"); }

  Pair secretPair(int u) {
    snowutils::SnowflakeSecret s;
    (void)snowutils::UnmarshalSnowflakeSecret(*secret(u).SecretString, s);
    return {s.PublicKey1, s.PublicKey2};
  }
  Pair slots(int u) { return driver_.userKeys[kSnowflakeUsers[u]]; }

  static std::string secretText(int u, int k1, int k2) {
    snowutils::SnowflakeSecret s;
    s.Account = "acct";
    s.Host = "h.example";
    s.User = kUserNames[u];
    s.Warehouse = "wh";
    s.PrivateKey1 = Pool()[k1].privatePem;
    s.PrivateKey1CreateTimestamp = "2021-01-01T00:00:00Z";
    s.PrivateKey2 = Pool()[k2].privatePem;
    s.PrivateKey2CreateTimestamp = "2021-02-01T00:00:00Z";
    s.PublicKey1 = Pool()[k1].publicKey;
    s.PublicKey2 = Pool()[k2].publicKey;
    return snowutils::MarshalSnowflakeSecret(s);
  }

  void setUp() {
    aws().AddSecret(kUserAdminSecret,
                    R"({"account":"acct","host":"h.example","user":"useradmin","password":"pw"})",
                    "us-east-1");
    for (int u = 0; u < kUsers; ++u) {
      aws().AddSecret(kSecretNames[u], secretText(u, 2 * u, 2 * u + 1), "us-east-1");
      const int first = plan_.start == Start::kBothWork || plan_.start == Start::kAfterRollback
                            ? 2 * u
                            : kForeignKey;
      const int second = plan_.start == Start::kBothRefused ? kForeignKey + 1 : 2 * u + 1;
      driver_.userKeys[kSnowflakeUsers[u]] = {Pool()[first].publicKey, Pool()[second].publicKey};
      if (plan_.start == Start::kAfterRollback) {
        // A rotation to keys 4+2u, then the guide's rollback: AWSCURRENT back to the version
        // before, Snowflake left as it is.
        const std::string rotated = aws().NewVersionId();
        secret(u).VersionStrings[rotated] = secretText(u, 4 + 2 * u, 2 * u);
        aws().AddVersion(secret(u), rotated);
        driver_.userKeys[kSnowflakeUsers[u]] = {Pool()[4 + 2 * u].publicKey,
                                                Pool()[2 * u].publicKey};
        aws().MoveCurrent(secret(u), std::string(secret(u).Previous));
      }
      startSecret_[u] = secretPair(u);
      startSlots_[u] = slots(u);
    }
  }

  void body(int me) {
    tRun = me;
    {
      std::unique_lock lock(mutex_);
      turn_.wait(lock, [&] { return holder_ == me; });
    }
    const auto ctx = context::Context::WithCancellation(cancellations_[me]);
    const UserAdminSecret input{&session_, kUserAdminSecret};
    int next = 8 + 4 * me;
    const rotationSeams seams{
        .sfDriver = driver_, .clock = clock_, .keyMaker = [&next](int) -> ::Result<KeyPairText> {
          KeyPairText out;
          out.publicKey = Pool()[next].publicKey;
          out.privateKey = Pool()[next].privatePem;
          ++next;
          return out;
        }};
    // Each user's new keys come from the run's own range, the second user's after the first's.
    auto result = Tidewheel(ctx, input, seams);
    std::unique_lock lock(mutex_);
    lastLine_[me] = result ? "Credentials rotation complete." : result.error().String();
    trace_.push_back(std::string(1, "ABC"[me]) + " ends: " + lastLine_[me]);
    done_[me] = true;
    handOver(me);
  }

  // The baton goes to the next run that has not ended, if any. Holds mutex_.
  void handOver(int me) {
    for (int step = 1; step < plan_.runs; ++step) {
      const int other = (me + step) % plan_.runs;
      if (!done_[other]) {
        holder_ = other;
        segment_ = 0;
        turn_.notify_all();
        return;
      }
    }
  }

  int othersLeft(int me) const {
    int n = 0;
    for (int r = 0; r < plan_.runs; ++r) n += r != me && !done_[r];
    return n;
  }

  void audit(int run, const std::string& line) {
    for (int u = 0; u < kUsers; ++u) {
      auto claim = ParseSummary(line, kUserNames[u]);
      if (!claim) continue;
      claim->at = ++said_;
      claims_[u][run] = *claim;
      inFlight_[u][run] = false;
      checkLogsIn(u, run);
      return;
    }
    violations_.push_back(std::string("run ") + "ABC"[run] +
                          " said what the oracle cannot read: " + line);
  }

  // Which user a call is about, from the secret it names or the statement's user; -1 for none.
  static int UserOf(std::string_view what) {
    for (int u = 0; u < kUsers; ++u) {
      if (what.find(kSecretNames[u]) != std::string_view::npos ||
          what.find(kSnowflakeUsers[u]) != std::string_view::npos ||
          what.find(kUserNames[u]) != std::string_view::npos) {
        return u;
      }
    }
    return -1;
  }

  void sawValue(const aws::GetSecretValueOutput& out) {
    if (tRun < 0 || !out.ARN) return;
    const int u = UserOf(*out.ARN);
    if (u < 0 || !out.SecretString || wrote_[u][tRun]) return;
    snowutils::SnowflakeSecret s;
    (void)snowutils::UnmarshalSnowflakeSecret(*out.SecretString, s);
    read_[u][tRun] = {s.PublicKey1, s.PublicKey2};
  }

  void onCall(const std::string& what, std::string_view sql) {
    const int me = tRun;
    if (me < 0) return;
    if (!plan_.switches.empty() && taken_ < plan_.switches.size()) {
      std::unique_lock lock(mutex_);
      if (othersLeft(me) > 0 && ++segment_ == plan_.switches[taken_]) {
        ++taken_;
        handOver(me);
        turn_.wait(lock, [&] { return holder_ == me; });
      }
    }
    noteWrites();
    ++calls_[me];
    trace_.push_back(std::string(1, "ABC"[me]) + std::to_string(calls_[me]) + " " + what);
    if (what == "UpdateSecret") writer_ = me;
    if (sql.starts_with("ALTER USER")) {
      const int u = UserOf(sql);
      if (u >= 0) inFlight_[u][me] = true;
    }
    if (what == "UpdateSecret" && claims_[0].count(me) == 0) firstWrite_[me] = true;
    if (firstWrite_[me] && claims_[0].count(me) == 0) writing_[me].push_back(calls_[me]);
    if (me == 0 && calls_[0] == plan_.rollbackAt && !rolledBack_) rollBack();
    for (const auto& f : plan_.faults) {
      if (f.run == me && f.call == calls_[me]) inject(f.fault, what, sql);
    }
  }

  // The secret writes recorded since the last look, each the work of the run that made the last
  // UpdateSecret call: a call is recorded after onCall, before the baton can move on.
  void noteWrites() {
    for (; seen_ < aws().calls.size(); ++seen_) {
      const auto* in = std::get_if<aws::UpdateSecretInput>(&aws().calls[seen_].input);
      if (in != nullptr && writer_ >= 0) noteWrite(writer_, *in);
    }
  }

  void noteWrite(int me, const aws::UpdateSecretInput& in) {
    const int u = UserOf(in.SecretId);
    if (u < 0 || !in.SecretString) return;
    inFlight_[u][me] = true;
    snowutils::SnowflakeSecret s;
    (void)snowutils::UnmarshalSnowflakeSecret(*in.SecretString, s);
    const Pair keys{s.PublicKey1, s.PublicKey2};
    if (!wrote_[u][me]) {
      wrote_[u][me] = true;
      new_[u][me] = keys;
    }
  }

  void rollBack() {
    rolledBack_ = true;
    auto& s = secret(0);
    if (s.Previous.empty()) return;
    aws().MoveCurrent(s, std::string(s.Previous));
    rollbackAt_ = ++said_;
  }

  void inject(const Fault& f, const std::string& what, std::string_view sql) {
    ++faultsTaken_;
    if (f.interrupt) {
      cancellations_[tRun]->Cancel("interrupted by SIGTERM");
      return;
    }
    // AWS operations are named in upper camel case; the driver's calls are a login, a ping or
    // a statement.
    if (sql.empty() && what != "login" && what != "ping") {
      aws().FailThisCall(f.fault, f.effect);
    } else {
      driver_.FailThisCall(f.fault, f.effect);
    }
  }

  // Some key of the secret logs in unless the stores are as they were at the start (a start
  // where none does), or a run's line says so. Checked as a run says where it left a user, when
  // no other run is part way through writing that user.
  void checkLogsIn(int u, int run) {
    for (int r = 0; r < plan_.runs; ++r) {
      if (r != run && inFlight_[u][r]) return;
    }
    const Pair s = secretPair(u);
    const Pair k = slots(u);
    const bool firstLogsIn = s.first == k.first || s.first == k.second;
    if (firstLogsIn || claims_[u][run].disagreementSaid) return;
    if (s == startSecret_[u] && k == startSlots_[u]) return;
    if (rollbackAt_ > 0 && u == 0) return;  // the operator's rollback left Snowflake as it was
    violations_.push_back(std::string(kUserNames[u]) +
                          ": the secret's first key does not log in "
                          "when run " +
                          "ABC"[run] + " said " + describe(claims_[u][run]));
  }

  static std::string describe(const Claim& c) {
    return c.rotated ? "rotated" : "secret " + c.secret + ", snowflake " + c.snowflake;
  }

  // Whether a run or the operator changed the store after `claim` was said, or a run that set
  // out from this run's new keys (a rotation after this one) changed it.
  bool explainedLater(int u, int run, bool isSecret) const {
    const int at = claims_[u].at(run).at;
    for (const auto& [other, c] : claims_[u]) {
      if (other == run || !Touched(isSecret ? c.secret : c.snowflake)) continue;
      if (c.at > at || (wrote_[u][run] && read_[u][other] == new_[u][run])) return true;
    }
    return isSecret && u == 0 && rollbackAt_ > at;
  }

  bool touchedByOther(int u, int run, bool isSecret) const {
    for (const auto& [other, c] : claims_[u]) {
      if (other != run && Touched(isSecret ? c.secret : c.snowflake)) return true;
    }
    return isSecret && u == 0 && rollbackAt_ > 0;
  }

  void checkClaim(int u, int run, bool isSecret, const std::string& claim) {
    const Pair now = isSecret ? secretPair(u) : slots(u);
    const std::string store = isSecret ? "secret" : "snowflake";
    const auto fail = [&](const std::string& why) {
      violations_.push_back(std::string(kUserNames[u]) + ": run " + "ABC"[run] + " says " + store +
                            " " + claim + ", but " + why + "; it holds " + PairName(now));
    };
    // Left to another run: that run (or the operator) answers for both stores now.
    if (claim == "left to another rotation") {
      if (!touchedByOther(u, run, true) && !touchedByOther(u, run, false)) {
        fail("no other run or operator touched either store");
      }
      return;
    }
    if (explainedLater(u, run, isSecret)) return;
    const bool wrote = wrote_[u][run];
    if (claim == "has the new keys") {
      if (!wrote || now != new_[u][run]) fail("the run's new keys are " + PairName(new_[u][run]));
    } else if (claim == "put back" || claim == "has its old keys") {
      if (now != read_[u][run]) fail("the run read " + PairName(read_[u][run]));
    } else if (claim == "not written") {
      if (wrote && now == new_[u][run]) fail("those are the run's new keys");
      if (isSecret && madeVersion(u, run)) fail("a version with the run's new keys was made");
    } else if (claim != "may have the new keys") {
      fail("the oracle does not know these words");
    }
  }

  // Whether a version of the user's secret holds the run's new keys: the run wrote it, as no
  // other run has those keys to write.
  bool madeVersion(int u, int run) {
    if (!wrote_[u][run]) return false;
    for (const auto& [version, text] : secret(u).VersionStrings) {
      snowutils::SnowflakeSecret s;
      if (text && snowutils::UnmarshalSnowflakeSecret(*text, s) &&
          Pair{s.PublicKey1, s.PublicKey2} == new_[u][run]) {
        return true;
      }
    }
    return false;
  }

  void checkEnd() {
    for (int u = 0; u < kUsers; ++u) {
      for (const auto& [run, claim] : claims_[u]) {
        checkClaim(u, run, true, claim.secret);
        checkClaim(u, run, false, claim.snowflake);
      }
      const bool agree = secretPair(u) == slots(u);
      const bool asAtStart = secretPair(u) == startSecret_[u] && slots(u) == startSlots_[u];
      bool said = false;
      for (const auto& [run, claim] : claims_[u]) said = said || claim.disagreementSaid;
      if (!agree && !asAtStart && !said && !(u == 0 && rollbackAt_ > 0)) {
        violations_.push_back(std::string(kUserNames[u]) + ": the secret holds " +
                              PairName(secretPair(u)) + " and snowflake " + PairName(slots(u)) +
                              ", and no run says they may not agree");
      }
    }
    // Runs that read the same version cannot both have rotated a user.
    for (int u = 0; u < kUsers; ++u) {
      int rotatedFromStart = 0;
      for (const auto& [run, claim] : claims_[u]) {
        rotatedFromStart += claim.rotated && read_[u][run] == startSecret_[u];
      }
      if (rotatedFromStart > 1) {
        violations_.push_back(std::string(kUserNames[u]) +
                              ": two runs that read the same version report it rotated");
      }
    }
    // A run alone, unfaulted, rotates both users.
    if (plan_.runs == 1 && plan_.faults.empty() && plan_.rollbackAt == 0 &&
        lastLine_[0] != "Credentials rotation complete.") {
      violations_.push_back("a lone run without faults failed: " + lastLine_[0]);
    }
  }

  Plan plan_;
  aws::FakeSession session_{"us-east-1"};
  sfclient::FakeDriver driver_;
  TickingClock clock_;
  int said_ = 0;  // the order of the audit lines and the rollback
  std::shared_ptr<logging::Sink> sink_ = std::make_shared<RunSink>(*this);
  std::shared_ptr<context::Cancellation> cancellations_[kMaxRuns] = {
      std::make_shared<context::Cancellation>(), std::make_shared<context::Cancellation>(),
      std::make_shared<context::Cancellation>()};
  Pair startSecret_[kUsers];
  Pair startSlots_[kUsers];

  std::mutex mutex_;
  std::condition_variable turn_;
  int holder_ = 0;
  int segment_ = 0;
  size_t taken_ = 0;
  bool done_[kMaxRuns] = {};

  int calls_[kMaxRuns] = {};
  size_t faultsTaken_ = 0;
  bool rolledBack_ = false;
  int rollbackAt_ = 0;
  size_t seen_ = 0;  // AWS calls looked at for writes
  int writer_ = -1;  // the run of the last UpdateSecret call
  // Per user and run: the keys read before the first write, the first write's keys, whether a
  // write was made, whether the run is part way through writing, and what its line said.
  Pair read_[kUsers][kMaxRuns];
  Pair new_[kUsers][kMaxRuns];
  bool wrote_[kUsers][kMaxRuns] = {};
  bool inFlight_[kUsers][kMaxRuns] = {};
  std::map<int, Claim> claims_[kUsers];
  std::string lastLine_[kMaxRuns];
  std::vector<std::string> trace_;
  std::vector<std::string> violations_;
  std::vector<int> writing_[kMaxRuns];
  bool firstWrite_[kMaxRuns] = {};
};

constexpr Start kStarts[] = {Start::kBothWork, Start::kPrimaryRefused, Start::kBothRefused,
                             Start::kAfterRollback};

// The faults tried where the families below combine them with other faults or with races,
// unless TIDEWHEEL_SIMULATION_BOUND asks for more: a refusal, a lost answer of a write that was
// applied, one applied after the caller gave up, and an interrupt.
const std::vector<Fault>& CombinedFaults(bool deep) {
  static const std::vector<Fault> few = {{http::Fault::kRefused},
                                         {http::Fault::kDropped, http::Effect::kApplied},
                                         {http::Fault::kTimeout, http::Effect::kAppliedLate},
                                         {.interrupt = true}};
  return deep ? AllFaults() : few;
}

class RotationSimulation : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    (void)Pool();
  }

  // Runs `plan`; nullopt when the plan reaches past the end of the runs (a switch, a fault or
  // the rollback never taken: the schedule is the same as a shorter one). A failing schedule is
  // printed whole, the first one only; the others are counted.
  std::optional<Simulation::Result> explore(const Plan& plan) {
    Simulation sim(plan);
    auto out = sim.Run();
    if (!out.reached) return std::nullopt;
    ++explored_;
    if (!out.violations.empty() && ++failed_ == 1) {
      std::string text = Describe(plan) + ":";
      for (const auto& v : out.violations) text += "\n  " + v;
      text += "\nthe calls:";
      for (const auto& t : out.trace) text += "\n  " + t;
      ADD_FAILURE() << text;
    }
    return out;
  }

  // The calls of run `run` where one more fault from `faults` goes: every call, or, unless the
  // bound is deep, those made while it was writing (before them a fault ends the run with
  // nothing written, which the single faults cover). Calls before `from` are skipped.
  void eachCallFails(const Plan& plan, const Simulation::Result& base, int run,
                     const std::vector<Fault>& faults, bool deep, int from = 1) {
    for (const Fault& fault : faults) {
      for (int call = from;; ++call) {
        const auto& writing = base.writing[run];
        if (!deep && !Writing(base, run, call)) {
          if (writing.empty() || call > writing.back()) break;
          continue;
        }
        Plan p = plan;
        p.faults.push_back({run, call, fault});
        if (!explore(p)) break;
      }
    }
  }

  // Every schedule with up to `bound` hand-overs of the baton.
  void exploreSwitches(Plan plan, size_t bound) {
    if (plan.switches.size() == bound) return;
    plan.switches.push_back(0);
    for (int at = 1;; ++at) {
      plan.switches.back() = at;
      if (!explore(plan)) break;
      exploreSwitches(plan, bound);
    }
  }

  void done(const std::string& what) {
    std::cout << "[ simulation ] " << explored_ << " " << what << " explored\n";
    EXPECT_EQ(failed_, 0) << failed_ << " of " << explored_ << " failed; the first is shown above";
  }

  // How deep the schedules go: TIDEWHEEL_SIMULATION_BOUND hand-overs for two runs (1 unless
  // set); from 2 on, the combined families try every fault at every call.
  static size_t Bound() {
    const char* bound = std::getenv("TIDEWHEEL_SIMULATION_BOUND");
    return bound != nullptr ? std::strtoul(bound, nullptr, 10) : 1;
  }
  static bool Deep() { return Bound() >= 2; }
  // Whether `run`'s call `call` was made while it was writing the first user.
  static bool Writing(const Simulation::Result& result, int run, int call) {
    const auto& calls = result.writing[run];
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  int explored_ = 0;
  int failed_ = 0;
};

// Every fault at every call of a lone run; from each start other than the plain one, the faults
// that the families below combine, unless the bound is deep.
TEST_F(RotationSimulation, EachCallOfOneRunFailsInEachWay) {
  for (Start start : kStarts) {
    const Plan plan{.start = start};
    const auto base = explore(plan);
    ASSERT_TRUE(base);
    eachCallFails(plan, *base, 0,
                  start == Start::kBothWork || Deep() ? AllFaults() : CombinedFaults(false), true);
  }
  done("runs with one fault");
}

TEST_F(RotationSimulation, AnOperatorRollbackAtEveryCall) {
  for (int at = 1;; ++at) {
    if (!explore(Plan{.rollbackAt = at})) break;
  }
  done("runs with a rollback");
}

TEST_F(RotationSimulation, TwoRunsUnderEverySchedule) {
  for (Start start : kStarts) {
    Plan plan{.start = start, .runs = 2};
    ASSERT_TRUE(explore(plan));
    exploreSwitches(plan, Bound());
  }
  done("schedules of two runs");
}

// Run A handing over to run B at each call, and a fault at each call of either run. Unless the
// bound is deep, both only while a run is writing the first user: the same code writes the
// second, and before a write a fault ends a run with nothing written.
TEST_F(RotationSimulation, EachFaultOfEitherRunUnderEveryScheduleOfOneHandOver) {
  const auto unswitched = explore(Plan{.runs = 2});
  ASSERT_TRUE(unswitched);
  for (int at = 1;; ++at) {
    if (!Deep() && !Writing(*unswitched, 0, at)) {
      if (at > unswitched->writing[0].back()) break;
      continue;
    }
    const Plan plan{.runs = 2, .switches = {at}};
    const auto base = explore(plan);
    if (!base) break;
    for (int run = 0; run < 2; ++run) {
      eachCallFails(plan, *base, run, CombinedFaults(Deep()), Deep());
    }
  }
  done("schedules of two runs with one hand-over and one fault");
}

TEST_F(RotationSimulation, EachPairOfFaultsInOneRun) {
  const auto base = explore(Plan{});
  ASSERT_TRUE(base);
  for (const Fault& first : CombinedFaults(Deep())) {
    for (int call = 1;; ++call) {
      if (!Deep() && !Writing(*base, 0, call)) {
        if (call > base->writing[0].back()) break;
        continue;
      }
      Plan plan;
      plan.faults.push_back({0, call, first});
      const auto once = explore(plan);
      if (!once) break;
      eachCallFails(plan, *once, 0, CombinedFaults(Deep()), Deep(), call + 1);
    }
  }
  done("runs with two faults");
}

// A hands over to B, and B to C (or back to A when C has not started).
TEST_F(RotationSimulation, ThreeRunsAtOneHandOverEach) {
  const auto unswitched = explore(Plan{.runs = 3});
  ASSERT_TRUE(unswitched);
  for (int first = 1;; ++first) {
    if (!Deep() && !Writing(*unswitched, 0, first)) {
      if (first > unswitched->writing[0].back()) break;
      continue;
    }
    const auto once = explore(Plan{.runs = 3, .switches = {first}});
    if (!once) break;
    for (int second = 1;; ++second) {
      if (!Deep() && !Writing(*once, 1, second)) {
        if (once->writing[1].empty() || second > once->writing[1].back()) break;
        continue;
      }
      if (!explore(Plan{.runs = 3, .switches = {first, second}})) break;
    }
  }
  done("schedules of three runs");
}

}  // namespace
}  // namespace tidewheel::simulation
