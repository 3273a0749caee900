// FakeDriver fails as the real client does: for each fault, a login and a statement through
// RealDriver (over a transport that plays the fault) and through FakeDriver give errors of the
// same kinds, codes, reasons, `sent` flags and Unanswered outcomes, in the same words but for
// counts of attempts and milliseconds, which depend on the jitter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "pkg/errors/matchers.h"
#include "pkg/http/fake_faults.h"
#include "pkg/sfclient/database.h"
#include "pkg/sfclient/fake_driver.h"
#include "pkg/timeutil/fake_clock.h"

namespace sfclient {
namespace {

using errors::IsOk;
using http::Effect;
using http::Fault;
using Type = FakeEvent::Type;

constexpr char kSigterm[] = "interrupted by SIGTERM";
constexpr char kAlter[] = "ALTER USER SVC SET RSA_PUBLIC_KEY = 'new1' RSA_PUBLIC_KEY_2 = 'new2'";
constexpr char kRefusal[] =
    "SQL access control error: Insufficient privileges to operate on this object";

Config Settings() {
  Config c;
  c.Account = "acct";
  c.User = "svc";
  c.Password = "secret";
  return c;
}

http::Response Answer(nlohmann::json data, bool success = true, std::string code = "",
                      std::string message = "") {
  nlohmann::json body = {{"data", std::move(data)}, {"success", success}};
  body["code"] = code.empty() ? nlohmann::json(nullptr) : nlohmann::json(code);
  body["message"] = message.empty() ? nlohmann::json(nullptr) : nlohmann::json(message);
  return {200, {}, body.dump()};
}

// Plays `fault` on every attempt of the requests to `target` (a login's or a statement's, and
// then the statement's abort), as Snowflake or libcurl would; answers the rest. A timed-out
// attempt takes its whole limit on the clock. A cancelled context is refused before sending,
// as CurlTransport refuses it; kCancelled cancels it while the answer is awaited.
class FaultyTransport final : public http::Transport {
 public:
  FaultyTransport(Fault fault, Type target, timeutil::FakeClock& clock,
                  std::shared_ptr<context::Cancellation> cancellation)
      : fault_(fault), target_(target), clock_(clock), cancellation_(std::move(cancellation)) {}

  Result<http::Response> Send(const context::Context& ctx, const http::Request& request) override {
    if (ctx.Cancelled()) return Fail(http::CancelledBeforeSending(request, ctx.CancelReason()));
    const auto path = request.url.substr(0, request.url.find('?'));
    const bool login = path.ends_with("/session/v1/login-request");
    const bool statement = path.ends_with("/queries/v1/query-request");
    const bool abort = path.ends_with("/queries/v1/abort-request");
    const bool faulty = target_ == Type::kLogin ? login : statement || abort;
    if (!faulty || (abort && fault_ == Fault::kCancelled)) {
      if (login) return Answer({{"token", "t"}, {"masterToken", "m"}});
      if (statement) return Answer({{"rowtype", nlohmann::json::array()}, {"rowset", nullptr}});
      return Answer(nullptr);  // an abort or a close
    }
    switch (fault_) {
      case Fault::kRefused:
        if (login) {
          return Answer(nullptr, false, "390100", "Incorrect username or password was specified.");
        }
        return Answer({{"sqlState", "42501"}}, false, "003001", kRefusal);
      case Fault::kTransient:
        return http::Response{503, {}, ""};
      case Fault::kTimeout:
        clock_.Advance(request.timeout);
        return Fail(*http::AttemptFailure(fault_, request));
      case Fault::kCancelled:
        cancellation_->Cancel(kSigterm);
        return Fail(*http::AttemptFailure(fault_, request, kSigterm));
      default:
        return Fail(*http::AttemptFailure(fault_, request));
    }
  }

