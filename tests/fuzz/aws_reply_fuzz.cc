// The AWS clients reading replies: the JSON 1.1 bodies of KMS and Secrets Manager, the Query XML
// of STS, the REST JSON of the IAM Identity Center services, and the error code and message
// taken from headers and bodies. Byte 0 picks the call, byte 1 the status; the rest is the
// body, after up to two NULs: with one, the X-Amzn-ErrorType header's value comes first; with
// two, that value and then the Date header's (which corrects a clock skew).
#include <array>
#include <chrono>

#include "pkg/aws/credentials/providers.h"
#include "pkg/aws/issuer.h"
#include "pkg/aws/kms.h"
#include "pkg/aws/protocol.h"
#include "pkg/aws/secretsmanager.h"
#include "pkg/aws/sts.h"
#include "pkg/http/fake_transport.h"
#include "pkg/timeutil/fake_clock.h"
#include "tests/fuzz/fuzz_parts.h"

namespace {

using namespace std::chrono;

constexpr std::array<int64_t, 9> kStatuses{200, 400, 403, 404, 408, 429, 500, 502, 503};

aws::ClientOptions Options(const std::shared_ptr<http::FakeTransport>& transport,
                           timeutil::Clock& clock) {
  aws::ClientOptions o;
  o.region = "us-east-1";
  o.transport = transport;
  o.clock = &clock;
  credentials::Credentials c;
  c.accessKeyId = "AKIDEXAMPLE";
  c.secretAccessKey = "SECRETKEYEXAMPLE";
  o.credentials = std::make_shared<credentials::StaticProvider>(c);
  o.jitter = [] { return 0.5; };
  return o;
}

void Call(uint8_t op, const aws::ClientOptions& options) {
  const context::Context ctx = context::Context::Background();
  switch (op % 13) {
    case 0:
      (void)aws::NewKmsClient(options)->GenerateRandom(ctx, {.NumberOfBytes = 32});
      break;
    case 1:
      (void)aws::NewKmsClient(options)->ListAliases(ctx, {.Limit = 50});
      break;
    case 2:
      (void)aws::NewKmsClient(options)->CreateKey(ctx, {.Description = "d"});
      break;
    case 3:
      (void)aws::NewKmsClient(options)->CreateAlias(ctx, {"alias/corvane-managed-secret-key", "k"});
      break;
    case 4:
      (void)aws::NewSecretsManagerClient(options)->DescribeSecret(ctx, {"s"});
      break;
    case 5:
      (void)aws::NewSecretsManagerClient(options)->GetSecretValue(ctx, {"s"});
      break;
    case 6:
      (void)aws::NewSecretsManagerClient(options)->CreateSecret(
          ctx, {.Name = "s", .SecretString = "{}"});
      break;
    case 7:
      (void)aws::NewSecretsManagerClient(options)->UpdateSecret(
          ctx, {.SecretId = "s", .SecretString = "{}"});
      break;
    case 8:
      (void)aws::NewStsClient(options)->GetCallerIdentity(ctx, {});
      break;
    default: {
      auto issuer = aws::NewIssuer(options, options, options);
      credentials::Credentials source;
      source.accessKeyId = "AKIDEXAMPLE";
      source.secretAccessKey = "SECRETKEYEXAMPLE";
      switch (op % 13) {
        case 9:
          (void)issuer->AssumeRole(ctx, source, {"arn:aws:iam::123456789012:role/r", "s", "", {}});
          break;
        case 10:
          (void)issuer->AssumeRoleWithWebIdentity(
              ctx, {"arn:aws:iam::123456789012:role/r", "s", "token"});
          break;
        case 11:
          (void)issuer->GetRoleCredentials(ctx, {"us-east-1", "123456789012", "r", "token"});
          break;
        default:
          (void)issuer->CreateToken(ctx, {"us-east-1", "client", "secret", "refresh"});
          break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t op = data[0];
  const int64_t status = kStatuses[data[1] % kStatuses.size()];
  const auto parts = fuzz::SplitParts(fuzz::AsText(data + 2, size - 2), 3);

  http::Response reply;
  reply.status = status;
  reply.headers = {{"x-amzn-RequestId", "req-1"}, {"Content-Type", "application/x-amz-json-1.1"}};
  if (parts.size() >= 2) reply.headers.push_back({"X-Amzn-ErrorType", std::string(parts[0])});
  if (parts.size() == 3) reply.headers.push_back({"Date", std::string(parts[1])});
  reply.body = std::string(parts.back());

  // Every attempt gets the same reply, so that the retries read it too.
  auto transport = std::make_shared<http::FakeTransport>();
  transport->handler = [&reply](const http::Request&) -> Result<http::Response> { return reply; };
  timeutil::FakeClock clock{sys_days{2024y / 1 / 2} + 3h};
  Call(op, Options(transport, clock));
  return 0;
}
