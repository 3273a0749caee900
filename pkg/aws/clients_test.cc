// The three clients through a FakeTransport: request shapes, reply reading, errors, retries.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pkg/aws/credentials/providers.h"
#include "pkg/aws/credentials/testing.h"
#include "pkg/aws/issuer.h"
#include "pkg/aws/kms.h"
#include "pkg/aws/protocol.h"
#include "pkg/aws/secretsmanager.h"
#include "pkg/aws/sts.h"
#include "pkg/errors/matchers.h"
#include "pkg/http/fake_transport.h"
#include "pkg/log/log.h"
#include "pkg/timeutil/fake_clock.h"

namespace aws {
namespace {

using credentials::testing::Header;

using errors::HasKind;
using errors::IsOk;
using errors::PrintsAs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

// Clients built from Options share one transport, clock and credentials provider. A test queues
// replies, makes calls and then reads the recorded requests in the order sent. GoogleTest builds a
// new fixture for each test, so queues and clock start fresh.
class ClientsTest : public ::testing::Test {
 protected:
  ClientOptions Options(std::string region = "us-east-1") {
    ClientOptions o;
    o.region = std::move(region);
    o.transport = transport_;
    // A plain pointer into the fixture, so a client must not be used after its test ends.
    o.clock = &clock_;
    o.credentials = creds_;
    // A fixed jitter makes the waits exact: the first retry comes after 500 ms and the second
    // after 1000 ms.
    o.jitter = [] { return 0.5; };
    return o;
  }
  // The request id header is the "req-1" that the expected error texts quote. Replies queued
  // straight on the transport lack it unless they add it.
  void ReplyJson(std::string body, int64_t status = 200) {
    transport_->Reply(
        status, std::move(body),
        {{"x-amzn-RequestId", "req-1"}, {"Content-Type", "application/x-amz-json-1.1"}});
  }
  // at() throws when fewer requests were sent, so a missing request fails the test instead of
  // reading past the end.
  const http::Request& Sent(size_t i = 0) { return transport_->requests.at(i); }

