// The PKCS#1 reader (d2i_RSAPrivateKey) is deprecated in OpenSSL 3, yet it is the strict reader
// of that form that the body must fail.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "internal/log_analysis/datalake/snowflake/snowutils/shared.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "internal/log_analysis/datalake/snowflake/snowutils/test_keys.h"
#include "pkg/errors/matchers.h"
#include "pkg/sfclient/jwt.h"

namespace snowutils {
namespace {

using errors::IsOk;
using ::testing::Not;

// Small keys keep the suite fast; the 4096-bit form is checked once beside createNewKey.
constexpr int kTestBits = 1024;

// The value of one RSA component ("n", "e", "d", "rsa-factor3" ...), or 0 when the key lacks it.
std::string bnParam(const crypto::RsaKey& key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) return "";
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// DER of `key` in the given structure ("PrivateKeyInfo" for PKCS#8, "type-specific" for PKCS#1).
std::string encodeDer(const crypto::RsaKey& key, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR,
                                                        "DER", structure, nullptr);
  unsigned char* der = nullptr;
  size_t len = 0;
  const bool ok = ctx != nullptr && OSSL_ENCODER_to_data(ctx, &der, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return "";
  std::string out(reinterpret_cast<const char*>(der), len);
  OPENSSL_free(der);
  return out;
}

// Reads an RSA private key from PKCS#8 DER; an empty key if it does not parse.
crypto::RsaKey decodePkcs8(const std::string& der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "PrivateKeyInfo", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  const bool ok = ctx != nullptr && OSSL_DECODER_from_data(ctx, &data, &len) == 1;
  OSSL_DECODER_CTX_free(ctx);
  ERR_clear_error();
  return ok ? crypto::RsaKey(key) : crypto::RsaKey();
}

bool parsesAsPkcs1(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  RSA_free(rsa);
  ERR_clear_error();
  return rsa != nullptr;
}

TEST(GenerateRsaTest, MakesATwoPrimeKeyOfExactLengthAndAPublicOnlyHalf) {
  auto pair = GenerateRSA(kTestBits);
  ASSERT_THAT(pair, IsOk());
  const auto& [priv, pub] = *pair;
  EXPECT_EQ(EVP_PKEY_get_base_id(priv.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(priv.get()), kTestBits);
  EXPECT_EQ(bnParam(priv, OSSL_PKEY_PARAM_RSA_E), "010001");
  EXPECT_NE(bnParam(priv, OSSL_PKEY_PARAM_RSA_FACTOR2), "");
  EXPECT_EQ(bnParam(priv, OSSL_PKEY_PARAM_RSA_FACTOR3), "") << "more than two primes";
  EXPECT_NE(bnParam(priv, OSSL_PKEY_PARAM_RSA_FACTOR1), bnParam(priv, OSSL_PKEY_PARAM_RSA_FACTOR2));

  EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1) << "public half of another key";
  EXPECT_EQ(bnParam(pub, OSSL_PKEY_PARAM_RSA_N), bnParam(priv, OSSL_PKEY_PARAM_RSA_N));
  EXPECT_EQ(bnParam(pub, OSSL_PKEY_PARAM_RSA_D), "") << "public half holds the private exponent";
}

TEST(GenerateRsaTest, TwoCallsGiveDifferentKeys) {
  auto first = GenerateRSA(kTestBits);
  auto second = GenerateRSA(kTestBits);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(bnParam(first->privateKey, OSSL_PKEY_PARAM_RSA_N),
            bnParam(second->privateKey, OSSL_PKEY_PARAM_RSA_N));
}

TEST(GenerateRsaTest, RejectsLengthsTooSmallForAKey) {
  for (int bits : {-1, 0, 256}) {
    SCOPED_TRACE(bits);
    EXPECT_THAT(GenerateRSA(bits), Not(IsOk()));
  }
}

TEST(ExportRsaPrivateKeyTest, WritesPkcs8UnderTheRsaPrivateKeyLabel) {
  auto pair = GenerateRSA(kTestBits);
  ASSERT_THAT(pair, IsOk());
  auto pem = ExportRsaPrivateKeyAsPemStr(pair->privateKey);
  ASSERT_THAT(pem, IsOk());

  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----\n";
  const std::string end = "-----END RSA PRIVATE KEY-----\n";
  ASSERT_TRUE(pem->starts_with(begin)) << *pem;
  ASSERT_TRUE(pem->ends_with(end)) << *pem;
  EXPECT_EQ(pem->find('\r'), std::string::npos);

  const std::string inner = pem->substr(begin.size(), pem->size() - begin.size() - end.size());
  std::string body;
  size_t lines = 0;
  for (size_t pos = 0; pos < inner.size();) {
    const size_t eol = inner.find('\n', pos);
    ASSERT_NE(eol, std::string::npos) << "body line without line feed";
    const std::string line = inner.substr(pos, eol - pos);
    const bool last = eol + 1 == inner.size();
    if (last) {
      EXPECT_GT(line.size(), 0u);
      EXPECT_LE(line.size(), 64u);
    } else {
      EXPECT_EQ(line.size(), 64u) << "line " << lines;
    }
    EXPECT_EQ(line.find(':'), std::string::npos) << "header line";
    body += line;
    ++lines;
    pos = eol + 1;
  }
  EXPECT_GT(lines, 1u);

  auto der = crypto::Base64Decode(body);
  ASSERT_THAT(der, IsOk());
  EXPECT_EQ(*der, encodeDer(pair->privateKey, "PrivateKeyInfo"));
  crypto::RsaKey back = decodePkcs8(*der);
  ASSERT_TRUE(back) << "body is not PKCS#8";
  EXPECT_EQ(EVP_PKEY_eq(back.get(), pair->privateKey.get()), 1);
  EXPECT_EQ(bnParam(back, OSSL_PKEY_PARAM_RSA_D), bnParam(pair->privateKey, OSSL_PKEY_PARAM_RSA_D));

  // The label says PKCS#1 but the body is not; the PKCS#1 reader does take the key's real
  // PKCS#1 form, so its refusal here is about the body.
  EXPECT_FALSE(parsesAsPkcs1(*der));
  EXPECT_TRUE(parsesAsPkcs1(encodeDer(pair->privateKey, "type-specific")));
}

TEST(ExportRsaPrivateKeyTest, FailsForAKeyWithoutPrivatePart) {
  auto pair = GenerateRSA(kTestBits);
  ASSERT_THAT(pair, IsOk());
  EXPECT_THAT(ExportRsaPrivateKeyAsPemStr(pair->publicKey), Not(IsOk()));
}

TEST(SnowflakeSecretTest, KeysFollowTheFieldsInOrder) {
  SnowflakeSecret s{.Account = "a",
                    .Host = "h",
                    .Port = "443",
                    .PrivateKey1 = "k1",
                    .PrivateKey2 = "k2",
                    .PrivateKey1CreateTimestamp = "t1",
                    .PrivateKey2CreateTimestamp = "t2",
                    .PublicKey1 = "p1",
                    .PublicKey2 = "p2",
                    .User = "u",
                    .Warehouse = "w"};
  std::string joined;
  for (const auto& [key, field] : kSnowflakeSecretKeys)
    joined += std::string(key) + "=" + s.*field + ";";
  EXPECT_EQ(joined,
            "account=a;host=h;port=443;privateKey1=k1;privateKey2=k2;privateKey1CreateTimestamp=t1;"
            "privateKey2CreateTimestamp=t2;publicKey1=p1;publicKey2=p2;user=u;warehouse=w;");
}

TEST(SnowflakeSecretTest, WrittenCompactInOrderWithGoEscapingAndReadBackEqual) {
  const SnowflakeSecret s{.Account = "a<b>&c",
                          .Host = "h",
                          .PrivateKey1 = "-----BEGIN RSA PRIVATE KEY-----\nAB+/\n",
                          .PrivateKey1CreateTimestamp = "2021-05-14T09:30:00-07:00",
                          .PublicKey1 = "p1==",
                          .User = "u\"\\",
                          .Warehouse = "w"};
  const std::string text = MarshalSnowflakeSecret(s);
  EXPECT_EQ(text, R"({"account":"a\u003cb\u003e\u0026c","host":"h","port":"",)"
                  R"("privateKey1":"-----BEGIN RSA PRIVATE KEY-----\nAB+/\n","privateKey2":"",)"
                  R"("privateKey1CreateTimestamp":"2021-05-14T09:30:00-07:00",)"
                  R"("privateKey2CreateTimestamp":"","publicKey1":"p1==","publicKey2":"",)"
                  R"("user":"u\"\\","warehouse":"w"})");

