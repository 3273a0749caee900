#include "pkg/aws/fake_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "pkg/aws/endpoints.h"
#include "pkg/crypto/crypto.h"

namespace aws {
namespace {

std::string FakeUuid(int serial) {
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", static_cast<uint32_t>(serial) * 2654435761u,
                     serial);
}

// One call: recorded, then failed as planned, or answered by `apply` (which makes the call's
// change), with a lost answer planned for after the change. `apply` holds no reference to the
// client, so that a held-back change may be made after the client is gone.
template <typename Out>
Result<Out> Serve(FakeAws& aws, std::string operation, const std::string& region,
                  FakeAws::Input input, const context::Context& ctx, bool notSentWhenCancelled,
                  std::function<Result<Out>()> apply) {
  if (auto e =
          aws.Record(std::move(operation), region, std::move(input), &ctx, notSentWhenCancelled)) {
    aws.HoldBack([apply] { (void)apply(); });
    return Fail(*e);
  }
  auto out = apply();
  if (auto lost = aws.TakeLostAnswer()) return Fail(*lost);
  return out;
}

class FakeSts final : public Sts {
 public:
  FakeSts(std::shared_ptr<FakeAws> aws, std::string region)
      : aws_(std::move(aws)), region_(std::move(region)) {}

  Result<GetCallerIdentityOutput> GetCallerIdentity(const context::Context& ctx,
                                                    const GetCallerIdentityInput& input) override {
    return Serve<GetCallerIdentityOutput>(
        *aws_, "GetCallerIdentity", region_, input, ctx, false,
        [aws = aws_.get()]() -> Result<GetCallerIdentityOutput> {
          return GetCallerIdentityOutput{aws->account, aws->callerArn, aws->userId};
        });
  }

 private:
  std::shared_ptr<FakeAws> aws_;
  std::string region_;
};

class FakeKms final : public Kms {
 public:
  FakeKms(std::shared_ptr<FakeAws> aws, std::string region)
      : aws_(std::move(aws)), region_(std::move(region)) {}

  Result<GenerateRandomOutput> GenerateRandom(const context::Context& ctx,
                                              const GenerateRandomInput& input) override {
    return Serve<GenerateRandomOutput>(
        *aws_, "GenerateRandom", region_, input, ctx, false,
        [aws = aws_.get(), input]() -> Result<GenerateRandomOutput> {
          const int64_t n = input.NumberOfBytes.value_or(0);
          if (n < 1 || n > 1024) {
            return Fail(aws->NewServiceError("ValidationException",
                                             "1 validation error detected: Value at "
                                             "'numberOfBytes' failed to satisfy constraint"));
          }
          std::string bytes;
          if (aws->randomBytes && !aws->randomBytes->empty()) {
            while (bytes.size() < static_cast<size_t>(n)) bytes += *aws->randomBytes;
            bytes.resize(static_cast<size_t>(n));
          } else {
            auto random = crypto::RandomBytes(static_cast<size_t>(n));
            if (!random) return Fail(random.error());
            bytes = std::move(*random);
          }
          return GenerateRandomOutput{std::move(bytes)};
        });
  }

  Result<ListAliasesOutput> ListAliases(const context::Context& ctx,
                                        const ListAliasesInput& input) override {
    return Serve<ListAliasesOutput>(
        *aws_, "ListAliases", region_, input, ctx, false,
        [aws = aws_.get(), region = region_, input]() -> Result<ListAliasesOutput> {
          size_t start = 0;
          if (input.Marker) {
            const std::string& marker = *input.Marker;
            auto [end, ec] = std::from_chars(marker.data(), marker.data() + marker.size(), start);
            if (ec != std::errc() || end != marker.data() + marker.size() ||
                start > aws->aliases.size()) {
              return Fail(aws->NewServiceError(
                  "InvalidMarkerException",
                  "The request was rejected because the marker that specifies where pagination "
                  "should next begin is not valid."));
            }
          }
          int64_t limit = aws->aliasPageSize;
          if (input.Limit) limit = std::min(limit, *input.Limit);
          ListAliasesOutput out;
          size_t i = start;
          for (; i < aws->aliases.size() && static_cast<int64_t>(out.Aliases.size()) < limit; ++i) {
            const auto& a = aws->aliases[i];
            out.Aliases.push_back(
                {a.AliasName,
                 fmt::format("arn:aws:kms:{}:{}:{}", region, aws->account, a.AliasName),
                 a.TargetKeyId, std::nullopt, std::nullopt});
          }
          out.Truncated = i < aws->aliases.size();
          if (*out.Truncated) out.NextMarker = std::to_string(i);
          return out;
        });
  }

