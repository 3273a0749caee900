// Key-pair login: the public-key fingerprint Snowflake stores and the RS256 JWT it checks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/crypto/crypto.h"
#include "pkg/errors/error.h"

namespace sfclient {

// "SHA256:" and the standard base64 (padded) of the SHA-256 of the key's DER
// SubjectPublicKeyInfo: what DESCRIBE USER shows as RSA_PUBLIC_KEY_FP. Fails for a missing key.
[[nodiscard]] Result<std::string> PublicKeyFingerprint(const crypto::RsaKey& key);

// The account part of the JWT claims: LoginAccountName upper-cased ("xy12345.us-east-1" -> "XY12345").
[[nodiscard]] std::string JwtAccountName(std::string_view account);

struct JwtClaims {
  std::string iss;  // ACCOUNT.USER.SHA256:fingerprint
  std::string sub;  // ACCOUNT.USER
  int64_t iat = 0;  // seconds since the epoch
  int64_t exp = 0;  // iat + lifetime
};

[[nodiscard]] Result<JwtClaims> MakeJwtClaims(std::string_view account, std::string_view user,
                                              const crypto::RsaKey& key,
                                              std::chrono::system_clock::time_point now,
                                              std::chrono::seconds lifetime);

// The compact JWT: base64url(header).base64url(claims).base64url(RS256 signature), unpadded.
// Fails when the key is not an RSA private key.
[[nodiscard]] Result<std::string> SignJwt(const JwtClaims& claims, const crypto::RsaKey& key);

}  // namespace sfclient
