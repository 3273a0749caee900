/*
 * Turns typed Secrets Manager requests into JSON calls and the JSON replies back into typed
 * outputs. The four operations go through one ServiceClient and hand its errors back as they are.
 * CreateSecret and UpdateSecret share WriteBody for their common members, and wipe the secret
 * value from the request body as soon as the call returns. Replies are read leniently: tags,
 * stages and versions of an unexpected JSON type are skipped rather than failing the call.
 */
#include "pkg/aws/secretsmanager.h"

#include <fmt/format.h>

#include "pkg/aws/protocol.h"
#include "pkg/crypto/crypto.h"

namespace aws {
namespace {

using nlohmann::json;

constexpr std::string_view kSecretsManagerTarget = "secretsmanager";

// The value members shared by CreateSecret and UpdateSecret; the token is made once per
// call so that every retry of it carries the same one.
template <typename Input>
Result<json> WriteBody(const char* idMember, const std::string& id, const Input& input) {
  // The member name differs by operation: CreateSecret passes "Name" and UpdateSecret "SecretId".
  json body = {{idMember, id}};
  std::optional<std::string> token = input.ClientRequestToken;
  // Only an unset token is replaced; an empty string from the caller is sent as it is. Making a
  // UUID can fail, and that is the one error this function returns.
  if (!token) {
    auto uuid = crypto::NewUuid();
    if (!uuid) return Fail(uuid.error());
    token = *uuid;
  }
  body["ClientRequestToken"] = *token;
  JsonPut(body, "Description", input.Description);
  JsonPut(body, "KmsKeyId", input.KmsKeyId);
  JsonPut(body, "SecretString", input.SecretString);
  // JSON strings can't carry arbitrary bytes, so the binary value travels as base64.
  // GetSecretValue undoes this on the way back.
  if (input.SecretBinary) body["SecretBinary"] = crypto::Base64Encode(*input.SecretBinary);
  return body;
}

class SecretsManagerClient final : public SecretsManager {
 public:
  explicit SecretsManagerClient(ClientOptions options)
      : client_(kSecretsManagerService, std::move(options), true) {}

  Result<DescribeSecretOutput> DescribeSecret(const context::Context& ctx,
                                              const DescribeSecretInput& input) override {
    auto reply = client_.CallJson(ctx, kSecretsManagerTarget, "DescribeSecret",
                                  {{"SecretId", input.SecretId}});
    if (!reply) return Fail(reply.error());
    const json& r = *reply;
    DescribeSecretOutput out{JsonString(r, "ARN"),
                             JsonString(r, "Name"),
                             JsonString(r, "Description"),
                             JsonString(r, "KmsKeyId"),
                             JsonBool(r, "RotationEnabled"),
                             JsonTime(r, "CreatedDate"),
                             JsonTime(r, "LastChangedDate"),
                             JsonTime(r, "DeletedDate"),
                             {},
                             {}};
    if (auto it = r.find("Tags"); it != r.end() && it->is_array()) {
      for (const auto& t : *it) {
        // An entry that isn't an object is dropped, but one that lacks Key or Value is kept with
        // an empty string in its place.
        if (t.is_object()) {
          out.Tags.push_back(
              {JsonString(t, "Key").value_or(""), JsonString(t, "Value").value_or("")});
        }
      }
    }
    if (auto it = r.find("VersionIdsToStages"); it != r.end() && it->is_object()) {
      for (const auto& [version, stages] : it->items()) {
        // The entry is created before the type check, so a version whose stages aren't an array
        // still shows up, with an empty list.
        auto& list = out.VersionIdsToStages[version];
        if (!stages.is_array()) continue;
        for (const auto& s : stages) {
          if (s.is_string()) list.push_back(s.get<std::string>());
        }
      }
    }
    return out;
  }

