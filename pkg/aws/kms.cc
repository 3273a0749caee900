/*
 * Each operation follows the same path: the typed input becomes a JSON object,
 * ServiceClient::CallJson sends it and handles signing and retries, and the reply's members are
 * read back into an output struct. Optional inputs that are unset are left out of the request, and
 * optional outputs stay unset when the reply lacks them or gives them another type. The class is
 * local to this translation unit, so callers reach it only through NewKmsClient and the Kms
 * interface.
 */
#include "pkg/aws/kms.h"

#include "pkg/aws/protocol.h"
#include "pkg/crypto/crypto.h"

namespace aws {
namespace {

using nlohmann::json;

// CallJson joins this to the operation name with a dot, giving X-Amz-Target values such as
// "TrentService.CreateKey".
constexpr std::string_view kKmsTarget = "TrentService";

class KmsClient final : public Kms {
 public:
  // The `true` is limitExceededIsQuota: LimitExceededException is then not classified as
  // throttling, so waiting and trying again is not attempted on that code's account.
  explicit KmsClient(ClientOptions options) : client_(kKmsService, std::move(options), true) {}

  Result<GenerateRandomOutput> GenerateRandom(const context::Context& ctx,
                                              const GenerateRandomInput& input) override {
    json body = json::object();
    JsonPut(body, "NumberOfBytes", input.NumberOfBytes);
    JsonPut(body, "CustomKeyStoreId", input.CustomKeyStoreId);
    auto reply = client_.CallJson(ctx, kKmsTarget, "GenerateRandom", body);
    if (!reply) return Fail(reply.error());
    GenerateRandomOutput out;
    // A reply without a Plaintext string still counts as success and leaves out.Plaintext unset,
    // so callers must test it before use.
    if (auto text = JsonString(*reply, "Plaintext")) {
      auto bytes = crypto::Base64Decode(*text);
      // The base64 text is the random secret in another form. Wiping it before the check of
      // `bytes` clears it on the failure path too.
      crypto::Wipe(*text);
      if (!bytes)
        return Fail(errors::Error("KMS GenerateRandom: the answer's Plaintext is not base64"));
      out.Plaintext = std::move(*bytes);
    }
    return out;
  }

  Result<ListAliasesOutput> ListAliases(const context::Context& ctx,
                                        const ListAliasesInput& input) override {
    json body = json::object();
    JsonPut(body, "KeyId", input.KeyId);
    JsonPut(body, "Limit", input.Limit);
    JsonPut(body, "Marker", input.Marker);
    auto reply = client_.CallJson(ctx, kKmsTarget, "ListAliases", body);
    if (!reply) return Fail(reply.error());
    ListAliasesOutput out;
    // A missing or non-array Aliases gives an empty list, not an error.
    if (auto it = reply->find("Aliases"); it != reply->end() && it->is_array()) {
      for (const auto& entry : *it) {
        if (!entry.is_object()) continue;
        out.Aliases.push_back({JsonString(entry, "AliasName"), JsonString(entry, "AliasArn"),
                               JsonString(entry, "TargetKeyId"), JsonTime(entry, "CreationDate"),
                               JsonTime(entry, "LastUpdatedDate")});
      }
    }
    // One call fetches one page. To go on, the caller passes NextMarker back as Marker while
    // Truncated is true.
    out.Truncated = JsonBool(*reply, "Truncated");
    out.NextMarker = JsonString(*reply, "NextMarker");
    return out;
  }

  Result<CreateKeyOutput> CreateKey(const context::Context& ctx,
                                    const CreateKeyInput& input) override {
    json body = json::object();
    JsonPut(body, "Description", input.Description);
    JsonPut(body, "Policy", input.Policy);
    JsonPut(body, "KeyUsage", input.KeyUsage);
    JsonPut(body, "KeySpec", input.KeySpec);
    JsonPut(body, "MultiRegion", input.MultiRegion);
    // Tags is a vector, not an optional, so JsonPut cannot leave it out; an empty list is skipped
    // here instead of being sent as [].
    if (!input.Tags.empty()) {
      json tags = json::array();
      for (const auto& t : input.Tags)
        tags.push_back({{"TagKey", t.TagKey}, {"TagValue", t.TagValue}});
      body["Tags"] = std::move(tags);
    }
    // CreateKey takes no idempotency token: a second attempt after one that may have been
    // carried out could make a second key.
    auto reply = client_.CallJson(ctx, kKmsTarget, "CreateKey", body, /*once=*/true);
    if (!reply) return Fail(reply.error());
    CreateKeyOutput out;
    if (auto it = reply->find("KeyMetadata"); it != reply->end() && it->is_object()) {
      const json& m = *it;
      // KeyId is a plain string, so a reply that lacks it yields "" where the other members become
      // nullopt.
      out.KeyMetadata = KeyMetadata{JsonString(m, "KeyId").value_or(""),
                                    JsonString(m, "Arn"),
                                    JsonString(m, "AWSAccountId"),
                                    JsonString(m, "Description"),
                                    JsonBool(m, "Enabled"),
                                    JsonString(m, "KeyState"),
                                    JsonString(m, "KeyUsage"),
                                    JsonString(m, "KeySpec"),
                                    JsonTime(m, "CreationDate")};
    }
    return out;
  }

  Result<CreateAliasOutput> CreateAlias(const context::Context& ctx,
                                        const CreateAliasInput& input) override {
    const json body = {{"AliasName", input.AliasName}, {"TargetKeyId", input.TargetKeyId}};
    // `once` keeps its default of false, unlike in CreateKey: an alias name is unique within an
    // account and region, so a repeated request cannot make a second alias.
    auto reply = client_.CallJson(ctx, kKmsTarget, "CreateAlias", body);
    if (!reply) return Fail(reply.error());
    return CreateAliasOutput{};
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::unique_ptr<Kms> NewKmsClient(ClientOptions options) {
  return std::make_unique<KmsClient>(std::move(options));
}

}  // namespace aws
