// IAM Identity Center (SSO) profiles, through the token that "aws sso login" cached.
#include <fmt/format.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "pkg/aws/credentials/providers.h"
#include "pkg/aws/credentials/shared_config.h"
#include "pkg/crypto/crypto.h"

namespace credentials {

std::string SsoCacheFileName(std::string_view cacheKey) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(cacheKey.data()), cacheKey.size(), md);
  return crypto::HexLower(std::string_view(reinterpret_cast<const char*>(md), sizeof md)) + ".json";
}

Result<Credentials> SsoProvider::Retrieve(const context::Context& ctx) {
  const std::string where = fmt::format("cannot get IAM Identity Center credentials for profile \"{}\"",
                                        settings_.profile);
  const std::string login = fmt::format("run \"aws sso login --profile {}\"", settings_.profile);
  const std::string path = settings_.cacheDir + "/" + SsoCacheFileName(settings_.cacheKey);
  auto text = ReadFileIfExists(path);
  if (!text) return Fail(errors::Wrap(text.error(), where));
  if (!*text) return Fail(errors::Error(fmt::format("{}: no cached token; {}", where, login)));
  const auto doc = nlohmann::json::parse(**text, nullptr, false);
  crypto::Wipe(**text);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("accessToken") ||
      !doc["accessToken"].is_string() || !doc.contains("expiresAt") || !doc["expiresAt"].is_string()) {
    return Fail(errors::Error(fmt::format("{}: the cached token in {} cannot be read; {}", where, path, login)));
  }
  const auto expiresAt = ParseIsoTime(doc["expiresAt"].get<std::string>());
  if (!expiresAt || *expiresAt <= clock_.Now()) {
    return Fail(errors::Error(fmt::format("{}: the cached token has expired; {}", where, login)));
  }
  SsoRoleParams params{settings_.ssoRegion, settings_.accountId, settings_.roleName,
                       doc["accessToken"].get<std::string>()};
  auto creds = issuer_.GetRoleCredentials(ctx, params);
  crypto::Wipe(params.accessToken);
  if (!creds) return Fail(errors::Wrap(creds.error(), where));
  creds->source = fmt::format("IAM Identity Center profile \"{}\"", settings_.profile);
  return creds;
}

}  // namespace credentials
