#include "pkg/aws/fake_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "pkg/crypto/crypto.h"

namespace aws {
namespace {

std::string FakeUuid(int serial) {
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", static_cast<uint32_t>(serial) * 2654435761u,
                     serial);
}

class FakeSts final : public Sts {
 public:
  FakeSts(std::shared_ptr<FakeAws> aws, std::string region)
      : aws_(std::move(aws)), region_(std::move(region)) {}

  Result<GetCallerIdentityOutput> GetCallerIdentity(const context::Context&,
                                                    const GetCallerIdentityInput& input) override {
    if (auto e = aws_->Record("GetCallerIdentity", region_, input)) return Fail(*e);
    return GetCallerIdentityOutput{aws_->account, aws_->callerArn, aws_->userId};
  }

 private:
  std::shared_ptr<FakeAws> aws_;
  std::string region_;
};

class FakeKms final : public Kms {
 public:
  FakeKms(std::shared_ptr<FakeAws> aws, std::string region)
      : aws_(std::move(aws)), region_(std::move(region)) {}

  Result<GenerateRandomOutput> GenerateRandom(const context::Context&,
                                              const GenerateRandomInput& input) override {
    if (auto e = aws_->Record("GenerateRandom", region_, input)) return Fail(*e);
    const int64_t n = input.NumberOfBytes.value_or(0);
    if (n < 1 || n > 1024) {
      return Fail(aws_->NewServiceError("ValidationException",
                                        "1 validation error detected: Value at 'numberOfBytes' "
                                        "failed to satisfy constraint"));
    }
    std::string bytes;
    if (aws_->randomBytes && !aws_->randomBytes->empty()) {
      while (bytes.size() < static_cast<size_t>(n)) bytes += *aws_->randomBytes;
      bytes.resize(static_cast<size_t>(n));
    } else {
      auto random = crypto::RandomBytes(static_cast<size_t>(n));
      if (!random) return Fail(random.error());
      bytes = std::move(*random);
    }
    return GenerateRandomOutput{std::move(bytes)};
  }

  Result<ListAliasesOutput> ListAliases(const context::Context&,
                                        const ListAliasesInput& input) override {
    if (auto e = aws_->Record("ListAliases", region_, input)) return Fail(*e);
    size_t start = 0;
    if (input.Marker) {
      auto [end, ec] =
          std::from_chars(input.Marker->data(), input.Marker->data() + input.Marker->size(), start);
      if (ec != std::errc() || end != input.Marker->data() + input.Marker->size() ||
          start > aws_->aliases.size()) {
        return Fail(
            aws_->NewServiceError("InvalidMarkerException",
                                  "The request was rejected because the marker that specifies "
                                  "where pagination should next begin is not valid."));
      }
    }
    int64_t limit = aws_->aliasPageSize;
    if (input.Limit) limit = std::min(limit, *input.Limit);
    ListAliasesOutput out;
    size_t i = start;
    for (; i < aws_->aliases.size() && static_cast<int64_t>(out.Aliases.size()) < limit; ++i) {
      const auto& a = aws_->aliases[i];
      out.Aliases.push_back(
          {a.AliasName, fmt::format("arn:aws:kms:{}:{}:{}", region_, aws_->account, a.AliasName),
           a.TargetKeyId, std::nullopt, std::nullopt});
    }
    out.Truncated = i < aws_->aliases.size();
    if (*out.Truncated) out.NextMarker = std::to_string(i);
    return out;
  }

  Result<CreateKeyOutput> CreateKey(const context::Context&, const CreateKeyInput& input) override {
    if (auto e = aws_->Record("CreateKey", region_, input)) return Fail(*e);
    const auto& key = aws_->AddKey(input.Description.value_or(""), region_);
    return CreateKeyOutput{KeyMetadata{key.KeyId, key.Arn, aws_->account, key.Description, true,
                                       "Enabled", input.KeyUsage.value_or("ENCRYPT_DECRYPT"),
                                       input.KeySpec.value_or("SYMMETRIC_DEFAULT"), std::nullopt}};
  }