  std::shared_ptr<http::FakeTransport> transport_ = std::make_shared<http::FakeTransport>();
  // 03:00 UTC on 2 January 2024, the source of the signing time 20240102T030000Z and of the date
  // 20240102 in the credential scope.
  timeutil::FakeClock clock_{sys_days{2024y / 1 / 2} + 3h};
  // The session token makes these temporary credentials, so the token header must be sent and also
  // signed.
  std::shared_ptr<credentials::Provider> creds_ = [] {
    credentials::Credentials c;
    c.accessKeyId = "AKIDEXAMPLE";
    c.secretAccessKey = "SECRETKEYEXAMPLE";
    c.sessionToken = "SESSIONTOKENEXAMPLE";
    return std::make_shared<credentials::StaticProvider>(c);
  }();
  context::Context ctx_ = context::Context::Background();
};

// STS takes a form-encoded body and answers in XML, unlike the two JSON clients. The reply lists
// Arn before Account, so members have to be found by name and not by position.
TEST_F(ClientsTest, GetCallerIdentity) {
  transport_->Reply(200,
                    R"(<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <GetCallerIdentityResult>
    <Arn>arn:aws:iam::123456789012:user/Alice</Arn>
    <UserId>AIDAEXAMPLE</UserId>
    <Account>123456789012</Account>
  </GetCallerIdentityResult>
  <ResponseMetadata><RequestId>01234567</RequestId></ResponseMetadata>
</GetCallerIdentityResponse>)");
  auto sts = NewStsClient(Options("eu-west-1"));
  auto out = sts->GetCallerIdentity(ctx_, {});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->Account, "123456789012");
  EXPECT_EQ(out->Arn, "arn:aws:iam::123456789012:user/Alice");
  EXPECT_EQ(out->UserId, "AIDAEXAMPLE");
  EXPECT_EQ(Sent().method, "POST");
  EXPECT_EQ(Sent().url, "https://sts.eu-west-1.amazonaws.com/");
  EXPECT_EQ(Sent().body, "Action=GetCallerIdentity&Version=2011-06-15");
  EXPECT_EQ(Header(Sent(), "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(Header(Sent(), "X-Amz-Security-Token"), "SESSIONTOKENEXAMPLE");
  // The scope is date, region and service, and the signed headers are lower-case and sorted, as
  // Signature Version 4 demands. The closing comma pins the end of the list: one more signed
  // header would fail here.
  EXPECT_THAT(*Header(Sent(), "Authorization"),
              HasSubstr("Credential=AKIDEXAMPLE/20240102/eu-west-1/sts/aws4_request, "
                        "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"));

  // Absent members read as absent.
  transport_->Reply(
      200, "<GetCallerIdentityResponse><GetCallerIdentityResult/></GetCallerIdentityResponse>");
  auto empty = sts->GetCallerIdentity(ctx_, {});
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->Account, std::nullopt);
}

// Code, message and request id all come out of the XML body, as this reply has no headers. The
// region is the client's own.
TEST_F(ClientsTest, StsErrorsCarryTheirCode) {
  transport_->Reply(
      403,
      "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidClientTokenId</Code>"
      "<Message>The security token included in the request is invalid.</Message></Error>"
      "<RequestId>r-9</RequestId></ErrorResponse>");
  auto out = NewStsClient(Options())->GetCallerIdentity(ctx_, {});
  EXPECT_THAT(out, PrintsAs("InvalidClientTokenId: The security token included in the request is "
                            "invalid. (status code: 403, request id: r-9, region: us-east-1)"));
  EXPECT_EQ(errors::As<errors::AwsServiceError>(out.error())->code, "InvalidClientTokenId");
  // The refusal is final, so there is no second request.
  EXPECT_EQ(transport_->requests.size(), 1u);
}

// One transport records every call of the test, so the index given to Sent runs on from 0 to 4. A
// call added in the middle shifts all the later indices.
TEST_F(ClientsTest, KmsOperations) {
  auto kms = NewKmsClient(Options());

  ReplyJson(R"({"Plaintext":"AAECAw=="})");
  auto random = kms->GenerateRandom(ctx_, {.NumberOfBytes = 64});
  ASSERT_THAT(random, IsOk());
  // The length is given because the value starts with a zero byte, where a plain literal would end
  // at once.
  EXPECT_EQ(random->Plaintext, std::string("\x00\x01\x02\x03", 4));
  EXPECT_EQ(Sent(0).url, "https://kms.us-east-1.amazonaws.com/");
  EXPECT_EQ(Sent(0).body, R"({"NumberOfBytes":64})");
  EXPECT_EQ(Header(Sent(0), "X-Amz-Target"), "TrentService.GenerateRandom");
  EXPECT_EQ(Header(Sent(0), "Content-Type"), "application/x-amz-json-1.1");

  // The first alias has a null member and no CreationDate; the second has a member the client does
  // not know. Null reads as absent, and the unknown one is passed over.
  ReplyJson(R"({"Aliases":[{"AliasName":"alias/aws/ebs","AliasArn":"arn:a","TargetKeyId":null},
                {"AliasName":"alias/x","TargetKeyId":"k-1","CreationDate":1523477145.713,"Extra":1}],
               "Truncated":true,"NextMarker":"m2"})");
  auto page = kms->ListAliases(ctx_, {.Marker = "m1"});
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(Sent(1).body, R"({"Marker":"m1"})");
  ASSERT_EQ(page->Aliases.size(), 2u);
  EXPECT_EQ(page->Aliases[0].AliasName, "alias/aws/ebs");
  EXPECT_EQ(page->Aliases[0].TargetKeyId, std::nullopt);
  EXPECT_EQ(page->Aliases[1].TargetKeyId, "k-1");
  // duration_cast truncates, so a time stored even slightly below .713 would show up as
  // 1523477145712.
  EXPECT_EQ(duration_cast<milliseconds>(page->Aliases[1].CreationDate->time_since_epoch()).count(),
            1523477145713);
  EXPECT_EQ(page->Truncated, true);
  EXPECT_EQ(page->NextMarker, "m2");

  // A null list reads as an empty one. With no input member set, the request body is still an
  // object, "{}".
  ReplyJson(R"({"Aliases":null,"Truncated":false})");
  auto last = kms->ListAliases(ctx_, {});
  ASSERT_THAT(last, IsOk());
  EXPECT_EQ(Sent(2).body, "{}");
  EXPECT_TRUE(last->Aliases.empty());
  EXPECT_EQ(last->NextMarker, std::nullopt);

  ReplyJson(
      R"({"KeyMetadata":{"KeyId":"k-2","Arn":"arn:aws:kms:us-east-1:1:key/k-2","Enabled":true}})");
  auto key = kms->CreateKey(ctx_, {.Description = "Corvane Snowflake KMS Key"});
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(Sent(3).body, R"({"Description":"Corvane Snowflake KMS Key"})");
  EXPECT_EQ(key->KeyMetadata->Arn, "arn:aws:kms:us-east-1:1:key/k-2");

  ReplyJson("");  // CreateAlias answers with an empty body
  // An empty body counts as success here, although it is not JSON.
  EXPECT_THAT(kms->CreateAlias(ctx_, {"alias/x", "arn:aws:kms:us-east-1:1:key/k-2"}), IsOk());
  EXPECT_EQ(Sent(4).body,
            R"({"AliasName":"alias/x","TargetKeyId":"arn:aws:kms:us-east-1:1:key/k-2"})");
  EXPECT_EQ(Header(Sent(4), "X-Amz-Target"), "TrentService.CreateAlias");
}

