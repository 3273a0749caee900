// The in-memory AWS fails as the real client does: for each fault, the same call through the
// real client (over a transport that plays the fault) and through FakeAws gives errors of the
// same kinds, codes, reasons and `sent` flags, in the same words but for request ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "pkg/aws/credentials/providers.h"
#include "pkg/aws/fake_session.h"
#include "pkg/aws/kms.h"
#include "pkg/aws/protocol.h"
#include "pkg/aws/secretsmanager.h"
#include "pkg/aws/sts.h"
#include "pkg/errors/matchers.h"
#include "pkg/http/fake_faults.h"
#include "pkg/timeutil/fake_clock.h"

namespace aws {
namespace {

using errors::IsOk;
using http::Effect;
using http::Fault;
using namespace std::chrono;

constexpr char kRegion[] = "us-east-1";
constexpr char kSigterm[] = "interrupted by SIGTERM";
constexpr char kCallerArn[] = "arn:aws:iam::123456789012:user/operator";

// Answers every attempt as the fault has it, as AWS or libcurl would. A cancelled context is
// refused before sending, as CurlTransport refuses it; kCancelled cancels it while it waits.
class FaultyTransport final : public http::Transport {
 public:
  FaultyTransport(Fault fault, std::shared_ptr<context::Cancellation> cancellation)
      : fault_(fault), cancellation_(std::move(cancellation)) {}

  Result<http::Response> Send(const context::Context& ctx, const http::Request& request) override {
    ++attempts;
    if (ctx.Cancelled()) return Fail(http::CancelledBeforeSending(request, ctx.CancelReason()));
    const std::string target = TargetOf(request);
    const bool query = target.empty();  // STS: the Query protocol
    const std::string operation = query ? "GetCallerIdentity" : target.substr(target.find('.') + 1);
    switch (fault_) {
      case Fault::kRefused: {
        const std::string prefix = query                                ? "sts"
                                   : target.starts_with("TrentService") ? "kms"
                                                                        : "secretsmanager";
        const std::string message = "User: " + std::string(kCallerArn) +
                                    " is not authorized to perform: " + prefix + ":" + operation +
                                    " because no identity-based policy allows the " + prefix + ":" +
                                    operation + " action";
        return Refusal(query, query ? "AccessDenied" : "AccessDeniedException", message, 400);
      }
      case Fault::kTransient:
        return Refusal(query, query ? "Throttling" : "ThrottlingException", "Rate exceeded", 400);
      case Fault::kCancelled:
        cancellation_->Cancel(kSigterm);
        return Fail(*http::AttemptFailure(fault_, request, kSigterm));
      default:
        return Fail(*http::AttemptFailure(fault_, request));
    }
  }

  int attempts = 0;

 private:
  static std::string TargetOf(const http::Request& request) {
    for (const auto& h : request.headers) {
      if (h.name == "X-Amz-Target") return h.value;
    }
    return "";
  }
  static Result<http::Response> Refusal(bool query, const std::string& code,
                                        const std::string& message, int64_t status) {
    if (query) {
      return http::Response{status,
                            {{"x-amzn-RequestId", "real-request"}},
                            "<ErrorResponse><Error><Type>Sender</Type><Code>" + code +
                                "</Code><Message>" + message +
                                "</Message></Error></ErrorResponse>"};
    }
    return http::Response{status,
                          {{"x-amzn-RequestId", "real-request"}, {"X-Amzn-ErrorType", code}},
                          nlohmann::json{{"__type", code}, {"message", message}}.dump()};
  }

