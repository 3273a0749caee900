// Key texts for the rotation tool's unit tests, made once per test process: small RSA keys in
// the stored forms, and the forms a secret must not be read from.
#pragma once

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "internal/log_analysis/datalake/snowflake/snowutils/shared.h"

namespace snowutils::testkeys {

// Small keys keep the tests fast; the 4096-bit form is checked beside createNewKey.
inline constexpr int kBits = 1024;

struct TestKey {
  crypto::RsaKey key;
  std::string privatePem;  // PKCS#8 under "RSA PRIVATE KEY", as the rotation writes it
  std::string publicKey;   // base64 DER SubjectPublicKeyInfo, as Snowflake holds it
};

inline std::string publicText(const crypto::RsaKey& key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key.get(), &der);
  std::string out = crypto::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

inline TestKey makeKey() {
  auto pair = GenerateRSA(kBits);
  auto pem = ExportRsaPrivateKeyAsPemStr(pair->privateKey);
  return TestKey{pair->privateKey, *pem, publicText(pair->privateKey)};
}

// Keys 1 to 3 of the test process.
inline const TestKey& Key(int n) {
  static const TestKey keys[] = {makeKey(), makeKey(), makeKey()};
  return keys[n - 1];
}

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Key 1 with a PKCS#1 body under "RSA PRIVATE KEY", the form the label usually announces.
inline std::string Pkcs1Pem() {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, Key(1).key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr);
  return bioText(bio);
}

// Key 1 as PKCS#8 under the usual label "PRIVATE KEY".
inline std::string Pkcs8PrivateKeyPem() {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, Key(1).key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

// An EC (P-256) key as PKCS#8 PEM.
inline std::string EcPem() {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, ec, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(ec);
  return bioText(bio);
}

}  // namespace snowutils::testkeys