TEST_F(ClientsTest, SecretsManagerReads) {
  auto sm = NewSecretsManagerClient(Options("eu-west-1"));
  ReplyJson(
      R"({"ARN":"arn:aws:secretsmanager:eu-west-1:1:secret:s-AbCdEf","Name":"s","KmsKeyId":null,
               "VersionIdsToStages":{"v1":["AWSCURRENT"]},"Tags":[{"Key":"k","Value":"v"}]})");
  auto described = sm->DescribeSecret(ctx_, {"s"});
  ASSERT_THAT(described, IsOk());
  EXPECT_EQ(Sent(0).url, "https://secretsmanager.eu-west-1.amazonaws.com/");
  EXPECT_EQ(Header(Sent(0), "X-Amz-Target"), "secretsmanager.DescribeSecret");
  EXPECT_EQ(Sent(0).body, R"({"SecretId":"s"})");
  EXPECT_EQ(described->ARN, "arn:aws:secretsmanager:eu-west-1:1:secret:s-AbCdEf");
  EXPECT_EQ(described->KmsKeyId, std::nullopt);
  EXPECT_THAT(described->VersionIdsToStages["v1"], ElementsAre("AWSCURRENT"));

  // The secret is itself JSON inside a JSON string. One level of escaping is taken off and the
  // text is handed over without being parsed.
  ReplyJson(R"({"ARN":"a","SecretString":"{\"user\":\"u\"}","VersionStages":["AWSCURRENT"]})");
  auto value = sm->GetSecretValue(ctx_, {"a"});
  ASSERT_THAT(value, IsOk());
  // The unset VersionId and VersionStage are left out of the body, not sent as null.
  EXPECT_EQ(Sent(1).body, R"({"SecretId":"a"})");
  EXPECT_EQ(value->SecretString, R"({"user":"u"})");
  EXPECT_EQ(value->SecretBinary, std::nullopt);

  // The blob arrives decoded: "aGk=" becomes the two bytes "hi". The member the reply lacks stays
  // absent, so a caller can tell which form the secret has.
  ReplyJson(R"({"ARN":"a","SecretBinary":"aGk="})");
  auto binary = sm->GetSecretValue(ctx_, {"a"});
  ASSERT_THAT(binary, IsOk());
  EXPECT_EQ(binary->SecretString, std::nullopt);
  EXPECT_EQ(binary->SecretBinary, "hi");

  // The body names no request id, so the one in the text comes from the header. "Message" has a
  // capital here and a small letter in the throttling replies; both spellings are read.
  ReplyJson(
      R"({"__type":"ResourceNotFoundException","Message":"Secrets Manager can't find the specified secret."})",
      400);
  EXPECT_THAT(
      sm->DescribeSecret(ctx_, {"gone"}),
      PrintsAs("ResourceNotFoundException: Secrets Manager can't find the specified secret. "
               "(status code: 400, request id: req-1, region: eu-west-1)"));
}

TEST_F(ClientsTest, WritesSendOneFreshRequestTokenKeptAcrossRetries) {
  auto sm = NewSecretsManagerClient(Options());
  // The transport records a request before it calls the handler, so a size of 1 means that this is
  // the first attempt.
  transport_->handler = [&](const http::Request&) -> Result<http::Response> {
    if (transport_->requests.size() == 1) {
      clock_.Advance(seconds(5));  // the first attempt takes its time, then fails
      return http::Response{500, {}, R"({"__type":"InternalServiceError","Message":"oops"})"};
    }
    return http::Response{200, {}, R"({"ARN":"arn:s","Name":"n","VersionId":"v"})"};
  };
  auto created = sm->CreateSecret(
      ctx_, {.Name = "n", .Description = "d", .KmsKeyId = "k", .SecretString = "pw"});
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->ARN, "arn:s");
  ASSERT_EQ(transport_->requests.size(), 2u);
  const auto first = nlohmann::json::parse(Sent(0).body);
  const auto second = nlohmann::json::parse(Sent(1).body);
  const std::string token = first["ClientRequestToken"];
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << token;
  // The same token on both attempts lets the service see the retry as the same write. A new one
  // could store a second version if the first attempt had in fact gone through.
  EXPECT_EQ(second["ClientRequestToken"], token);
  EXPECT_EQ(first["Name"], "n");
  EXPECT_EQ(first["SecretString"], "pw");
  EXPECT_EQ(first["KmsKeyId"], "k");
  EXPECT_EQ(first["Description"], "d");
  // Each attempt is signed afresh at its own time.
  EXPECT_EQ(Header(Sent(0), "X-Amz-Date"), "20240102T030000Z");
  // The clock moved on by five seconds during the first attempt. A signature made once and reused
  // would still carry 030000.
  EXPECT_EQ(Header(Sent(1), "X-Amz-Date"), "20240102T030005Z");
  // The calls below are answered from the queue again, not by the handler.
  transport_->handler = nullptr;

  ReplyJson(R"({"ARN":"arn:s","Name":"n"})");
  auto updated = sm->UpdateSecret(ctx_, {.SecretId = "n", .SecretString = "pw2"});
  ASSERT_THAT(updated, IsOk());
  EXPECT_EQ(updated->VersionId, std::nullopt);
  const auto third = nlohmann::json::parse(Sent(2).body);
  // The token belongs to one call, not to the client: a new write must not pass for a repeat of
  // the last one.
  EXPECT_NE(third["ClientRequestToken"], token);
  // An unset member is left out altogether; a null would be a different request.
  EXPECT_FALSE(third.contains("KmsKeyId"));

  ReplyJson(R"({"ARN":"arn:s"})");
  // A token given by the caller is sent unchanged, even though it is not shaped like a UUID.
  ASSERT_THAT(sm->UpdateSecret(ctx_, {.SecretId = "n",
                                      .ClientRequestToken = "mine-0000000000000000000000000000"}),
              IsOk());
  EXPECT_EQ(nlohmann::json::parse(Sent(3).body)["ClientRequestToken"],
            "mine-0000000000000000000000000000");

  // Binary values travel as base64, as the JSON protocol carries blobs.
  ReplyJson(R"({"ARN":"arn:s"})");
  // Three bytes, the last one zero, encode as "aGkA". Had the value been cut at the zero byte, the
  // result would be "aGk=".
  ASSERT_THAT(sm->UpdateSecret(ctx_, {.SecretId = "n", .SecretBinary = std::string("hi\0", 3)}),
              IsOk());
  EXPECT_EQ(nlohmann::json::parse(Sent(4).body)["SecretBinary"], "aGkA");
}