  Result<CreateKeyOutput> CreateKey(const context::Context& ctx,
                                    const CreateKeyInput& input) override {
    return Serve<CreateKeyOutput>(
        *aws_, "CreateKey", region_, input, ctx, false,
        [aws = aws_.get(), region = region_, input]() -> Result<CreateKeyOutput> {
          const auto& key = aws->AddKey(input.Description.value_or(""), region);
          return CreateKeyOutput{
              KeyMetadata{key.KeyId, key.Arn, aws->account, key.Description, true, "Enabled",
                          input.KeyUsage.value_or("ENCRYPT_DECRYPT"),
                          input.KeySpec.value_or("SYMMETRIC_DEFAULT"), std::nullopt}};
        });
  }

  Result<CreateAliasOutput> CreateAlias(const context::Context& ctx,
                                        const CreateAliasInput& input) override {
    return Serve<CreateAliasOutput>(
        *aws_, "CreateAlias", region_, input, ctx, false,
        [aws = aws_.get(), region = region_, input]() -> Result<CreateAliasOutput> {
          if (!input.AliasName.starts_with("alias/") || input.AliasName.starts_with("alias/aws/")) {
            return Fail(aws->NewServiceError("InvalidAliasNameException",
                                             "Alias must start with the prefix \"alias/\"."));
          }
          const auto& aliases = aws->aliases;
          if (std::any_of(aliases.begin(), aliases.end(), [&](const FakeAws::Alias& a) {
                return a.AliasName == input.AliasName;
              })) {
            return Fail(aws->NewServiceError(
                "AlreadyExistsException",
                fmt::format("An alias with the name arn:aws:kms:{}:{}:{} already exists", region,
                            aws->account, input.AliasName)));
          }
          const auto& keys = aws->keys;
          const auto key = std::find_if(keys.begin(), keys.end(), [&](const FakeAws::Key& k) {
            return k.KeyId == input.TargetKeyId || k.Arn == input.TargetKeyId;
          });
          if (key == keys.end()) {
            return Fail(aws->NewServiceError(
                "NotFoundException", fmt::format("Key '{}' does not exist", input.TargetKeyId)));
          }
          aws->AddAlias(input.AliasName, key->KeyId);
          return CreateAliasOutput{};
        });
  }

 private:
  std::shared_ptr<FakeAws> aws_;
  std::string region_;
};

errors::Error SecretNotFound(FakeAws& aws) {
  return aws.NewServiceError("ResourceNotFoundException",
                             "Secrets Manager can't find the specified secret.");
}

std::optional<errors::Error> CheckSecretValue(FakeAws& aws, const std::optional<std::string>& text,
                                              const std::optional<std::string>& binary) {
  if (text && binary) {
    return aws.NewServiceError("InvalidParameterException",
                               "You can't specify both a binary secret value and a string "
                               "secret value in the same secret.");
  }
  return std::nullopt;
}

class FakeSecretsManager final : public SecretsManager {
 public:
  FakeSecretsManager(std::shared_ptr<FakeAws> aws, std::string region)
      : aws_(std::move(aws)), region_(std::move(region)) {}

  Result<DescribeSecretOutput> DescribeSecret(const context::Context& ctx,
                                              const DescribeSecretInput& input) override {
    return Serve<DescribeSecretOutput>(
        *aws_, "DescribeSecret", region_, input, ctx, true,
        [aws = aws_.get(), region = region_, input]() -> Result<DescribeSecretOutput> {
          FakeAws::Secret* s = aws->FindSecret(input.SecretId, region);
          if (s == nullptr) return Fail(SecretNotFound(*aws));
          DescribeSecretOutput out;
          out.ARN = s->Arn;
          out.Name = s->Name;
          out.Description = s->Description;
          out.KmsKeyId = s->KmsKeyId;
          if (!s->Current.empty()) out.VersionIdsToStages[s->Current] = {"AWSCURRENT"};
          if (!s->Previous.empty()) out.VersionIdsToStages[s->Previous] = {"AWSPREVIOUS"};
          if (aws->editDescribeSecret) aws->editDescribeSecret(out);
          return out;
        });
  }

