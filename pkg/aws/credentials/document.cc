// The JSON document of temporary credentials shared by several sources.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/aws/credentials/providers.h"

namespace credentials {

// `source` serves twice: it prefixes the error messages and becomes the source of the credentials.
// `tokenMember` differs by origin: "Token" for the container and instance metadata, "SessionToken"
// for a credential process.
Result<Credentials> ParseCredentialsDocument(std::string_view body, std::string_view tokenMember,
                                             std::string source) {
  // Parsed without exceptions: a parser's message could quote the secret.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(errors::Error(fmt::format("{}: the credentials are not a JSON object", source)));
  }
  auto text = [&](std::string_view key) -> std::string {
    // A member that is absent, null or not a string reads as empty, so the checks below need only
    // one test. An empty session token is accepted.
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Credentials c;
  c.accessKeyId = text("AccessKeyId");
  c.secretAccessKey = text("SecretAccessKey");
  c.sessionToken = text(tokenMember);
  c.source = std::move(source);
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) {
    return Fail(errors::Error(
        fmt::format("{}: the credentials lack AccessKeyId or SecretAccessKey", c.source)));
  }
  if (const std::string expiration = text("Expiration"); !expiration.empty()) {
    c.expiration = ParseIsoTime(expiration);
    // An unreadable time must fail: an empty expiration would mean that the credentials never
    // expire.
    if (!c.expiration) {
      return Fail(errors::Error(
          fmt::format("{}: cannot read the expiration time \"{}\"", c.source, expiration)));
    }
  }
  return c;
}

}  // namespace credentials