// Covers three ways for a secret to get into an error text: a refused write, a reply that does not
// parse and a request that cannot be encoded.
TEST_F(ClientsTest, SecretsNeverReachErrorTexts) {
  auto sm = NewSecretsManagerClient(Options());
  ReplyJson(R"({"__type":"InvalidParameterException","Message":"bad"})", 400);
  auto update = sm->UpdateSecret(ctx_, {.SecretId = "n", .SecretString = "hunter2-secret"});
  ASSERT_FALSE(update);
  EXPECT_THAT(update.error().String(), Not(HasSubstr("hunter2")));

  // The JSON library's own parse errors quote the input near the fault, which here is the secret.
  // The client therefore reports a fixed sentence without the parser's words.
  transport_->Reply(200, R"({"SecretString":"hunter2-secret", broken)");
  auto read = sm->GetSecretValue(ctx_, {"n"});
  EXPECT_THAT(read, PrintsAs("Secrets Manager GetSecretValue: the answer is not a JSON object"));

  // The byte 0xff never occurs in UTF-8, so the value cannot go into a JSON string. The call fails
  // with a text that names the operation and not the value.
  auto invalid = sm->CreateSecret(ctx_, {.Name = "n", .SecretString = "hunter2\xff"});
  EXPECT_THAT(
      invalid,
      PrintsAs("Secrets Manager CreateSecret: the request holds text that is not valid UTF-8"));
  // Shows that the refusal came before sending: no recorded body holds the byte.
  for (const auto& r : transport_->requests) EXPECT_THAT(r.body, Not(HasSubstr("\xff")));
}

// Throttling arrives with status 400, which would otherwise be final, so it is the error code that
// decides on the retry.
TEST_F(ClientsTest, ThrottledFirstAttemptSucceedsOnRetry) {
  ReplyJson(R"({"__type":"ThrottlingException","message":"Rate exceeded"})", 400);
  ReplyJson(R"({"Plaintext":"AA=="})");
  auto out = NewKmsClient(Options())->GenerateRandom(ctx_, {.NumberOfBytes = 1});
  ASSERT_THAT(out, IsOk());
  EXPECT_THAT(clock_.sleeps, ElementsAre(milliseconds(500)));
}

// At the default level an operator sees each retry and an attempt that hangs, by service,
// operation, attempt and wait; -verbose names a refusal by its code. A call without either
// warns of nothing.
TEST_F(ClientsTest, RetriesAndASlowAnswerAreWarnedOfAndRefusalsNamedByCode) {
  auto sink = std::make_shared<logging::RecordingSink>();
  // Takes the log output for as long as it lives, so it has to be a named local; a temporary would
  // be gone before the first call.
  logging::ScopedSink scoped(sink);
  // Reads the sink when called, so after a clear it returns only what was logged since.
  const auto messages = [&](logging::Level level) {
    std::vector<std::string> out;
    for (const auto& r : sink->records) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  };
  auto sm = NewSecretsManagerClient(Options());
  // Not retryable, so nothing was waited for or repeated, and the refusal shows at debug level
  // alone.
  ReplyJson(R"({"__type":"ResourceNotFoundException","Message":"not found"})", 400);
  EXPECT_FALSE(sm->DescribeSecret(ctx_, {"s"}));
  EXPECT_THAT(messages(logging::Level::kWarn), ::testing::IsEmpty());
  // The measured time varies from run to run, hence a pattern in which the parentheses must be
  // escaped.
  EXPECT_THAT(messages(logging::Level::kDebug),
              ElementsAre(::testing::MatchesRegex("AWS Secrets Manager DescribeSecret: answered "
                                                  "ResourceNotFoundException \\(HTTP 400\\) in "
                                                  "[0-9]+ ms")));

  sink->records.clear();
  transport_->slowNext = 2;  // both attempts hang for a while; the call is told of once
  ReplyJson(R"({"__type":"ThrottlingException","message":"Rate exceeded"})", 400);
  ReplyJson(R"({"Plaintext":"AA=="})");
  ASSERT_THAT(NewKmsClient(Options())->GenerateRandom(ctx_, {.NumberOfBytes = 1}), IsOk());
  // An attempt may last 60 s, of which 10 are gone and 50 remain. Two more attempts and the
  // longest pauses before them, 1 s and 2 s, give 50 + 60 + 60 + 1 + 2 = 173. The actual pause is
  // 0.5 s, as the jitter halves the first.
  EXPECT_THAT(messages(logging::Level::kWarn),
              ElementsAre("AWS KMS GenerateRandom: no answer after 10 s (attempt 1 of 3); still "
                          "waiting, for at most 50 s more on this attempt and at most 173 s in "
                          "all with the 2 attempts after it",
                          "AWS KMS GenerateRandom: attempt 1 of 3 failed after 0.0 s "
                          "(ThrottlingException: Rate exceeded (status code: 400, request id: "
                          "req-1, region: us-east-1)); attempt 2 in 0.5 s"));
  // The retry goes out with its slow-answer notice switched off, which is how one call warns of
  // slowness once at most.
  EXPECT_EQ(transport_->requests.back().slowAfter, milliseconds(0));
}

