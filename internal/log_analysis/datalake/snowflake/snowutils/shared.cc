#include "internal/log_analysis/datalake/snowflake/snowutils/shared.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "internal/log_analysis/datalake/snowflake/snowutils/secret_json.h"
#include "pkg/jsontext/jsontext.h"

namespace snowutils {
namespace {

constexpr std::string_view kPemBegin = "-----BEGIN RSA PRIVATE KEY-----\n";
constexpr std::string_view kPemEnd = "-----END RSA PRIVATE KEY-----\n";
constexpr size_t kPemLineLength = 64;

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// A key object that holds only the public components (n, e) of `key`.
Result<crypto::RsaKey> publicHalf(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
  OSSL_PARAM* params = nullptr;
  if (EVP_PKEY_todata(key, EVP_PKEY_PUBLIC_KEY, &params) <= 0) {
    return Fail(crypto::OpenSslError("cannot export rsa public key"));
  }
  EVP_PKEY* pub = nullptr;
  const bool ok = EVP_PKEY_fromdata_init(ctx) > 0 &&
                  EVP_PKEY_fromdata(ctx, &pub, EVP_PKEY_PUBLIC_KEY, params) > 0;
  OSSL_PARAM_free(params);
  if (!ok) return Fail(crypto::OpenSslError("cannot import rsa public key"));
  return crypto::RsaKey(pub);
}

}  // namespace

SnowflakeSecret::~SnowflakeSecret() {
  crypto::Wipe(PrivateKey1);
  crypto::Wipe(PrivateKey2);
}

std::string MarshalSnowflakeSecret(const SnowflakeSecret& secret) {
  // Sized for the worst escaping up front, so that no partial copy of a key is left behind.
  size_t size = 2;
  for (const auto& [key, member] : kSnowflakeSecretKeys)
    size += key.size() + 4 + 6 * (secret.*member).size();
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [key, member] : kSnowflakeSecretKeys) {
    if (out.size() > 1) out += ',';
    out += jsontext::Quote(key);
    out += ':';
    std::string value = jsontext::Quote(secret.*member);
    out += value;
    crypto::Wipe(value);
  }
  out += '}';
  return out;
}

Result<void> UnmarshalSnowflakeSecret(std::string_view text, SnowflakeSecret& secret) {
  std::vector<SecretField> fields;
  for (const auto& [key, member] : kSnowflakeSecretKeys) {
    fields.push_back({key, &(secret.*member)});
  }
  return ReadSecretObject(text, fields);
}

Result<RsaKeyPair> GenerateRSA(int bits) {
  if (bits <= 0)
    return Fail(errors::Error("rsa key generation failed: bit length must be positive"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  if (!ctx) return Fail(crypto::OpenSslError("rsa key generation failed"));

  size_t modulusBits = static_cast<size_t>(bits);
  size_t primes = 2;
  unsigned int exponent = 65537;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &modulusBits),
      OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_PRIMES, &primes),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    return Fail(crypto::OpenSslError("rsa key generation failed"));
  }
  crypto::RsaKey privateKey(raw);

  auto publicKey = publicHalf(ctx.get(), raw);
  if (!publicKey) return Fail(publicKey.error());
  return RsaKeyPair{std::move(privateKey), std::move(*publicKey)};
}

Result<std::string> ExportRsaPrivateKeyAsPemStr(const crypto::RsaKey& key) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "PrivateKeyInfo",
                                    nullptr),
      OSSL_ENCODER_CTX_free);
  unsigned char* der = nullptr;
  size_t derLength = 0;
  if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0 ||
      OSSL_ENCODER_to_data(encoder.get(), &der, &derLength) != 1) {
    return Fail(crypto::OpenSslError("cannot encode rsa private key as PKCS#8"));
  }
  std::string body =
      crypto::Base64Encode(std::string_view(reinterpret_cast<const char*>(der), derLength));
  OPENSSL_clear_free(der, derLength);

  // Sized up front so that no partial copy of the key is left behind by a reallocation.
  std::string pem;
  pem.reserve(kPemBegin.size() + body.size() + body.size() / kPemLineLength + 1 + kPemEnd.size());
  pem += kPemBegin;
  for (size_t i = 0; i < body.size(); i += kPemLineLength) {
    pem.append(body, i, kPemLineLength);
    pem += '\n';
  }
  pem += kPemEnd;
  crypto::Wipe(body);
  return pem;
}

Result<std::string> PublicKeyText(const crypto::RsaKey& key) {
  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(key.get(), &der);
  if (derLength <= 0) return Fail(crypto::OpenSslError("cannot encode rsa public key"));
  std::string text = crypto::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(derLength)));
  OPENSSL_free(der);
  return text;
}

std::string PublicKeyFingerprint(std::string_view publicKey) {
  if (publicKey.empty()) return "none";
  auto der = crypto::Base64Decode(publicKey);
  if (!der) return "not base64";
  return "SHA256:" + crypto::Base64Encode(crypto::Sha256(*der));
}

}  // namespace snowutils