  Result<GetSecretValueOutput> GetSecretValue(const context::Context& ctx,
                                              const GetSecretValueInput& input) override {
    return Serve<GetSecretValueOutput>(
        *aws_, "GetSecretValue", region_, input, ctx, true,
        [aws = aws_.get(), region = region_, input]() -> Result<GetSecretValueOutput> {
          FakeAws::Secret* s = aws->FindSecret(input.SecretId, region);
          if (s == nullptr) return Fail(SecretNotFound(*aws));
          GetSecretValueOutput out;
          out.ARN = s->Arn;
          out.Name = s->Name;
          if (!s->Current.empty()) out.VersionId = s->Current;
          out.SecretString = s->SecretString;
          out.SecretBinary = s->SecretBinary;
          out.VersionStages = {"AWSCURRENT"};
          if (aws->editGetSecretValue) aws->editGetSecretValue(out);
          return out;
        });
  }

  Result<CreateSecretOutput> CreateSecret(const context::Context& ctx,
                                          const CreateSecretInput& input) override {
    return Serve<CreateSecretOutput>(
        *aws_, "CreateSecret", region_, input, ctx, true,
        [aws = aws_.get(), region = region_, input]() -> Result<CreateSecretOutput> {
          if (auto e = CheckSecretValue(*aws, input.SecretString, input.SecretBinary)) {
            return Fail(*e);
          }
          if (aws->FindSecret(input.Name, region) != nullptr) {
            return Fail(aws->NewServiceError(
                "ResourceExistsException",
                fmt::format("The operation failed because the secret {} already exists.",
                            input.Name)));
          }
          FakeAws::Secret& s =
              aws->AddSecret(input.Name, input.SecretString, region, input.KmsKeyId);
          s.Description = input.Description;
          s.SecretBinary = input.SecretBinary;
          if (s.SecretBinary) aws->AddVersion(s, aws->NewVersionId());
          return CreateSecretOutput{
              s.Arn, s.Name,
              s.VersionIds.empty() ? std::nullopt : std::optional(s.VersionIds.back())};
        });
  }

  Result<UpdateSecretOutput> UpdateSecret(const context::Context& ctx,
                                          const UpdateSecretInput& input) override {
    return Serve<UpdateSecretOutput>(
        *aws_, "UpdateSecret", region_, input, ctx, true,
        [aws = aws_.get(), region = region_, input]() -> Result<UpdateSecretOutput> {
          if (auto e = CheckSecretValue(*aws, input.SecretString, input.SecretBinary)) {
            return Fail(*e);
          }
          FakeAws::Secret* s = aws->FindSecret(input.SecretId, region);
          if (s == nullptr) return Fail(SecretNotFound(*aws));
          UpdateSecretOutput out{s->Arn, s->Name, std::nullopt};
          if (input.SecretString || input.SecretBinary) {
            // As Secrets Manager: a token names the version; a version that exists is this same
            // write again when its text is the same, and may not be changed otherwise. A refused
            // write changes nothing, its description and key included.
            const std::string version = input.ClientRequestToken.value_or(aws->NewVersionId());
            if (const auto made = s->VersionStrings.find(version);
                made != s->VersionStrings.end()) {
              if (made->second != input.SecretString) {
                return Fail(aws->NewServiceError("ResourceExistsException",
                                                 "You can't modify an existing version, you can "
                                                 "only create a new version."));
              }
              out.VersionId = version;
            } else {
              s->SecretBinary = input.SecretBinary;
              s->VersionStrings[version] = input.SecretString;
              aws->AddVersion(*s, version);
              out.VersionId = version;
            }
          }
          if (input.Description) s->Description = input.Description;
          if (input.KmsKeyId) {
            s->KmsKeyId = input.KmsKeyId->empty() ? std::nullopt : input.KmsKeyId;
          }
          return out;
        });
  }