// The slow-answer warning bounds the whole call: the attempts left and their pauses, unless
// this is the last attempt or the caller's deadline comes first.
TEST_F(ClientsTest, ASlowAnswerSaysTheWholeCallsBound) {
  auto sink = std::make_shared<logging::RecordingSink>();
  logging::ScopedSink scoped(sink);
  // A row without a deadline runs on the fixture's background context.
  struct Row {
    const char* name;
    int maxAttempts;
    std::optional<std::chrono::seconds> deadline;
    std::string want;
  };
  // With one attempt left after this one the bound is 50 + 60 + 1 = 111 s. In the last row the
  // deadline's 30 s are less than the 50 left to the attempt. As no retry could outlast that
  // deadline, the text gives no figure for the whole call.
  const Row rows[] = {
      {"last attempt", 1, std::nullopt, "for at most 50 s more on this attempt"},
      {"one after it", 2, std::nullopt,
       "for at most 50 s more on this attempt and at most 111 s in all with the attempt after it"},
      {"deadline first", 3, std::chrono::seconds(30), "for at most 30 s more on this attempt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink->records.clear();
    ClientOptions options = Options();
    options.maxAttempts = row.maxAttempts;
    transport_->slowNext = 1;
    ReplyJson(R"({"Plaintext":"AA=="})");
    // Made inside the loop so that the 30 s start with this row. The slow answer is only simulated
    // and uses up none of them, so the warning can name the full 30.
    const auto ctx = row.deadline ? context::Context::WithTimeout(*row.deadline) : ctx_;
    ASSERT_THAT(NewKmsClient(options)->GenerateRandom(ctx, {.NumberOfBytes = 1}), IsOk());
    std::vector<std::string> warnings;
    for (const auto& r : sink->records) {
      if (r.level == logging::Level::kWarn) warnings.push_back(r.message);
    }
    EXPECT_THAT(warnings,
                ElementsAre(fmt::format(
                    "AWS KMS GenerateRandom: no answer after 10 s (attempt 1 of {}); still "
                    "waiting, {}",
                    row.maxAttempts, row.want)));
  }
}

TEST_F(ClientsTest, RetriesStopAtMaxAttempts) {
  // Five refusals are queued and three used, so it is the limit on attempts that ends the call and
  // not an empty queue.
  for (int i = 0; i < 5; ++i)
    ReplyJson(R"({"__type":"ThrottlingException","message":"Rate exceeded"})", 400);
  auto out = NewKmsClient(Options())->GenerateRandom(ctx_, {.NumberOfBytes = 1});
  EXPECT_THAT(out,
              PrintsAs("ThrottlingException: Rate exceeded (status code: 400, request id: req-1, "
                       "region: us-east-1)"));
  EXPECT_EQ(transport_->requests.size(), 3u);
  // The wait doubles, and none follows the last attempt: three attempts, two waits.
  EXPECT_THAT(clock_.sleeps, ElementsAre(milliseconds(500), milliseconds(1000)));

  // Two refusals are still queued and would answer the next client first; the requests are cleared
  // so that the count below starts at zero.
  transport_->replies.clear();
  transport_->requests.clear();
  auto options = Options();
  options.maxAttempts = 1;
  ReplyJson(R"({"__type":"ThrottlingException"})", 400);
  EXPECT_FALSE(NewKmsClient(options)->GenerateRandom(ctx_, {.NumberOfBytes = 1}));
  EXPECT_EQ(transport_->requests.size(), 1u);
}

TEST_F(ClientsTest, ADrainedRetryQuotaStopsRetrying) {
  transport_->handler = [](const http::Request&) -> Result<http::Response> {
    return http::Response{500, {}, R"({"__type":"KMSInternalException","message":"down"})"};
  };
  // All the calls go through one client, because the quota is carried from call to call.
  auto kms = NewKmsClient(Options());
  // Each failed call spends two retries of 5 tokens; the bucket holds 500.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(kms->GenerateRandom(ctx_, {.NumberOfBytes = 1}));
  // 50 calls of three attempts each; their 100 retries at 5 tokens use up exactly 500.
  EXPECT_EQ(transport_->requests.size(), 150u);
  transport_->requests.clear();
  // The 51st call has no tokens left for a retry, so its first error is returned as it stands. The
  // text shows no request id because the handler's replies carry no headers.
  EXPECT_THAT(kms->GenerateRandom(ctx_, {.NumberOfBytes = 1}),
              PrintsAs("KMSInternalException: down (status code: 500, region: us-east-1)"));
  EXPECT_EQ(transport_->requests.size(), 1u);

  // Legacy mode keeps no quota.
  auto options = Options();
  options.retryMode = RetryMode::kLegacy;
  auto legacy = NewKmsClient(options);
  // One call more than it took to drain the quota above, each with its full three attempts. The 1
  // added in the count is the request of the last call before.
  for (int i = 0; i < 51; ++i) ASSERT_FALSE(legacy->GenerateRandom(ctx_, {.NumberOfBytes = 1}));
  EXPECT_EQ(transport_->requests.size(), 1u + 51 * 3);
}

TEST_F(ClientsTest, ClockSkewIsCorrectedFromTheDateHeaderOnce) {
  // The clock says 03:00; the service's says 04:00.
  const std::vector<http::Header> serverDate = {{"Date", "Tue, 02 Jan 2024 04:00:00 GMT"}};
  // The first row's message contains a parenthesis followed by a quote, which would end a plain
  // raw string, hence the delimiter j. Its times fit together: 03:00 is earlier than 03:45, which
  // is 04:00 less the 15 minutes allowed.
  struct Row {
    const char* name;
    int64_t status;
    std::string body;
    size_t requests;  // for the first call
  } rows[] = {
      {"signature expired (JSON)", 400,
       R"j({"__type":"InvalidSignatureException","message":"Signature expired: 20240102T030000Z )j"
       R"j(is now earlier than 20240102T034500Z (20240102T040000Z - 15 min.)"})j",
       2},
      {"too skewed", 403, R"({"__type":"RequestTimeTooSkewed","message":"too skewed"})", 2},
      {"a bad signature that names no time", 400,
       R"({"__type":"InvalidSignatureException","message":"The request signature we calculated )"
       R"(does not match the signature you provided."})",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    transport_->requests.clear();
    auto options = Options();
    // The offset starts at zero for each row; shared between rows, the first correction would
    // leave the second nothing to correct.
    options.clockOffset = std::make_shared<std::atomic<int64_t>>(0);
    transport_->replies.push_back(http::Response{row.status, serverDate, row.body});
    // Used only if the client tries again. In the last row it stays in the queue and is cleared
    // below.
    ReplyJson(R"({"Plaintext":"AA=="})");
    auto first = NewKmsClient(options)->GenerateRandom(ctx_, {.NumberOfBytes = 1});
    ASSERT_EQ(transport_->requests.size(), row.requests);
    // A wrong signature alone is no sign of skew, even when the reply has a Date header an hour
    // ahead, so the client does not try again.
    if (row.requests == 1) {
      EXPECT_THAT(first, HasKind<errors::AwsServiceError>());
      transport_->replies.clear();
      continue;
    }
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(Header(Sent(0), "X-Amz-Date"), "20240102T030000Z");
    // The Date header is one hour ahead of the clock, and that offset is added when the second
    // attempt is signed.
    EXPECT_EQ(Header(Sent(1), "X-Amz-Date"), "20240102T040000Z");
    // The corrected attempt follows at once: waiting would not help against a wrong clock.
    EXPECT_TRUE(clock_.sleeps.empty());
    // Another client sharing the offset signs at the service's time from the start.
    ReplyJson(R"({"ARN":"a"})");
    ASSERT_THAT(NewSecretsManagerClient(options)->DescribeSecret(ctx_, {"s"}), IsOk());
    EXPECT_EQ(Header(Sent(2), "X-Amz-Date"), "20240102T040000Z");
  }

  // Only once per call: a second refusal is final (the code is not retryable otherwise).
  transport_->requests.clear();
  // Three refusals are queued and two used: one for the first attempt and one for the corrected
  // one.
  for (int i = 0; i < 3; ++i) {
    transport_->replies.push_back(http::Response{
        403, serverDate, R"({"__type":"RequestTimeTooSkewed","message":"too skewed"})"});
  }
  EXPECT_FALSE(NewKmsClient(Options())->GenerateRandom(ctx_, {.NumberOfBytes = 1}));
  EXPECT_EQ(transport_->requests.size(), 2u);
}

