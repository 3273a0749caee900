// Which answers the retry policy retries, its back-off, and what each attempt carries.
#include "pkg/sfclient/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "pkg/errors/matchers.h"
#include "pkg/http/fake_transport.h"
#include "pkg/log/log.h"
#include "pkg/timeutil/fake_clock.h"

namespace sfclient {
namespace {

using errors::HasKind;
using errors::IsOk;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Reason = errors::TransportError::Reason;

// Returns the value of one query parameter, or "<absent>", which differs from the empty string a
// parameter without a value gives. The delimiter is part of the search, so a name cannot match the
// tail of a longer one.
std::string Param(const std::string& url, const std::string& name) {
  const auto at = url.find("&" + name + "=") != std::string::npos ? url.find("&" + name + "=")
                                                                  : url.find("?" + name + "=");
  if (at == std::string::npos) return "<absent>";
  // The 2 stands for the leading "?" or "&" and the "=". In "?requestId=R1" the value starts 9 + 2
  // = 11 characters after the "?".
  const auto start = at + name.size() + 2;
  // For the last parameter find gives npos, and the huge length that results makes substr run to
  // the end of the URL.
  return url.substr(start, url.find('&', start) - start);
}

TEST(RetryTest, RetriesServerTroubleAndLostExchangesOnly) {
  // 599 stands for server errors without a common name, while 408 and 429 are the two client-range
  // codes that are retried as well.
  for (int64_t status : {500, 502, 503, 504, 599, 408, 429}) {
    SCOPED_TRACE(status);
    EXPECT_TRUE(IsRetryableStatus(status));
  }
  for (int64_t status : {200, 301, 400, 401, 403, 404, 405, 409}) {
    SCOPED_TRACE(status);
    EXPECT_FALSE(IsRetryableStatus(status));
  }
  struct Row {
    Reason reason;
    bool retried;
  };
  for (const Row& row :
       {Row{Reason::kConnect, true}, Row{Reason::kTimeout, true}, Row{Reason::kSend, true},
        Row{Reason::kReceive, true}, Row{Reason::kTls, false}, Row{Reason::kProxy, false},
        Row{Reason::kOther, false}}) {
    SCOPED_TRACE(static_cast<int>(row.reason));
    const errors::Error cause("lost", errors::TransportError{row.reason});
    // The cause is wrapped first, so the check has to find the transport reason beneath added
    // context, which is how callers usually hold it.
    EXPECT_EQ(IsRetryableFailure(errors::Wrap(cause, "context")), row.retried);
  }
  // An error that carries an answer from the service is no lost exchange, so it is not retried
  // here.
  EXPECT_FALSE(
      IsRetryableFailure(errors::Error("390100", errors::SnowflakeError{.code = "390100"})));
}

TEST(RetryTest, RetryAfterIsReadInSeconds) {
  auto with = [](std::string value) {
    return http::Response{429, {{"retry-after", std::move(value)}}, ""};
  };
  EXPECT_EQ(RetryAfter(with("0")), milliseconds(0));
  // Blanks around the number are ignored, and 3 seconds become 3000 ms.
  EXPECT_EQ(RetryAfter(with(" 3 ")), milliseconds(3000));
  // A date, a negative number and a missing header all give nullopt, which is distinct from the
  // explicit zero above: zero asks for no wait, nullopt asks for nothing.
  EXPECT_EQ(RetryAfter(with("Wed, 21 Oct 2015 07:28:00 GMT")), std::nullopt);
  EXPECT_EQ(RetryAfter(with("-1")), std::nullopt);
  EXPECT_EQ(RetryAfter(http::Response{503, {}, ""}), std::nullopt);
}

// The expected values fit 1 s + jitter * (3 * previous - 1 s), cut off at the cap. With a previous
// delay of 3 s and a jitter of 0.5 that is 1 + 0.5 * (9 - 1) = 5 s.
TEST(RetryTest, DecorrelatedJitterGrowsFromOneSecondToTheCap) {
  EXPECT_EQ(NextRetryDelay(kFirstRetryDelay, 0.0), milliseconds(1000));
  EXPECT_EQ(NextRetryDelay(kFirstRetryDelay, 1.0), milliseconds(3000));
  EXPECT_EQ(NextRetryDelay(milliseconds(3000), 0.5), milliseconds(5000));
  // Three times 12 s would be 36 s, so this row exercises the cap.
  EXPECT_EQ(NextRetryDelay(milliseconds(12000), 1.0), kMaxRetryDelay);
  // A low draw brings the delay back to one second even from the cap, so delays need not rise from
  // one retry to the next.
  EXPECT_EQ(NextRetryDelay(kMaxRetryDelay, 0.0), milliseconds(1000));
}

// Drives SendWithRetry with a scripted transport, a fake clock and a constant jitter, so the
// pauses are exact and can be compared with equality.
class SendWithRetryTest : public ::testing::Test {
 protected:
  // The factory runs once per attempt and made_ counts its runs. Its URL holds only requestId, so
  // any other parameter in a recorded request was added by SendWithRetry.
  Result<http::Response> Send(RetryPlan plan) {
    return SendWithRetry(ctx_, transport_, clock_, jitter_, plan,
                         [this]() -> Result<http::Request> {
                           ++made_;
                           http::Request req;
                           req.method = "POST";
                           req.url = "https://h:443/queries/v1/query-request?requestId=R1";
                           req.headers = {{"Authorization", "Snowflake Token=\"t\""}};
                           req.body = "{}";
                           return req;
                         });
  }
  RetryPlan Plan(milliseconds within, bool retryParams = true) {
    RetryPlan plan;
    // The deadline is an absolute point on the fake clock, which moves on with each pause, so a
    // plan should be made just before the Send that uses it.
    plan.deadline = clock_.Monotonic() + within;
    plan.retryParams = retryParams;
    return plan;
  }