 private:
  Fault fault_;
  Type target_;
  timeutil::FakeClock& clock_;
  std::shared_ptr<context::Cancellation> cancellation_;
};

// A login (Conn) and, when that is not the target, a statement on the connection.
Result<void> LogInAndAlter(Database& db, const context::Context& ctx, Type target,
                           const std::shared_ptr<context::Cancellation>& cancelFirst) {
  auto conn = db.Conn(target == Type::kLogin ? ctx : context::Context::Background());
  if (!conn) return Fail(conn.error());
  if (target == Type::kLogin) return {};
  if (cancelFirst) cancelFirst->Cancel(kSigterm);
  return conn->Exec(ctx, kAlter);
}

// The text with the counts that the jitter decides taken out.
std::string Normalized(const errors::Error& e) {
  static const std::regex kAttempts("after [0-9]+ attempts?");
  static const std::regex kMilliseconds("after [0-9]+ milliseconds");
  return std::regex_replace(std::regex_replace(e.String(), kAttempts, "after N attempts"),
                            kMilliseconds, "after N milliseconds");
}

void ExpectSameFailure(const Result<void>& real, const Result<void>& fake) {
  ASSERT_FALSE(real.has_value());
  ASSERT_FALSE(fake.has_value());
  const errors::Error& r = real.error();
  const errors::Error& f = fake.error();
  EXPECT_EQ(Normalized(f), Normalized(r));
  EXPECT_EQ(f.GetKind().index(), r.GetKind().index()) << "outermost kind";
  const auto* rs = errors::As<errors::SnowflakeError>(r);
  const auto* fs = errors::As<errors::SnowflakeError>(f);
  ASSERT_EQ(fs != nullptr, rs != nullptr) << "SnowflakeError";
  if (rs != nullptr) {
    EXPECT_EQ(fs->code, rs->code);
    EXPECT_EQ(fs->sqlState, rs->sqlState);
  }
  const auto* rt = errors::As<errors::TransportError>(r);
  const auto* ft = errors::As<errors::TransportError>(f);
  ASSERT_EQ(ft != nullptr, rt != nullptr) << "TransportError";
  if (rt != nullptr) {
    EXPECT_EQ(ft->reason, rt->reason);
    EXPECT_EQ(ft->sent, rt->sent);
  }
  const auto* ru = errors::As<errors::Unanswered>(r);
  const auto* fu = errors::As<errors::Unanswered>(f);
  ASSERT_EQ(fu != nullptr, ru != nullptr) << "Unanswered";
  if (ru != nullptr) {
    EXPECT_EQ(fu->outcome, ru->outcome);
  }
}

struct FaultRow {
  const char* name;
  Type target;
  std::optional<Fault> fault;  // none: the context is cancelled before the call
};

std::vector<FaultRow> FaultRows() {
  std::vector<FaultRow> rows;
  for (const Type target : {Type::kLogin, Type::kExec}) {
    for (const Fault fault : http::kFaults) {
      rows.push_back({target == Type::kLogin ? "login" : "statement", target, fault});
    }
    rows.push_back({target == Type::kLogin ? "login" : "statement", target, std::nullopt});
  }
  return rows;
}

TEST(FakeFaultsTest, TheFakeFailsAsTheRealClientForEachFault) {
  for (const FaultRow& row : FaultRows()) {
    SCOPED_TRACE(std::string(row.name) + ", " +
                 (row.fault ? std::string(http::FaultName(*row.fault)) : "cancelled before"));
    const Fault played = row.fault.value_or(Fault::kDropped);

    auto realCancel = std::make_shared<context::Cancellation>();
    timeutil::FakeClock clock;
    FaultyTransport transport(played, row.target, clock, realCancel);
    RealDriver realDriver(transport, clock);
    auto realDb = realDriver.Open(Settings());
    ASSERT_THAT(realDb, IsOk());
    if (!row.fault && row.target == Type::kLogin) realCancel->Cancel(kSigterm);
    const auto real = LogInAndAlter(**realDb, context::Context::WithCancellation(realCancel),
                                    row.target, row.fault ? nullptr : realCancel);

    auto fakeCancel = std::make_shared<context::Cancellation>();
    FakeDriver fake;
    fake.onCall = [&](Type type, std::string_view) {
      if (type != row.target || !row.fault) return;
      if (*row.fault == Fault::kCancelled) fakeCancel->Cancel(kSigterm);
      fake.FailThisCall(*row.fault);
    };
    auto fakeDb = fake.Open(Settings());
    ASSERT_THAT(fakeDb, IsOk());
    if (!row.fault && row.target == Type::kLogin) fakeCancel->Cancel(kSigterm);
    ExpectSameFailure(real, LogInAndAlter(**fakeDb, context::Context::WithCancellation(fakeCancel),
                                          row.target, row.fault ? nullptr : fakeCancel));
  }
}

// A lost answer given as a bare error is marked as the real client marks a statement's.
TEST(FakeFaultsTest, ALostAnswerMayHaveRun) {
  FakeDriver driver;
  driver.userKeys["SVC"] = {"old1", "old2"};
  driver.onCall = [&](Type type, std::string_view) {
    if (type == Type::kExec) {
      driver.FailThisCall(errors::Error("connection reset", errors::TransportError{}), true);
    }
  };
  auto db = driver.Open(Settings());
  ASSERT_THAT(db, IsOk());
  auto conn = (*db)->Conn(context::Context::Background());
  ASSERT_THAT(conn, IsOk());
  auto altered = conn->Exec(context::Context::Background(), kAlter);
  ASSERT_FALSE(altered.has_value());
  EXPECT_TRUE(errors::OutcomeUnknown(altered.error()));
  EXPECT_EQ(altered.error().String(), "snowflake statement may have run: connection reset");
  EXPECT_EQ(driver.userKeys["SVC"].first, "new1");

  // A ping has nothing to leave behind, but its lost answer fails it all the same.
  driver.onCall = [&](Type type, std::string_view) {
    if (type == Type::kPing) driver.FailThisCall(errors::Error("connection reset"), true);
  };
  auto pinged = conn->Ping(context::Context::Background());
  ASSERT_FALSE(pinged.has_value());
  EXPECT_TRUE(errors::OutcomeUnknown(pinged.error()));
}

TEST(FakeFaultsTest, AppliedChangesLandWithTheFailureOrLate) {
  for (const Effect effect : {Effect::kNone, Effect::kApplied, Effect::kAppliedLate}) {
    SCOPED_TRACE(static_cast<int>(effect));
    FakeDriver driver;
    driver.userKeys["SVC"] = {"old1", "old2"};
    driver.onCall = [&](Type type, std::string_view) {
      if (type == Type::kExec) driver.FailThisCall(Fault::kTimeout, effect);
    };
    auto db = driver.Open(Settings());
    ASSERT_THAT(db, IsOk());
    auto conn = (*db)->Conn(context::Context::Background());
    ASSERT_THAT(conn, IsOk());
    auto altered = conn->Exec(context::Context::Background(), kAlter);
    ASSERT_FALSE(altered.has_value());
    EXPECT_TRUE(errors::OutcomeUnknown(altered.error()));
    // Only a change made at once is there when the caller is given the failure.
    EXPECT_EQ(driver.userKeys["SVC"].first, effect == Effect::kApplied ? "new1" : "old1");
    EXPECT_EQ(driver.HasLate(), effect == Effect::kAppliedLate);
    // The next call, a ping on another handle, comes after a held-back change.
    driver.onCall = nullptr;
    auto other = driver.Open(Settings());
    ASSERT_THAT(other, IsOk());
    ASSERT_THAT((*other)->Ping(context::Context::Background()), IsOk());
    EXPECT_EQ(driver.userKeys["SVC"].first, effect == Effect::kNone ? "old1" : "new1");
    EXPECT_FALSE(driver.HasLate());
  }
}

}  // namespace
}  // namespace sfclient