  Result<GetSecretValueOutput> GetSecretValue(const context::Context& ctx,
                                              const GetSecretValueInput& input) override {
    json body = {{"SecretId", input.SecretId}};
    JsonPut(body, "VersionId", input.VersionId);
    JsonPut(body, "VersionStage", input.VersionStage);
    auto reply = client_.CallJson(ctx, kSecretsManagerTarget, "GetSecretValue", body);
    if (!reply) return Fail(reply.error());
    // Not const, unlike in DescribeSecret, because the secret string is wiped inside the reply
    // further down.
    json& r = *reply;
    GetSecretValueOutput out{
        JsonString(r, "ARN"),          JsonString(r, "Name"), JsonString(r, "VersionId"),
        JsonString(r, "SecretString"), std::nullopt,          {},
        JsonTime(r, "CreatedDate")};
    if (auto binary = JsonString(r, "SecretBinary")) {
      auto bytes = crypto::Base64Decode(*binary);
      // Wiped before the decode result is checked, so this base64 text is cleared whether or not
      // it decodes.
      crypto::Wipe(*binary);
      if (!bytes) {
        return Fail(errors::Error(
            "Secrets Manager GetSecretValue: the answer's SecretBinary is not base64"));
      }
      out.SecretBinary = std::move(*bytes);
    }
    if (auto it = r.find("VersionStages"); it != r.end() && it->is_array()) {
      for (const auto& s : *it) {
        if (s.is_string()) out.VersionStages.push_back(s.get<std::string>());
      }
    }
    // This has to come after out is filled, since JsonString reads SecretString from the same
    // reply. get_ref gives the string inside the JSON value; get would return a copy, and wiping
    // that would leave the original in memory.
    if (auto it = r.find("SecretString"); it != r.end() && it->is_string()) {
      crypto::Wipe(it->get_ref<std::string&>());
    }
    return out;
  }

  Result<CreateSecretOutput> CreateSecret(const context::Context& ctx,
                                          const CreateSecretInput& input) override {
    auto body = WriteBody("Name", input.Name, input);
    // WriteBody doesn't know which operation it serves, so the name is added here.
    if (!body) return Fail(errors::Wrap(body.error(), "Secrets Manager CreateSecret"));
    // Without tags the member is left out of the request altogether.
    if (!input.Tags.empty()) {
      json tags = json::array();
      for (const auto& t : input.Tags) tags.push_back({{"Key", t.Key}, {"Value", t.Value}});
      (*body)["Tags"] = std::move(tags);
    }
    auto reply = client_.CallJson(ctx, kSecretsManagerTarget, "CreateSecret", *body);
    // Done before the reply is checked, so a failed call clears the value too. The body must not
    // be sent again after this.
    WipeValue(*body);
    if (!reply) return Fail(reply.error());
    return CreateSecretOutput{JsonString(*reply, "ARN"), JsonString(*reply, "Name"),
                              JsonString(*reply, "VersionId")};
  }

  Result<UpdateSecretOutput> UpdateSecret(const context::Context& ctx,
                                          const UpdateSecretInput& input) override {
    auto body = WriteBody("SecretId", input.SecretId, input);
    if (!body) return Fail(errors::Wrap(body.error(), "Secrets Manager UpdateSecret"));
    auto reply = client_.CallJson(ctx, kSecretsManagerTarget, "UpdateSecret", *body);
    WipeValue(*body);
    if (!reply) return Fail(reply.error());
    return UpdateSecretOutput{JsonString(*reply, "ARN"), JsonString(*reply, "Name"),
                              JsonString(*reply, "VersionId")};
  }

 private:
  // Overwrites the secret members in place through get_ref. A member that is absent or not a
  // string is passed over, so an update of the description alone is fine.
  static void WipeValue(json& body) {
    for (const char* key : {"SecretString", "SecretBinary"}) {
      if (auto it = body.find(key); it != body.end() && it->is_string()) {
        crypto::Wipe(it->get_ref<std::string&>());
      }
    }
  }

  ServiceClient client_;
};

}  // namespace

// The client class is local to this file, so this is the way to get one; callers hold it through
// the interface.
std::unique_ptr<SecretsManager> NewSecretsManagerClient(ClientOptions options) {
  return std::make_unique<SecretsManagerClient>(std::move(options));
}

}  // namespace aws