  Result<CreateAliasOutput> CreateAlias(const context::Context&,
                                        const CreateAliasInput& input) override {
    if (auto e = aws_->Record("CreateAlias", region_, input)) return Fail(*e);
    if (!input.AliasName.starts_with("alias/") || input.AliasName.starts_with("alias/aws/")) {
      return Fail(aws_->NewServiceError("InvalidAliasNameException",
                                        "Alias must start with the prefix \"alias/\"."));
    }
    const auto& aliases = aws_->aliases;
    if (std::any_of(aliases.begin(), aliases.end(),
                    [&](const FakeAws::Alias& a) { return a.AliasName == input.AliasName; })) {
      return Fail(aws_->NewServiceError(
          "AlreadyExistsException",
          fmt::format("An alias with the name arn:aws:kms:{}:{}:{} already exists", region_,
                      aws_->account, input.AliasName)));
    }
    const auto& keys = aws_->keys;
    const auto key = std::find_if(keys.begin(), keys.end(), [&](const FakeAws::Key& k) {
      return k.KeyId == input.TargetKeyId || k.Arn == input.TargetKeyId;
    });
    if (key == keys.end()) {
      return Fail(aws_->NewServiceError("NotFoundException",
                                        fmt::format("Key '{}' does not exist", input.TargetKeyId)));
    }
    aws_->AddAlias(input.AliasName, key->KeyId);
    return CreateAliasOutput{};
  }

 private:
  std::shared_ptr<FakeAws> aws_;
  std::string region_;
};

class FakeSecretsManager final : public SecretsManager {
 public:
  FakeSecretsManager(std::shared_ptr<FakeAws> aws, std::string region)
      : aws_(std::move(aws)), region_(std::move(region)) {}

  Result<DescribeSecretOutput> DescribeSecret(const context::Context& ctx,
                                              const DescribeSecretInput& input) override {
    if (auto e = aws_->Record("DescribeSecret", region_, input, &ctx)) return Fail(*e);
    FakeAws::Secret* s = aws_->FindSecret(input.SecretId, region_);
    if (s == nullptr) return Fail(NotFound());
    DescribeSecretOutput out;
    out.ARN = s->Arn;
    out.Name = s->Name;
    out.Description = s->Description;
    out.KmsKeyId = s->KmsKeyId;
    if (!s->Current.empty()) out.VersionIdsToStages[s->Current] = {"AWSCURRENT"};
    if (!s->Previous.empty()) out.VersionIdsToStages[s->Previous] = {"AWSPREVIOUS"};
    if (aws_->editDescribeSecret) aws_->editDescribeSecret(out);
    return out;
  }

  Result<GetSecretValueOutput> GetSecretValue(const context::Context& ctx,
                                              const GetSecretValueInput& input) override {
    if (auto e = aws_->Record("GetSecretValue", region_, input, &ctx)) return Fail(*e);
    FakeAws::Secret* s = aws_->FindSecret(input.SecretId, region_);
    if (s == nullptr) return Fail(NotFound());
    GetSecretValueOutput out;
    out.ARN = s->Arn;
    out.Name = s->Name;
    if (!s->Current.empty()) out.VersionId = s->Current;
    out.SecretString = s->SecretString;
    out.SecretBinary = s->SecretBinary;
    out.VersionStages = {"AWSCURRENT"};
    if (aws_->editGetSecretValue) aws_->editGetSecretValue(out);
    return out;
  }

