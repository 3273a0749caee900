/*
 * Builds the signed token of a key-pair login in two steps: MakeJwtClaims gathers the claims, with
 * the fingerprint of the key inside the issuer, and SignJwt serialises and signs them. Both steps
 * must be given the same key pair, or the issuer would name a key that did not make the signature.
 * Time comes in as an argument, so the same inputs give the same token.
 */
#include "pkg/sfclient/jwt.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>

#include "pkg/sfclient/host.h"

namespace sfclient {
namespace {

std::string Base64Url(std::string_view bytes) {
  std::string s = crypto::Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  // The URL-safe alphabet differs from standard base64 in these two characters alone.
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsRsa(const crypto::RsaKey& key) {
  // The null test comes first, so a missing key is reported as "not RSA" and never reaches
  // OpenSSL.
  return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
}

}  // namespace

Result<std::string> PublicKeyFingerprint(const crypto::RsaKey& key) {
  if (!key) return Fail(errors::Error("no public key to fingerprint"));
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself; it must go back through
  // OPENSSL_free, which the owner below does on return.
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return Fail(crypto::OpenSslError("cannot encode the public key"));
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  const std::string_view bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  return "SHA256:" + crypto::Base64Encode(crypto::Sha256(bytes));
}

std::string JwtAccountName(std::string_view account) { return Upper(LoginAccountName(account)); }

Result<JwtClaims> MakeJwtClaims(std::string_view account, std::string_view user,
                                const crypto::RsaKey& key,
                                std::chrono::system_clock::time_point now,
                                std::chrono::seconds lifetime) {
  auto fingerprint = PublicKeyFingerprint(key);
  if (!fingerprint) return Fail(fingerprint.error());
  JwtClaims c;
  c.sub = JwtAccountName(account) + "." + Upper(user);
  c.iss = c.sub + "." + *fingerprint;
  // The cast cuts to whole seconds, so iat is never later than now.
  c.iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  c.exp = c.iat + lifetime.count();
  return c;
}

Result<std::string> SignJwt(const JwtClaims& claims, const crypto::RsaKey& key) {
  if (!IsRsa(key)) return Fail(errors::Error("the JWT needs an RSA private key"));
  // An ordered object keeps the claims in this order; a sorted one would change the signed bytes.
  const nlohmann::ordered_json payload = {
      {"iss", claims.iss}, {"sub", claims.sub}, {"iat", claims.iat}, {"exp", claims.exp}};
  const std::string input =
      Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64Url(payload.dump());

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // With no output buffer, EVP_DigestSign only reports the largest signature size, which sizes the
  // string for the second call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail(crypto::OpenSslError("cannot sign the JWT"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail(crypto::OpenSslError("cannot sign the JWT"));
  }
  // The second call stores the true length in len, which may be below the reported maximum.
  sig.resize(len);
  return input + "." + Base64Url(sig);
}

}  // namespace sfclient
