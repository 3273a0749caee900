// AWS Key Management Service: random bytes, aliases, keys.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace aws {

using Timestamp = std::chrono::system_clock::time_point;

// Unlike the optional members of the inputs, both strings are written for each tag, even when
// empty.
struct Tag {
  std::string TagKey{};
  std::string TagValue{};
};

struct GenerateRandomInput {
  // Passed on without a range check, so a count the service does not accept comes back as its
  // error.
  std::optional<int64_t> NumberOfBytes{};
  std::optional<std::string> CustomKeyStoreId{};
};
struct GenerateRandomOutput {
  std::optional<std::string> Plaintext{};  // the raw bytes, decoded from base64
};

struct ListAliasesInput {
  std::optional<std::string> KeyId{};
  std::optional<int64_t> Limit{};
  // Unset for the first page, then the NextMarker of the page before.
  std::optional<std::string> Marker{};
};
// Every member is optional because each is read on its own: one that is missing or of the wrong
// type leaves the rest of the entry usable.
struct AliasListEntry {
  std::optional<std::string> AliasName{};
  std::optional<std::string> AliasArn{};
  std::optional<std::string> TargetKeyId{};
  std::optional<Timestamp> CreationDate{};
  std::optional<Timestamp> LastUpdatedDate{};
};
struct ListAliasesOutput {
  std::vector<AliasListEntry> Aliases{};
  std::optional<bool> Truncated{};
  std::optional<std::string> NextMarker{};
};

// Members left unset are not sent at all, so the service's own defaults apply to them.
struct CreateKeyInput {
  std::optional<std::string> Description{};
  std::optional<std::string> Policy{};
  std::optional<std::string> KeyUsage{};
  std::optional<std::string> KeySpec{};
  std::optional<bool> MultiRegion{};
  std::vector<Tag> Tags{};
};
struct KeyMetadata {
  // Empty when the reply's metadata has no KeyId.
  std::string KeyId{};
  std::optional<std::string> Arn{};
  std::optional<std::string> AWSAccountId{};
  std::optional<std::string> Description{};
  std::optional<bool> Enabled{};
  std::optional<std::string> KeyState{};
  std::optional<std::string> KeyUsage{};
  std::optional<std::string> KeySpec{};
  std::optional<Timestamp> CreationDate{};
};
struct CreateKeyOutput {
  // The aws:: is needed because the member has the same name as its type and would otherwise
  // change what that name means inside the struct.
  std::optional<aws::KeyMetadata> KeyMetadata{};
};

struct CreateAliasInput {
  std::string AliasName{};    // "alias/..."
  std::string TargetKeyId{};  // key id or key ARN
};
// Empty, yet it lets CreateAlias return a Result like the other operations.
struct CreateAliasOutput {};

class Kms {
 public:
  // Needed because NewKmsClient hands out the client as a std::unique_ptr<Kms>, which destroys it
  // through this base.
  virtual ~Kms() = default;
  // Each fails with the service's error (kind errors::AwsServiceError), or with an error that
  // says why no request could be made or answered.
  [[nodiscard]] virtual Result<GenerateRandomOutput> GenerateRandom(
      const context::Context& ctx, const GenerateRandomInput& input) = 0;
  [[nodiscard]] virtual Result<ListAliasesOutput> ListAliases(const context::Context& ctx,
                                                              const ListAliasesInput& input) = 0;
  // Not repeated after an attempt that may have been carried out, so after such a failure the
  // caller cannot assume that no key exists.
  [[nodiscard]] virtual Result<CreateKeyOutput> CreateKey(const context::Context& ctx,
                                                          const CreateKeyInput& input) = 0;
  [[nodiscard]] virtual Result<CreateAliasOutput> CreateAlias(const context::Context& ctx,
                                                              const CreateAliasInput& input) = 0;
};

// A forward declaration is enough to declare the by-value parameter below; code that calls
// NewKmsClient must include pkg/aws/protocol.h for the full type.
struct ClientOptions;
// The real client over the JSON 1.1 protocol ("TrentService.*").
[[nodiscard]] std::unique_ptr<Kms> NewKmsClient(ClientOptions options);

}  // namespace aws
