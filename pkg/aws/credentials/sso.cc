// IAM Identity Center (SSO) profiles, through the token that "aws sso login" cached.
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "pkg/aws/credentials/providers.h"
#include "pkg/aws/credentials/shared_config.h"
#include "pkg/crypto/crypto.h"
#include "pkg/log/log.h"

namespace credentials {
namespace {

// The AWS CLI renews a token with less than this left.
constexpr std::chrono::minutes kRefreshWindow{15};

// Returns the string at `key`, or an empty string when the key is absent or holds another type, so
// that callers need only test for empty and no JSON exception arises.
std::string Member(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Floors to whole seconds first, because %S would otherwise print the clock's fraction:
// 10:00:05.750 becomes "10:00:05Z".
std::string IsoTime(TimePoint t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

// Replaces `path` with `text` readable by its owner only, through a rename so that a reader
// never sees half a file.
Result<void> WritePrivateFile(const std::string& path, std::string_view text) {
  // The temporary file sits beside the target, since a rename replaces a file atomically only
  // within one file system.
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return Fail(errors::Error(fmt::format("cannot write {}: {}", temp, std::strerror(errno))));
  // The mode given to open applies only to a file it creates; a leftover temporary file would keep
  // its old permissions without this.
  bool ok = ::fchmod(fd, 0600) == 0;
  // A write may take only part of the text, so the loop continues from `done`. An interrupted call
  // is retried, and a result of 0 counts as failure, which keeps the loop from spinning.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close comes first in the expression so that the descriptor is released even when a write has
  // failed; its own failure also counts.
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    // The message is copied before unlink, which may change errno.
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return Fail(errors::Error(fmt::format("cannot write {}: {}", path, why)));
  }
  return {};
}

}  // namespace

// The name is the SHA-1 of the key in lower-case hex, 40 digits for 20 bytes, then ".json". It has
// to equal the name the AWS CLI chose, or the cached token is not found.
std::string SsoCacheFileName(std::string_view cacheKey) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(cacheKey.data()), cacheKey.size(), md);
  return crypto::HexLower(std::string_view(reinterpret_cast<const char*>(md), sizeof md)) + ".json";
}

// Reads the cached token, renews it if it belongs to a session and is near its end, then trades it
// for role credentials. Failures the user can mend by logging in again carry the login command.
Result<Credentials> SsoProvider::Retrieve(const context::Context& ctx) {
  const std::string where = fmt::format(
      "cannot get IAM Identity Center credentials for profile \"{}\"", settings_.profile);
  const std::string login = fmt::format("run \"aws sso login --profile {}\"", settings_.profile);
  const std::string path = settings_.cacheDir + "/" + SsoCacheFileName(settings_.cacheKey);
  auto text = ReadFileIfExists(path);
  if (!text) return Fail(errors::Wrap(text.error(), where));
  if (!*text) return Fail(errors::Error(fmt::format("{}: no cached token; {}", where, login)));
  // With exceptions turned off, malformed text yields a discarded value, which the check below
  // turns into an error.
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  crypto::Wipe(**text);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("accessToken") ||
      !doc["accessToken"].is_string() || !doc.contains("expiresAt") ||
      !doc["expiresAt"].is_string()) {
    return Fail(errors::Error(
        fmt::format("{}: the cached token in {} cannot be read; {}", where, path, login)));
  }
  auto expiresAt = ParseIsoTime(doc["expiresAt"].get<std::string>());
  // An unreadable expiry counts as due for renewal. With 10 minutes left a session token is
  // renewed, with 20 it is not; if renewal fails, the old expiry stands and the next check decides
  // whether the token still serves.
  if (settings_.session && (!expiresAt || *expiresAt - clock_.Now() < kRefreshWindow)) {
    if (auto renewed = Renew(ctx, doc, path)) expiresAt = *renewed;
  }
  if (!expiresAt || *expiresAt <= clock_.Now()) {
    return Fail(errors::Error(fmt::format("{}: the cached token has expired; {}", where, login)));
  }
  // The token is taken from `doc` only now, because a successful Renew has replaced it there.
  SsoRoleParams params{settings_.ssoRegion, settings_.accountId, settings_.roleName,
                       doc["accessToken"].get<std::string>()};
  auto creds = issuer_.GetRoleCredentials(ctx, params);
  crypto::Wipe(params.accessToken);
  if (!creds) return Fail(errors::Wrap(creds.error(), where));
  creds->source = fmt::format("IAM Identity Center profile \"{}\"", settings_.profile);
  return creds;
}

// Trades the refresh token for a new access token, updates `doc` in place and writes it back to
// `path`. Returns the new expiry, or nullopt with `doc` unchanged.
std::optional<TimePoint> SsoProvider::Renew(const context::Context& ctx, nlohmann::json& doc,
                                            const std::string& path) {
  SsoRefreshParams params{settings_.ssoRegion, Member(doc, "clientId"), Member(doc, "clientSecret"),
                          Member(doc, "refreshToken")};
  const auto registrationExpiresAt = ParseIsoTime(Member(doc, "registrationExpiresAt"));
  // The registration's expiry is tested for presence before it is dereferenced; a missing or
  // unreadable one means no renewal.
  const bool renewable = !params.clientId.empty() && !params.clientSecret.empty() &&
                         !params.refreshToken.empty() && registrationExpiresAt &&
                         *registrationExpiresAt > clock_.Now();
  auto wipe = [&] {
    crypto::Wipe(params.clientSecret);
    crypto::Wipe(params.refreshToken);
  };
  if (!renewable) {
    wipe();
    return std::nullopt;
  }
  auto token = issuer_.CreateToken(ctx, params);
  wipe();
  // As the AWS CLI does, a failed renewal is not an error while the old token lasts.
  if (!token) {
    logging::Debug("cannot renew the IAM Identity Center token",
                   {{"profile", settings_.profile}, {"error", token.error()}});
    return std::nullopt;
  }
  // The reply gives a lifetime, not a time: 8 hours received at 10:00 gives 18:00.
  const TimePoint expiresAt = clock_.Now() + token->expiresIn;
  doc["accessToken"] = token->accessToken;
  doc["expiresAt"] = IsoTime(expiresAt);
  // A reply without a refresh token leaves the earlier one in the document, so it is written back
  // and can be tried next time.
  if (!token->refreshToken.empty()) doc["refreshToken"] = token->refreshToken;
  if (!settings_.startUrl.empty()) doc["startUrl"] = settings_.startUrl;
  doc["region"] = settings_.ssoRegion;
  crypto::Wipe(token->accessToken);
  crypto::Wipe(token->refreshToken);
  std::string text = doc.dump(2);
  // A failed write is only logged, since the new token in `doc` still serves this call; the file
  // keeps its former content.
  if (auto written = WritePrivateFile(path, text); !written) {
    logging::Debug("cannot write the renewed IAM Identity Center token back",
                   {{"profile", settings_.profile}, {"error", written.error()}});
  }
  crypto::Wipe(text);
  return expiresAt;
}

}  // namespace credentials
