// The connection secret: the JSON object in Secrets Manager that holds a Snowflake login, and
// the decision whether it logs in with a key pair or a password.
#pragma once

#include <string>
#include <string_view>

#include "pkg/aws/session.h"
#include "pkg/context/context.h"
#include "pkg/crypto/crypto.h"
#include "pkg/errors/error.h"
#include "pkg/sfclient/config.h"

namespace snowflake {

// A decoded connection secret: the client's connection settings, then the seven texts of the
// key slots. "port" always lands in `Port`; the settings' integer port is set from that text.
// Password and private key texts are wiped when the record goes away.
struct snowflakeConfig {
  sfclient::Config Config;
  std::string Port;
  std::string PrivateKey1;
  std::string PrivateKey1CreateTimestamp;
  std::string PrivateKey2;
  std::string PrivateKey2CreateTimestamp;
  std::string PublicKey1;
  std::string PublicKey2;
  std::string VersionId;  // the secret's version read; "" when the service named none

  snowflakeConfig() = default;
  snowflakeConfig(snowflakeConfig&&) = default;
  snowflakeConfig& operator=(snowflakeConfig&&) = default;
  ~snowflakeConfig();
};

// How a secret logs in: a key pair with the parsed key, or the password (no key).
struct authMethod {
  sfclient::Authenticator Authenticator = sfclient::Authenticator::kSnowflake;
  crypto::RsaKey PrivateKey;
};

// Decodes a secret's text under the reading rules (snowutils/secret_json.h). Besides the
// eleven keys the rotation writes and "password", a secret may set the client's text settings
// "database", "schema", "role", "region", "protocol" and "application", and "loginTimeout" and
// "requestTimeout" as whole numbers of seconds (0: the client's default). The authenticator,
// the private key and the session parameters never come from the text.
[[nodiscard]] Result<void> decodeSnowflakeConfig(std::string_view text, snowflakeConfig& config);

// Reads the connection secret `secretArn` (its current version, through a Secrets Manager
// client in the ARN's region) and decides how it logs in with the slot that `primary` picks
// (slot 1 when true, else slot 2). An empty port reads as "443"; a leading "https://" and one
// trailing "/" are cut from the host. On failure: "cannot parse <arn>: ...", "cannot read
// snowflake secrets from <arn>[: cause]", the reader's error, or the decision's error.
[[nodiscard]] Result<snowflakeConfig> GetSnowflakeCreds(const context::Context& ctx,
                                                        aws::Session& session,
                                                        const std::string& secretArn, bool primary);

// The decision for the slot that `primary` picks, with the secret's password.
[[nodiscard]] Result<authMethod> determineAuthMethod(const snowflakeConfig& config, bool primary);

// A key text that is present always decides: the first PEM block, read as an unencrypted PKCS#8
// RSA key, gives key-pair login; a key that does not parse never falls back to the password.
// Without a key, a password gives password login; with neither the decision fails.
[[nodiscard]] Result<authMethod> determineAuth(std::string_view privateKey,
                                               std::string_view password);

}  // namespace snowflake