  SnowflakeSecret back;
  ASSERT_THAT(UnmarshalSnowflakeSecret(text, back), IsOk());
  for (const auto& [key, field] : kSnowflakeSecretKeys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(back.*field, s.*field);
  }
}

// Strings are read byte for byte around their escapes; bad UTF-8 reads as U+FFFD, and a raw
// control character or a missing end refuses the whole secret.
TEST(SnowflakeSecretTest, ReadsStringsByteForByteAndRefusesControlCharacters) {
  const std::pair<std::string, std::string> read[] = {
      {R"(key \u00e9\n\\ \/ end)", "key \u00e9\n\\ / end"},
      {R"(caf\u00e9 \ud83d\ude00)", "caf\u00e9 \U0001F600"},
      {"caf\xc3\xa9 \xff|\x7f~", "caf\u00e9 \ufffd|\x7f~"},
  };
  for (const auto& [raw, want] : read) {
    SCOPED_TRACE(raw);
    SnowflakeSecret s;
    ASSERT_THAT(UnmarshalSnowflakeSecret(R"({"user":")" + raw + "\"}", s), IsOk());
    EXPECT_EQ(s.User, want);
  }
  const std::pair<std::string, std::string> refused[] = {
      {"{\"user\":\"ab\x01\"}", "control character in a string at offset 11"},
      {"{\"user\":\"ab\tc\"}", "control character in a string at offset 11"},
      {"{\"user\":\"abc", "unexpected end of text in a string at offset 12"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    SnowflakeSecret s;
    EXPECT_THAT(UnmarshalSnowflakeSecret(text, s),
                errors::PrintsAs("connection secret is not valid JSON: " + error));
  }
}

}  // namespace
}  // namespace snowutils

namespace snowutils {
namespace {

// The verbose lines name keys by the fingerprint that a key-pair login offers for them.
TEST(PublicKeyFingerprintTest, MatchesWhatALoginOffersAndNamesTextsItCannotRead) {
  const auto key = testkeys::makeKey();
  const auto offered = sfclient::PublicKeyFingerprint(key.key);
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(PublicKeyFingerprint(key.publicKey), *offered);
  EXPECT_EQ(PublicKeyFingerprint(""), "none");
  EXPECT_EQ(PublicKeyFingerprint("not*base64"), "not base64");
}

}  // namespace
}  // namespace snowutils