// The zone must be written out as GMT; without it the text is refused, not taken for UTC. Empty
// text and a date out of range also give nullopt, so a caller has one case to check.
TEST(HttpDateTest, Forms) {
  using namespace std::chrono;
  EXPECT_EQ(ParseHttpDate("Tue, 02 Jan 2024 04:00:00 GMT"), sys_days{2024y / 1 / 2} + 4h);
  EXPECT_EQ(ParseHttpDate("Tue, 02 Jan 2024 04:00:00"), std::nullopt);
  EXPECT_EQ(ParseHttpDate(""), std::nullopt);
  EXPECT_EQ(ParseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT"), std::nullopt);  // past the clock
}

// Times from a reply that no clock can hold are refused, never overflowed into some other time.
TEST_F(ClientsTest, TimesBeyondTheClockAreRefused) {
  const nlohmann::json times = {{"near", 1700000000.5}, {"far", 1e300}, {"before", -1e12}};
  // 1700000000 s is 22:13:20 on 14 November 2023. The half second has an exact binary form, so the
  // comparison can be exact.
  EXPECT_EQ(JsonTime(times, "near"), sys_days{2023y / 11 / 14} + 22h + 13min + 20s + 500ms);
  EXPECT_EQ(JsonTime(times, "far"), std::nullopt);
  // A trillion seconds before 1970 is some 31,700 years back, so the lower end of the range needs
  // its check as much as the upper.
  EXPECT_EQ(JsonTime(times, "before"), std::nullopt);

  // The same options three times over, so whichever service the issuer calls, the request goes to
  // the one fake transport.
  auto issuer = NewIssuer(Options(), Options(), Options());
  // The three strings are all there, so only expiration, the largest 64-bit integer, can make the
  // credentials incomplete.
  transport_->Reply(200, R"({"roleCredentials":{"accessKeyId":"ASIA","secretAccessKey":"s",
    "sessionToken":"t","expiration":9223372036854775807}})");
  EXPECT_THAT(issuer->GetRoleCredentials(ctx_, {"us-east-1", "123456789012", "r", "token"}),
              PrintsAs("SSO GetRoleCredentials: the answer holds no complete credentials"));
  // This value is a lifetime counted from now, so it is the addition to the present time that
  // would overflow.
  transport_->Reply(200, R"({"accessToken":"at","expiresIn":9223372036854775807})");
  EXPECT_THAT(issuer->CreateToken(ctx_, {"us-east-1", "client", "secret", "refresh"}),
              PrintsAs("SSO OIDC CreateToken: the answer holds no complete token"));
}