  Fault fault_;
  std::shared_ptr<context::Cancellation> cancellation_;
};

// One call of each service, through whichever clients the session makes.
struct Operation {
  const char* name;
  std::function<Result<void>(Session&, const context::Context&)> call;
};

const Operation kOperations[] = {
    {"GetCallerIdentity",
     [](Session& s, const context::Context& ctx) -> Result<void> {
       auto out = s.Sts()->GetCallerIdentity(ctx, {});
       if (!out) return Fail(out.error());
       return {};
     }},
    {"CreateKey",
     [](Session& s, const context::Context& ctx) -> Result<void> {
       auto out = s.Kms()->CreateKey(ctx, {.Description = "k"});
       if (!out) return Fail(out.error());
       return {};
     }},
    {"UpdateSecret",
     [](Session& s, const context::Context& ctx) -> Result<void> {
       auto out = s.SecretsManager()->UpdateSecret(ctx, {.SecretId = "s", .SecretString = "v2"});
       if (!out) return Fail(out.error());
       return {};
     }},
};

// A session of real clients over one transport; the clock stands still but for the back-off.
class RealSession final : public Session {
 public:
  explicit RealSession(std::shared_ptr<http::Transport> transport) {
    options_.region = kRegion;
    options_.transport = std::move(transport);
    options_.clock = &clock_;
    credentials::Credentials c;
    c.accessKeyId = "AKIDEXAMPLE";
    c.secretAccessKey = "SECRETKEYEXAMPLE";
    options_.credentials = std::make_shared<credentials::StaticProvider>(c);
    options_.jitter = [] { return 0.5; };
  }
  std::unique_ptr<aws::Sts> Sts() override { return NewStsClient(options_); }
  std::unique_ptr<aws::Kms> Kms() override { return NewKmsClient(options_); }
  std::unique_ptr<aws::SecretsManager> SecretsManager(const std::string&) override {
    return NewSecretsManagerClient(options_);
  }
  const std::string& Region() const override { return options_.region; }