  Result<CreateSecretOutput> CreateSecret(const context::Context& ctx,
                                          const CreateSecretInput& input) override {
    if (auto e = aws_->Record("CreateSecret", region_, input, &ctx)) return Fail(*e);
    if (auto e = CheckValue(input.SecretString, input.SecretBinary)) return Fail(*e);
    if (aws_->FindSecret(input.Name, region_) != nullptr) {
      return Fail(aws_->NewServiceError(
          "ResourceExistsException",
          fmt::format("The operation failed because the secret {} already exists.", input.Name)));
    }
    FakeAws::Secret& s = aws_->AddSecret(input.Name, input.SecretString, region_, input.KmsKeyId);
    s.Description = input.Description;
    s.SecretBinary = input.SecretBinary;
    if (s.SecretBinary) aws_->AddVersion(s, aws_->NewVersionId());
    return CreateSecretOutput{
        s.Arn, s.Name, s.VersionIds.empty() ? std::nullopt : std::optional(s.VersionIds.back())};
  }

  Result<UpdateSecretOutput> UpdateSecret(const context::Context& ctx,
                                          const UpdateSecretInput& input) override {
    if (auto e = aws_->Record("UpdateSecret", region_, input, &ctx)) return Fail(*e);
    if (auto e = CheckValue(input.SecretString, input.SecretBinary)) return Fail(*e);
    FakeAws::Secret* s = aws_->FindSecret(input.SecretId, region_);
    if (s == nullptr) return Fail(NotFound());
    UpdateSecretOutput out{s->Arn, s->Name, std::nullopt};
    if (input.SecretString || input.SecretBinary) {
      // As Secrets Manager: a token names the version; a version that exists is this same
      // write again when its text is the same, and may not be changed otherwise. A refused
      // write changes nothing, its description and key included.
      const std::string version = input.ClientRequestToken.value_or(aws_->NewVersionId());
      if (const auto made = s->VersionStrings.find(version); made != s->VersionStrings.end()) {
        if (made->second != input.SecretString) {
          return Fail(aws_->NewServiceError("ResourceExistsException",
                                            "You can't modify an existing version, you can only "
                                            "create a new version."));
        }
        out.VersionId = version;
      } else {
        s->SecretBinary = input.SecretBinary;
        s->VersionStrings[version] = input.SecretString;
        aws_->AddVersion(*s, version);
        out.VersionId = version;
      }
    }
    if (input.Description) s->Description = input.Description;
    if (input.KmsKeyId) s->KmsKeyId = input.KmsKeyId->empty() ? std::nullopt : input.KmsKeyId;
    if (auto lost = aws_->TakeLostAnswer()) return Fail(*lost);
    return out;
  }

 private:
  errors::Error NotFound() {
    return aws_->NewServiceError("ResourceNotFoundException",
                                 "Secrets Manager can't find the specified secret.");
  }

  std::optional<errors::Error> CheckValue(const std::optional<std::string>& text,
                                          const std::optional<std::string>& binary) {
    if (text && binary) {
      return aws_->NewServiceError("InvalidParameterException",
                                   "You can't specify both a binary secret value and a string "
                                   "secret value in the same secret.");
    }
    return std::nullopt;
  }

  std::shared_ptr<FakeAws> aws_;
  std::string region_;
};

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
  (afterApplying ? lostAnswer_ : thisCall_) = std::move(error);
}

std::optional<errors::Error> FakeAws::TakeLostAnswer() {
  std::optional<errors::Error> out;
  out.swap(lostAnswer_);
  return out;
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

std::optional<errors::Error> FakeAws::Record(std::string operation, std::string region,
                                             Input input, const context::Context* ctx) {
  thisCall_.reset();
  lostAnswer_.reset();
  if (onCall) onCall(operation);
  const int n = ++counts_[operation];
  calls.push_back({operation, std::move(region), std::move(input),
                   ctx != nullptr ? ctx->Deadline() : std::nullopt});
  // As the real client: a call on a cancelled context is not sent.
  if (!thisCall_ && ctx != nullptr && ctx->Cancelled()) {
    thisCall_ = errors::Error(ctx->CancelReason(),
                              errors::TransportError{errors::TransportError::Reason::kCancelled});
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