// CreateAlias has no result members to read, so success or failure shows just how the body was
// taken.
TEST_F(ClientsTest, RepliesWithoutMembers) {
  auto kms = NewKmsClient(Options());
  // botocore reads an empty body and a JSON null as an empty result.
  for (const char* body : {"", "null", " null\n", "{}"}) {
    SCOPED_TRACE(body);
    ReplyJson(body);
    EXPECT_THAT(kms->CreateAlias(ctx_, {.AliasName = "alias/x", .TargetKeyId = "k"}), IsOk());
  }
  // Valid JSON that is no object and text that is not JSON get the same answer; only an empty body
  // and null stand in for an empty object.
  for (const char* body : {"[]", "\"ok\"", "1", "nul"}) {
    SCOPED_TRACE(body);
    ReplyJson(body);
    EXPECT_THAT(kms->CreateAlias(ctx_, {.AliasName = "alias/x", .TargetKeyId = "k"}),
                PrintsAs("KMS CreateAlias: the answer is not a JSON object"));
  }
}

// Two calls leave two requests and no wait, so each refusal ended its call at the first attempt.
TEST_F(ClientsTest, FinalErrorsAreNotRetried) {
  // KMS uses LimitExceededException for its hard limits.
  ReplyJson(R"({"__type":"LimitExceededException","message":"too many keys"})", 400);
  EXPECT_THAT(NewKmsClient(Options())->CreateKey(ctx_, {}), HasKind<errors::AwsServiceError>());
  ReplyJson(R"({"__type":"AccessDeniedException","message":"no"})", 400);
  EXPECT_FALSE(NewKmsClient(Options())->CreateKey(ctx_, {}));
  EXPECT_EQ(transport_->requests.size(), 2u);
  EXPECT_TRUE(clock_.sleeps.empty());
}

