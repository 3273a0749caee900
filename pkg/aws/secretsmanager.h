// AWS Secrets Manager: describing, reading, creating and updating secrets.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace aws {

using Timestamp = std::chrono::system_clock::time_point;

struct SecretTag {
  std::string Key{};
  std::string Value{};
};

struct DescribeSecretInput {
  std::string SecretId{};  // name or ARN
};
struct DescribeSecretOutput {
  std::optional<std::string> ARN{};
  std::optional<std::string> Name{};
  std::optional<std::string> Description{};
  std::optional<std::string> KmsKeyId{};  // absent when the secret uses aws/secretsmanager
  std::optional<bool> RotationEnabled{};
  std::optional<Timestamp> CreatedDate{};
  std::optional<Timestamp> LastChangedDate{};
  std::optional<Timestamp> DeletedDate{};
  std::vector<SecretTag> Tags{};
  std::map<std::string, std::vector<std::string>> VersionIdsToStages{};
};

struct GetSecretValueInput {
  std::string SecretId{};
  std::optional<std::string> VersionId{};
  std::optional<std::string> VersionStage{};
};
struct GetSecretValueOutput {
  std::optional<std::string> ARN{};
  std::optional<std::string> Name{};
  std::optional<std::string> VersionId{};
  std::optional<std::string> SecretString{};
  std::optional<std::string> SecretBinary{};  // the raw bytes, decoded from base64
  std::vector<std::string> VersionStages{};
  std::optional<Timestamp> CreatedDate{};
};

// Without a ClientRequestToken the client sends a fresh UUID v4, the same on every retry.
struct CreateSecretInput {
  std::string Name{};
  std::optional<std::string> ClientRequestToken{};
  std::optional<std::string> Description{};
  std::optional<std::string> KmsKeyId{};
  std::optional<std::string> SecretString{};
  std::optional<std::string> SecretBinary{};  // raw bytes
  std::vector<SecretTag> Tags{};
};
struct CreateSecretOutput {
  std::optional<std::string> ARN{};
  std::optional<std::string> Name{};
  std::optional<std::string> VersionId{};
};

struct UpdateSecretInput {
  std::string SecretId{};
  std::optional<std::string> ClientRequestToken{};
  std::optional<std::string> Description{};
  std::optional<std::string> KmsKeyId{};
  std::optional<std::string> SecretString{};
  std::optional<std::string> SecretBinary{};  // raw bytes
};
struct UpdateSecretOutput {
  std::optional<std::string> ARN{};
  std::optional<std::string> Name{};
  std::optional<std::string> VersionId{};  // only when a new version was made
};

class SecretsManager {
 public:
  virtual ~SecretsManager() = default;
  // Each fails with the service's error (kind errors::AwsServiceError; an absent secret is
  // "ResourceNotFoundException"), or with an error that says why no request could be made or
  // answered. Secret values never appear in an error.
  [[nodiscard]] virtual Result<DescribeSecretOutput> DescribeSecret(
      const context::Context& ctx, const DescribeSecretInput& input) = 0;
  [[nodiscard]] virtual Result<GetSecretValueOutput> GetSecretValue(
      const context::Context& ctx, const GetSecretValueInput& input) = 0;
  [[nodiscard]] virtual Result<CreateSecretOutput> CreateSecret(const context::Context& ctx,
                                                                const CreateSecretInput& input) = 0;
  [[nodiscard]] virtual Result<UpdateSecretOutput> UpdateSecret(const context::Context& ctx,
                                                                const UpdateSecretInput& input) = 0;
};

struct ClientOptions;
// The real client over the JSON 1.1 protocol ("secretsmanager.*").
[[nodiscard]] std::unique_ptr<SecretsManager> NewSecretsManagerClient(ClientOptions options);

}  // namespace aws