 private:
  timeutil::FakeClock clock_{sys_days{2024y / 1 / 2}};
  ClientOptions options_;
};

// The text with what differs from call to call (request ids) taken out.
std::string Normalized(const errors::Error& e) {
  static const std::regex kRequestId("request id: [^,)]*");
  return std::regex_replace(e.String(), kRequestId, "request id: ?");
}

void ExpectSameFailure(const Result<void>& real, const Result<void>& fake) {
  ASSERT_FALSE(real.has_value());
  ASSERT_FALSE(fake.has_value());
  const errors::Error& r = real.error();
  const errors::Error& f = fake.error();
  EXPECT_EQ(Normalized(f), Normalized(r));
  EXPECT_EQ(f.GetKind().index(), r.GetKind().index()) << "outermost kind";
  const auto* rs = errors::As<errors::AwsServiceError>(r);
  const auto* fs = errors::As<errors::AwsServiceError>(f);
  ASSERT_EQ(fs != nullptr, rs != nullptr) << "AwsServiceError";
  if (rs != nullptr) {
    EXPECT_EQ(fs->code, rs->code);
    EXPECT_EQ(fs->httpStatus, rs->httpStatus);
    EXPECT_EQ(fs->message, rs->message);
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

TEST(FakeFaultsTest, TheFakeFailsAsTheRealClientForEachFault) {
  for (const Operation& op : kOperations) {
    for (const Fault fault : http::kFaults) {
      SCOPED_TRACE(std::string(op.name) + ", " + std::string(http::FaultName(fault)));
      auto realCancel = std::make_shared<context::Cancellation>();
      auto transport = std::make_shared<FaultyTransport>(fault, realCancel);
      RealSession realSession(transport);
      const auto real = op.call(realSession, context::Context::WithCancellation(realCancel));

      auto fakeCancel = std::make_shared<context::Cancellation>();
      FakeSession fakeSession(kRegion);
      FakeAws& aws = fakeSession.aws();
      aws.callerArn = kCallerArn;
      aws.AddSecret("s", "v1", kRegion);
      aws.onCall = [&](const std::string&) {
        if (fault == Fault::kCancelled) fakeCancel->Cancel(kSigterm);
        aws.FailThisCall(fault);
      };
      const auto fake = op.call(fakeSession, context::Context::WithCancellation(fakeCancel));
      ExpectSameFailure(real, fake);
    }
  }
}

TEST(FakeFaultsTest, ACallOnACancelledContextIsNotSent) {
  // Secrets Manager's fakes look at the context as the real client does.
  auto cancelled = std::make_shared<context::Cancellation>();
  cancelled->Cancel(kSigterm);
  const auto ctx = context::Context::WithCancellation(cancelled);
  auto transport = std::make_shared<FaultyTransport>(Fault::kDropped, cancelled);
  RealSession realSession(transport);
  const auto real = kOperations[2].call(realSession, ctx);
  EXPECT_EQ(transport->attempts, 1);

  FakeSession fakeSession(kRegion);
  fakeSession.aws().AddSecret("s", "v1", kRegion);
  ExpectSameFailure(real, kOperations[2].call(fakeSession, ctx));
  EXPECT_EQ(fakeSession.aws().FindSecret("s", kRegion)->SecretString, "v1");
}

TEST(FakeFaultsTest, AppliedChangesLandWithTheFailureOrLate) {
  for (const Effect effect : {Effect::kNone, Effect::kApplied, Effect::kAppliedLate}) {
    SCOPED_TRACE(static_cast<int>(effect));
    FakeSession session(kRegion);
    FakeAws& aws = session.aws();
    aws.AddSecret("s", "v1", kRegion);
    auto sm = session.SecretsManager();
    aws.onCall = [&](const std::string& operation) {
      if (operation == "UpdateSecret") aws.FailThisCall(Fault::kDropped, effect);
    };
    const auto ctx = context::Context::Background();
    auto written = sm->UpdateSecret(ctx, {.SecretId = "s", .SecretString = "v2"});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(errors::As<errors::TransportError>(written.error())->reason,
              errors::TransportError::Reason::kReceive);
    // Only a change made at once is there when the caller is given the failure.
    EXPECT_EQ(aws.FindSecret("s", kRegion)->SecretString, effect == Effect::kApplied ? "v2" : "v1");
    EXPECT_EQ(aws.HasLate(), effect == Effect::kAppliedLate);
    // The next call, of any operation, comes after a held-back change.
    aws.onCall = nullptr;
    auto read = sm->GetSecretValue(ctx, {"s"});
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->SecretString, effect == Effect::kNone ? "v1" : "v2");
    EXPECT_FALSE(aws.HasLate());
  }
}

TEST(FakeFaultsTest, ALateChangeLandsBeforeAnotherFakesCallAndOnlyOnce) {
  FakeSession session(kRegion);
  FakeAws& aws = session.aws();
  aws.onCall = [&](const std::string&) { aws.FailThisCall(Fault::kTimeout, Effect::kAppliedLate); };
  auto kms = session.Kms();
  const auto ctx = context::Context::Background();
  ASSERT_FALSE(kms->CreateKey(ctx, {.Description = "k"}).has_value());
  EXPECT_TRUE(aws.keys.empty());
  // What another fake's beforeCall does: the held-back key is made now, and never again.
  aws.ApplyLate();
  EXPECT_EQ(aws.keys.size(), 1u);
  aws.onCall = nullptr;
  ASSERT_THAT(kms->ListAliases(ctx, {}), IsOk());
  EXPECT_EQ(aws.keys.size(), 1u);
  // Any operation's answer may be lost once its change is made.
  aws.onCall = [&](const std::string&) { aws.FailThisCall(Fault::kDropped, Effect::kApplied); };
  ASSERT_FALSE(kms->CreateKey(ctx, {.Description = "k"}).has_value());
  EXPECT_EQ(aws.keys.size(), 2u);
  aws.onCall = nullptr;
  // The hook lets a held-back change of another fake land first.
  int others = 0;
  aws.beforeCall = [&] { ++others; };
  ASSERT_THAT(kms->ListAliases(ctx, {}), IsOk());
  EXPECT_EQ(others, 1);
}

}  // namespace
}  // namespace aws