// CreateKey has no idempotency token: it is sent again only when its attempt certainly did
// nothing, so that a lost answer never makes a second key.
TEST_F(ClientsTest, CreateKeyIsSentAgainOnlyAfterAnAttemptThatDidNothing) {
  const std::string made = R"({"KeyMetadata":{"KeyId":"k-1"}})";
  // failFirst queues the reply to the first attempt. It has to run after the queue is cleared and
  // before the good reply is added, since replies are handed out in order.
  struct Row {
    const char* name;
    std::function<void()> failFirst;
    size_t attempts;
  } rows[] = {
      {"throttled", [&] { ReplyJson(R"({"__type":"ThrottlingException","message":"slow"})", 400); },
       2},
      {"never sent",
       [&] {
         // A refused connection means the request never reached the service, so sending it again
         // cannot make two keys.
         transport_->replies.push_back(Fail(errors::Error(
             "connection refused",
             errors::TransportError{errors::TransportError::Reason::kConnect, false})));
       },
       2},
      {"answer lost",
       [&] {
         // The connection broke while the answer was awaited. The key may exist by then, so the
         // error goes back to the caller.
         transport_->replies.push_back(
             Fail(errors::Error("connection reset",
                                errors::TransportError{errors::TransportError::Reason::kReceive})));
       },
       1},
      {"a 500", [&] { ReplyJson(R"({"__type":"KMSInternalException","message":"oops"})", 500); },
       1},
  };
  // The 500 row belongs with the lost answer, because the service may have made the key before it
  // failed. GenerateRandom, which leaves nothing behind, is retried after the same code.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    transport_->requests.clear();
    transport_->replies.clear();
    row.failFirst();
    ReplyJson(made);
    const auto got = NewKmsClient(Options())->CreateKey(ctx_, {});
    // Success is expected exactly where a second attempt is. In the other rows the good reply
    // stays queued until the next row clears it.
    EXPECT_EQ(got.has_value(), row.attempts == 2);
    EXPECT_EQ(transport_->requests.size(), row.attempts);
  }
}

// A failed connection is retried like a service error. When every attempt times out, the last
// error comes back with the operation's name in front, but with no status, request id or region,
// as no answer came.
TEST_F(ClientsTest, TransportFailures) {
  transport_->FailNext(errors::TransportError::Reason::kConnect, "connection refused");
  ReplyJson(R"({"Plaintext":"AA=="})");
  EXPECT_THAT(NewKmsClient(Options())->GenerateRandom(ctx_, {.NumberOfBytes = 1}), IsOk());

  for (int i = 0; i < 3; ++i)
    transport_->FailNext(errors::TransportError::Reason::kTimeout, "timed out");
  auto out = NewKmsClient(Options())->GenerateRandom(ctx_, {.NumberOfBytes = 1});
  EXPECT_THAT(out, PrintsAs("KMS GenerateRandom: timed out"));
  EXPECT_THAT(out, HasKind<errors::TransportError>());

  // A context whose deadline has passed gets no further attempt.
  transport_->requests.clear();
  transport_->FailNext(errors::TransportError::Reason::kTimeout, "timed out");
  // The deadline is already reached when the call starts. The first request still goes to the
  // transport, and the deadline then rules out the retry that a timeout would otherwise get.
  const auto expired = context::Context::WithDeadline(context::Context::Clock::now());
  EXPECT_FALSE(NewKmsClient(Options())->GenerateRandom(expired, {.NumberOfBytes = 1}));
  EXPECT_EQ(transport_->requests.size(), 1u);
}

TEST_F(ClientsTest, RequestsThatCannotBeMade) {
  // The region goes into both the host name and the signature, so the call fails before it sends
  // anything, and the text tells the user what to set.
  EXPECT_THAT(NewKmsClient(Options(""))->GenerateRandom(ctx_, {.NumberOfBytes = 1}),
              PrintsAs("KMS GenerateRandom: no AWS region is configured: set AWS_REGION or the "
                       "region of the AWS profile"));
  // A provider that finds nothing. Its error must come through in its own words, with only the
  // operation put before it.
  struct NoCredentials : credentials::Provider {
    Result<credentials::Credentials> Retrieve(const context::Context&) override {
      return Fail(errors::Error("no AWS credentials found"));
    }
  };
  auto options = Options();
  options.credentials = std::make_shared<NoCredentials>();
  EXPECT_THAT(NewSecretsManagerClient(options)->DescribeSecret(ctx_, {"s"}),
              PrintsAs("Secrets Manager DescribeSecret: no AWS credentials found"));
  // Neither call got as far as the transport.
  EXPECT_TRUE(transport_->requests.empty());
}

// A configured address replaces the host but not the signing: region and service in the scope
// still come from the options and the client, as the address names neither.
TEST_F(ClientsTest, ConfiguredEndpointKeepsItsPathAndSignsForTheRegion) {
  auto options = Options("eu-central-1");
  options.endpoint.configuredUrl = "http://127.0.0.1:4566/base/";
  ReplyJson("{}");
  ASSERT_THAT(NewSecretsManagerClient(options)->DescribeSecret(ctx_, {"s"}), IsOk());
  EXPECT_EQ(Sent().url, "http://127.0.0.1:4566/base/");
  // The port is not the default for http, so it belongs in the Host header.
  EXPECT_EQ(Header(Sent(), "Host"), "127.0.0.1:4566");
  EXPECT_THAT(*Header(Sent(), "Authorization"),
              HasSubstr("/eu-central-1/secretsmanager/aws4_request"));

  // A base path without a trailing slash is posted to as written, not as "/base/".
  options.endpoint.configuredUrl = "http://127.0.0.1:4566/base";
  ReplyJson("{}");
  ASSERT_THAT(NewSecretsManagerClient(options)->DescribeSecret(ctx_, {"s"}), IsOk());
  EXPECT_EQ(Sent(1).url, "http://127.0.0.1:4566/base");
}

}  // namespace
}  // namespace aws