 private:
  std::shared_ptr<FakeAws> aws_;
  std::string region_;
};

const ServiceInfo& ServiceOf(std::string_view operation) {
  if (operation == "GetCallerIdentity") return kStsService;
  for (std::string_view kms : {"GenerateRandom", "ListAliases", "CreateKey", "CreateAlias"}) {
    if (operation == kms) return kKmsService;
  }
  return kSecretsManagerService;
}

// What the real client's errors name of the request it sends for a call in `region`.
http::Request RequestTo(const ServiceInfo& service, const std::string& region) {
  http::Request request;
  request.method = "POST";
  auto endpoint = ResolveEndpoint(service, region, {});
  request.url = (endpoint ? endpoint->url
                          : "https://" + std::string(service.endpointPrefix) + ".amazonaws.com") +
                "/";
  request.timeout = std::chrono::milliseconds(60000);  // ClientOptions::attemptTimeout
  return request;
}

}  // namespace

std::vector<std::string> FakeAws::Operations() const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.operation);
  return out;
}

void FakeAws::FailCall(std::string operation, int nth, errors::Error error) {
  faults_.push_back({std::move(operation), nth, std::move(error)});
}

void FakeAws::FailCall(std::string operation, int nth, std::string code, std::string message,
                       int64_t status) {
  FailCall(std::move(operation), nth, NewServiceError(std::move(code), std::move(message), status));
}

void FakeAws::FailThisCall(errors::Error error, bool afterApplying) {
  thisFault_.reset();
  (afterApplying ? lostAnswer_ : thisCall_) = std::move(error);
}

void FakeAws::FailThisCall(http::Fault fault, http::Effect effect) {
  thisCall_.reset();
  lostAnswer_.reset();
  thisFault_ = PlannedFault{fault, effect};
}

std::optional<errors::Error> FakeAws::TakeLostAnswer() {
  std::optional<errors::Error> out;
  out.swap(lostAnswer_);
  return out;
}

void FakeAws::HoldBack(std::function<void()> change) {
  if (std::exchange(holdBack_, false)) late_ = std::move(change);
}

void FakeAws::ApplyLate() {
  // Taken first: the change may not land twice, whatever it does.
  if (auto change = std::exchange(late_, nullptr)) change();
}

errors::Error FakeAws::FaultError(http::Fault fault, std::string_view operation,
                                  const std::string& region, const char* cancelReason) {
  const ServiceInfo& service = ServiceOf(operation);
  const bool sts = &service == &kStsService;
  switch (fault) {
    case http::Fault::kRefused:
      return ServiceError(
          sts ? "AccessDenied" : "AccessDeniedException",
          fmt::format("User: {} is not authorized to perform: {}:{} because no identity-based "
                      "policy allows the {}:{} action",
                      callerArn, service.signingName, operation, service.signingName, operation),
          400, FakeUuid(++serial_), region);
    case http::Fault::kTransient:
      // Throttling outlasts the retries; as the last attempt's answer it is the call's error.
      return ServiceError(sts ? "Throttling" : "ThrottlingException", "Rate exceeded", 400,
                          FakeUuid(++serial_), region);
    default:
      break;
  }
  auto failure = http::AttemptFailure(fault, RequestTo(service, region), cancelReason);
  return errors::Wrap(failure.value_or(errors::Error("no failure")),
                      fmt::format("{} {}", service.id, operation));
}

void FakeAws::AddVersion(Secret& secret, const std::string& versionId) {
  secret.VersionIds.push_back(versionId);
  MoveCurrent(secret, versionId);
}

void FakeAws::MoveCurrent(Secret& secret, std::string versionId) {
  if (!secret.Current.empty() && secret.Current != versionId) secret.Previous = secret.Current;
  secret.Current = versionId;
  if (const auto text = secret.VersionStrings.find(versionId);
      text != secret.VersionStrings.end()) {
    secret.SecretString = text->second;
  }
}

