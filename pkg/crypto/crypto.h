// Small wrappers over OpenSSL shared by both clients and the key tools: base64, SHA-256,
// HMAC-SHA-256, hex, random bytes, wiping, and an owner of an RSA key.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace crypto {

// Standard alphabet ("+", "/") with "=" padding, one line.
[[nodiscard]] std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; anything else (line breaks, bad length) is an error.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

[[nodiscard]] std::string Sha256(std::string_view bytes);                            // 32 raw bytes
[[nodiscard]] std::string HmacSha256(std::string_view key, std::string_view bytes);  // raw
[[nodiscard]] std::string HexLower(std::string_view bytes);

// Bytes from OpenSSL's CSPRNG; an error only when the generator fails.
[[nodiscard]] Result<std::string> RandomBytes(size_t count);

// A random (version 4) UUID in its 36-character text form, for request ids and idempotency
// tokens; an error only when the generator fails.
[[nodiscard]] Result<std::string> NewUuid();

// Overwrites the buffer (OPENSSL_cleanse) and empties it: for passwords and private keys.
void Wipe(std::string& secret);

// The text of OpenSSL's most recent error, with `what` in front; clears OpenSSL's error queue.
[[nodiscard]] errors::Error OpenSslError(std::string_view what);

// Shared owner of an OpenSSL key (EVP_PKEY). OpenSSL wipes private key material on free.
class RsaKey {
 public:
  RsaKey() = default;
  // Takes ownership of `key`.
  explicit RsaKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

  [[nodiscard]] EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace crypto
