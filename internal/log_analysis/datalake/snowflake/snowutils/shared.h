// What the rotation tool shares between its parts: the record of a service user's connection
// secret, and the making and encoding of RSA key pairs.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/crypto/crypto.h"
#include "pkg/errors/error.h"

namespace snowutils {

// A service user's connection secret as the rotation reads and rewrites it. Key slot 1 is the
// primary, slot 2 the secondary. The private key texts are wiped when the record goes away.
struct SnowflakeSecret {
  std::string Account;
  std::string Host;
  std::string Port;
  std::string PrivateKey1;
  std::string PrivateKey2;
  std::string PrivateKey1CreateTimestamp;
  std::string PrivateKey2CreateTimestamp;
  std::string PublicKey1;
  std::string PublicKey2;
  std::string User;
  std::string Warehouse;

  ~SnowflakeSecret();
};

// The JSON key of every field, in the order in which a rewritten secret lists them.
inline constexpr std::array<std::pair<std::string_view, std::string SnowflakeSecret::*>, 11>
    kSnowflakeSecretKeys{{
        {"account", &SnowflakeSecret::Account},
        {"host", &SnowflakeSecret::Host},
        {"port", &SnowflakeSecret::Port},
        {"privateKey1", &SnowflakeSecret::PrivateKey1},
        {"privateKey2", &SnowflakeSecret::PrivateKey2},
        {"privateKey1CreateTimestamp", &SnowflakeSecret::PrivateKey1CreateTimestamp},
        {"privateKey2CreateTimestamp", &SnowflakeSecret::PrivateKey2CreateTimestamp},
        {"publicKey1", &SnowflakeSecret::PublicKey1},
        {"publicKey2", &SnowflakeSecret::PublicKey2},
        {"user", &SnowflakeSecret::User},
        {"warehouse", &SnowflakeSecret::Warehouse},
    }};

// The secret's text as the rotation writes it: one compact JSON object with exactly the eleven
// keys above, in that order, empty values as "", and '<', '>', '&' escaped as \u003c, \u003e,
// \u0026. Any other key a stored secret held is not written. The caller wipes the text.
[[nodiscard]] std::string MarshalSnowflakeSecret(const SnowflakeSecret& secret);

// Reads a secret's text into `secret` under the connection-secret reading rules
// (secret_json.h); keys other than the eleven are skipped.
[[nodiscard]] Result<void> UnmarshalSnowflakeSecret(std::string_view text, SnowflakeSecret& secret);

// A new RSA key pair: the private key and a key object holding only its public half.
struct RsaKeyPair {
  crypto::RsaKey privateKey;
  crypto::RsaKey publicKey;
};

// Makes a two-prime RSA key with e = 65537 and a modulus of exactly `bits` bits, from OpenSSL's
// CSPRNG. Fails with OpenSSL's error when the generator fails or `bits` is too small.
[[nodiscard]] Result<RsaKeyPair> GenerateRSA(int bits);

// The private key as PEM text: label "RSA PRIVATE KEY" (what the stored secrets have always
// carried) around an unencrypted PKCS#8 PrivateKeyInfo body, 64-character lines, line feeds
// only. Fails with the encoder's error. The caller should wipe the text when done with it.
[[nodiscard]] Result<std::string> ExportRsaPrivateKeyAsPemStr(const crypto::RsaKey& key);

// The stored text of `key`'s public half: base64 of its DER SubjectPublicKeyInfo, one line.
[[nodiscard]] Result<std::string> PublicKeyText(const crypto::RsaKey& key);

// The fingerprint Snowflake shows for a stored public key (base64 of the DER
// SubjectPublicKeyInfo, as in a secret's publicKey1): "SHA256:" and the base64 of the SHA-256 of
// the DER bytes. "none" for an empty text, "not base64" for one that cannot be read. What the
// verbose lines show instead of a key.
[[nodiscard]] std::string PublicKeyFingerprint(std::string_view publicKey);

}  // namespace snowutils