std::optional<errors::Error> FakeAws::Record(std::string operation, std::string region, Input input,
                                             const context::Context* ctx,
                                             bool notSentWhenCancelled) {
  if (beforeCall) beforeCall();
  ApplyLate();
  thisCall_.reset();
  lostAnswer_.reset();
  thisFault_.reset();
  holdBack_ = false;
  if (onCall) onCall(operation);
  const int n = ++counts_[operation];
  calls.push_back(
      {operation, region, std::move(input), ctx != nullptr ? ctx->Deadline() : std::nullopt});
  if (thisFault_) {
    const PlannedFault planned = *thisFault_;
    thisFault_.reset();
    const char* reason = ctx != nullptr ? ctx->CancelReason() : nullptr;
    errors::Error error = FaultError(planned.fault, operation, region, reason);
    if (planned.effect == http::Effect::kApplied) {
      lostAnswer_ = std::move(error);
      return std::nullopt;
    }
    holdBack_ = planned.effect == http::Effect::kAppliedLate;
    return error;
  }
  // As the real client: a call on a cancelled context is not sent.
  if (!thisCall_ && notSentWhenCancelled && ctx != nullptr && ctx->Cancelled()) {
    const ServiceInfo& service = ServiceOf(operation);
    thisCall_ =
        errors::Wrap(http::CancelledBeforeSending(RequestTo(service, region), ctx->CancelReason()),
                     fmt::format("{} {}", service.id, operation));
  }
  if (thisCall_) {
    std::optional<errors::Error> out;
    out.swap(thisCall_);
    lostAnswer_.reset();
    return out;
  }
  for (const auto& f : faults_) {
    if (f.operation == operation && (f.nth == 0 || f.nth == n)) return f.error;
  }
  return std::nullopt;
}

errors::Error FakeAws::NewServiceError(std::string code, std::string message, int64_t status) {
  return ServiceError(std::move(code), std::move(message), status, FakeUuid(++serial_));
}

std::string FakeAws::NewVersionId() { return FakeUuid(++serial_); }

const FakeAws::Key& FakeAws::AddKey(std::string description, const std::string& region) {
  const std::string id = FakeUuid(++serial_);
  keys.push_back(
      {id, fmt::format("arn:aws:kms:{}:{}:key/{}", region, account, id), std::move(description)});
  return keys.back();
}

void FakeAws::AddAlias(std::string aliasName, std::optional<std::string> targetKeyId) {
  aliases.push_back({std::move(aliasName), std::move(targetKeyId)});
}

FakeAws::Secret& FakeAws::AddSecret(std::string name, std::optional<std::string> secretString,
                                    const std::string& region,
                                    std::optional<std::string> kmsKeyId) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (uint32_t n = static_cast<uint32_t>(++serial_) * 2654435761u, i = 0; i < 6; ++i, n /= 62) {
    suffix += kChars[n % 62];
  }
  Secret s;
  s.Region = region;
  s.Arn = fmt::format("arn:aws:secretsmanager:{}:{}:secret:{}-{}", region, account, name, suffix);
  s.Name = std::move(name);
  s.SecretString = std::move(secretString);
  s.KmsKeyId = std::move(kmsKeyId);
  if (s.KmsKeyId && s.KmsKeyId->empty()) s.KmsKeyId.reset();
  if (s.SecretString) {
    const std::string version = NewVersionId();
    s.VersionStrings[version] = s.SecretString;
    AddVersion(s, version);
  }
  secrets.push_back(std::move(s));
  return secrets.back();
}

FakeAws::Secret* FakeAws::FindSecret(const std::string& id, const std::string& region) {
  for (auto& s : secrets) {
    if (s.Region == region && (s.Name == id || s.Arn == id)) return &s;
  }
  return nullptr;
}

std::unique_ptr<aws::Sts> FakeSession::Sts() { return std::make_unique<FakeSts>(aws_, region_); }

std::unique_ptr<aws::Kms> FakeSession::Kms() { return std::make_unique<FakeKms>(aws_, region_); }

std::unique_ptr<aws::SecretsManager> FakeSession::SecretsManager(const std::string& region) {
  return std::make_unique<FakeSecretsManager>(aws_, region.empty() ? region_ : region);
}

}  // namespace aws