  context::Context ctx_ = context::Context::Background();
  http::FakeTransport transport_;
  // In milliseconds this is 1700000000000, the value the tests expect in clientStartTime.
  timeutil::FakeClock clock_{
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  Jitter jitter_ = [] { return 0.5; };
  int made_ = 0;
};

TEST_F(SendWithRetryTest, AttemptsKeepTheRequestIdAndMarkEachRetry) {
  transport_.Reply(503, "busy");
  transport_.FailNext(Reason::kReceive, "empty reply");
  transport_.Reply(429, "slow down", {{"Retry-After", "0"}});
  transport_.Reply(200, "{}");
  ASSERT_THAT(Send(Plan(milliseconds(60000))), IsOk());
  ASSERT_EQ(transport_.requests.size(), 4u);
  EXPECT_EQ(made_, 4);
  std::set<std::string> guids;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string& url = transport_.requests[i].url;
    EXPECT_EQ(Param(url, "requestId"), "R1");
    guids.insert(Param(url, "request_guid"));
    // The index equals the number of retries so far, so the first attempt carries no count and the
    // fourth carries 3.
    EXPECT_EQ(Param(url, "retryCount"), i == 0 ? "<absent>" : std::to_string(i));
    EXPECT_EQ(Param(url, "clientStartTime"), i == 0 ? "<absent>" : "1700000000000");
  }
  EXPECT_EQ(guids.size(), 4u);
  EXPECT_EQ(Param(transport_.requests[1].url, "retryReason"), "503");
  // The reason describes the attempt before this one. A lost exchange has no HTTP status, so it is
  // written as 0.
  EXPECT_EQ(Param(transport_.requests[2].url, "retryReason"), "0");
  EXPECT_EQ(Param(transport_.requests[3].url, "retryReason"), "429");
  // Jitter of one half: 2 s, then 1 + 0.5 * (6 - 1) s; the 429 asked for no wait.
  EXPECT_THAT(clock_.sleeps, ElementsAre(milliseconds(2000), milliseconds(3500), milliseconds(0)));
}

TEST_F(SendWithRetryTest, OtherRequestsCarryNoRetryParameters) {
  transport_.Reply(500, "oops");
  transport_.Reply(200, "{}");
  ASSERT_THAT(Send(Plan(milliseconds(60000), false)), IsOk());
  EXPECT_EQ(Param(transport_.requests[1].url, "retryCount"), "<absent>");
  // Turning retryParams off drops only the retry marks; each attempt still gets a request_guid of
  // its own.
  EXPECT_NE(Param(transport_.requests[0].url, "request_guid"),
            Param(transport_.requests[1].url, "request_guid"));
}

TEST_F(SendWithRetryTest, AnswersThatAreNotRetriedComeBackAtOnce) {
  transport_.Reply(403, "forbidden");
  auto resp = Send(Plan(milliseconds(60000)));
  // A refused status is still an answer: it comes back as a response, and the caller has to look
  // at the status.
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 403);
  transport_.FailNext(Reason::kTls, "certificate refused");
  // A failure that is not retried keeps its own text, without the "no answer from snowflake"
  // prefix that a used-up budget adds.
  EXPECT_THAT(Send(Plan(milliseconds(60000))), errors::PrintsAs("certificate refused"));
  // Two calls and two requests: neither call made a second attempt.
  EXPECT_EQ(transport_.requests.size(), 2u);
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(SendWithRetryTest, PersistingTroubleEndsAtTheDeadlineWithEachAttemptBounded) {
  transport_.handler = [](const http::Request&) -> Result<http::Response> {
    return http::Response{503, {}, "busy"};
  };
  RetryPlan plan = Plan(milliseconds(10000));
  plan.attemptTimeout = milliseconds(6000);
  const auto start = clock_.Monotonic();
  auto resp = Send(plan);
  EXPECT_THAT(resp, errors::PrintsAs("no answer from snowflake within the time limit after 3 "
                                     "attempts: snowflake answered HTTP status 503"));
  // The result counts as a transport failure even though the service did answer, with a 503, each
  // time.
  EXPECT_THAT(resp, HasKind<errors::TransportError>());
  EXPECT_LE(clock_.Monotonic() - start, milliseconds(10000));
  // 2 s, then 3.5 s; the next, 1 + 0.5 * (10.5 - 1) s, would pass the deadline.
  EXPECT_THAT(clock_.sleeps, ElementsAre(milliseconds(2000), milliseconds(3500)));
  EXPECT_EQ(transport_.requests.front().timeout, milliseconds(6000));
  // The pauses used 5.5 s of the 10 s, so the third attempt gets the remaining 4.5 s instead of
  // its usual 6 s.
  EXPECT_EQ(transport_.requests.back().timeout, milliseconds(4500));
}

// A pause that ends later than asked (a loaded host) can leave no time for another attempt;
// the error still says what the last attempt met.
TEST_F(SendWithRetryTest, DeadlinePassedDuringAPauseKeepsTheLastFailure) {
  struct OversleepingClock final : timeutil::Clock {
    std::chrono::system_clock::time_point Now() const override { return {}; }
    std::chrono::steady_clock::time_point Monotonic() const override { return now; }
    // With a jitter of one half the first pause is 2 s, which fits the 5 s limit when it is
    // planned. Here it lasts 20 s, so the deadline has gone by on waking.
    void Sleep(milliseconds d) override { now += 10 * d; }
    std::chrono::steady_clock::time_point now{};
  } clock;
  transport_.FailNext(errors::TransportError::Reason::kConnect,
                      "CONNECT tunnel failed, response 403");
  RetryPlan plan;
  plan.deadline = clock.Monotonic() + milliseconds(5000);
  auto resp = SendWithRetry(ctx_, transport_, clock, jitter_, plan, [] {
    http::Request req;
    req.url = "https://h:443/session/v1/login-request?requestId=R1";
    return Result<http::Request>(req);
  });
  // The count stays at 1, because after the long pause no second request is sent.
  EXPECT_THAT(resp, errors::PrintsAs("no answer from snowflake within the time limit after 1 "
                                     "attempt: CONNECT tunnel failed, response 403"));
  EXPECT_THAT(resp, HasKind<errors::TransportError>());
}

TEST_F(SendWithRetryTest, NoRetryWaitsPastTheContextsDeadline) {
  transport_.Reply(503, "busy");
  // The plan would allow 60 s, but the 2 s pause does not fit into the context's 500 ms. The
  // nearer of the two limits decides, and the call ends without sleeping.
  ctx_ = context::Context::WithTimeout(std::chrono::milliseconds(500));
  EXPECT_THAT(Send(Plan(milliseconds(60000))),
              errors::PrintsAs("no answer from snowflake within the time limit after 1 attempt: "
                               "snowflake answered HTTP status 503"));
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(SendWithRetryTest, RetriesCanBeCounted) {
  transport_.handler = [](const http::Request&) -> Result<http::Response> {
    return Fail(errors::Error("refused", errors::TransportError{Reason::kConnect}));
  };
  // Ten minutes leave the deadline out of play, so that the count of retries is what ends the
  // call.
  RetryPlan plan = Plan(std::chrono::minutes(10));
  plan.maxRetries = kMaxLoginRetries;
  auto resp = Send(plan);
  // Eight attempts are the first one plus seven retries. The text leaves out "within the time
  // limit", since it was not time that ran out.
  EXPECT_THAT(resp, errors::PrintsAs("no answer from snowflake after 8 attempts: refused"));
  EXPECT_THAT(resp, HasKind<errors::TransportError>());
  EXPECT_EQ(transport_.requests.size(), 8u);
}

// Picks the warnings in the order they were logged. Records of other levels are dropped, so tests
// that care about those look at the sink directly.
std::vector<std::string> Warnings(const logging::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records) {
    if (r.level == logging::Level::kWarn) out.push_back(r.message);
  }
  return out;
}

// What an operator sees at the default level: a warning per retry and one while an attempt
// hangs, naming the request by its label; a call without either says nothing.
TEST_F(SendWithRetryTest, RetriesAndASlowAnswerAreWarnedOfWithTheRequestsLabel) {
  auto sink = std::make_shared<logging::RecordingSink>();
  logging::ScopedSink scoped(sink);
  RetryPlan plan = Plan(milliseconds(60000));
  plan.label = "login as user BOB";

  transport_.Reply(200, "{}");
  ASSERT_THAT(Send(plan), IsOk());
  EXPECT_THAT(Warnings(*sink), ::testing::IsEmpty());
  // The one record is the summary of the finished request. It is logged below the level of
  // interest here, which is why the list of warnings is empty.
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_THAT(sink->records[0].message,
              ::testing::MatchesRegex("snowflake login as user BOB \\(POST "
                                      "/queries/v1/query-request\\): HTTP 200 in [0-9]+ ms"));

  sink->records.clear();
  plan.deadline = clock_.Monotonic() + milliseconds(60000);
  transport_.slowNext = 2;  // the first two attempts hang; only the first is told
  transport_.FailNext(Reason::kTimeout, "Operation timed out");
  transport_.Reply(503, "busy");
  transport_.Reply(200, "{}");
  ASSERT_THAT(Send(plan), IsOk());
  // The announced pauses of 2.0 s and 3.5 s follow from the jitter of one half, as in the tests
  // above.
  EXPECT_THAT(Warnings(*sink),
              ElementsAre("snowflake login as user BOB: no answer after 10 s (attempt 1); still "
                          "waiting, for at most 60 s more",
                          "snowflake login as user BOB: attempt 1 failed after 0.0 s (Operation "
                          "timed out); attempt 2 in 2.0 s",
                          "snowflake login as user BOB: attempt 2 failed after 0.0 s (snowflake "
                          "answered HTTP status 503); attempt 3 in 3.5 s"));
  // Watched only until one is told: the call's later attempts are not.
  ASSERT_EQ(transport_.requests.size(), 4u);
  // Request 0 belongs to the earlier quick call, so index 1 is the first attempt of this one. Zero
  // in slowAfter means that the attempt is not watched.
  EXPECT_EQ(transport_.requests[1].slowAfter, http::kSlowAnswer);
  EXPECT_EQ(transport_.requests[2].slowAfter, milliseconds(0));

  // Without a label the request is named by its method and path.
  sink->records.clear();
  transport_.Reply(500, "oops");
  transport_.Reply(200, "{}");
  ASSERT_THAT(Send(Plan(milliseconds(60000))), IsOk());
  EXPECT_THAT(Warnings(*sink), ElementsAre(::testing::StartsWith(
                                   "snowflake POST /queries/v1/query-request: attempt 1 failed")));
}

}  // namespace
}  // namespace sfclient
