/*
 * Pins the fingerprint, the claims and the finished token to known values for fixed test keys and
 * a fixed time. Comparing whole strings means that a change in claim order, padding, alphabet or
 * letter case fails a test. The error cases cover an empty key and a key of another type.
 */
#include "pkg/sfclient/jwt.h"

#include <gtest/gtest.h>

#include "pkg/errors/matchers.h"
#include "pkg/sfclient/test_keys.h"

namespace sfclient {
namespace {

using errors::IsOk;

TEST(JwtTest, FingerprintIsSha256OfTheSubjectPublicKeyInfo) {
  auto fp1 = PublicKeyFingerprint(testkeys::ParseKey(testkeys::kKeyPem1));
  auto fp2 = PublicKeyFingerprint(testkeys::ParseKey(testkeys::kKeyPem2));
  ASSERT_THAT(fp1, IsOk());
  ASSERT_THAT(fp2, IsOk());
  EXPECT_EQ(*fp1, testkeys::kFingerprint1);
  EXPECT_EQ(*fp2, testkeys::kFingerprint2);
  // A default-constructed key holds nothing, so the call fails before any encoding is tried.
  EXPECT_THAT(PublicKeyFingerprint(crypto::RsaKey()), errors::PrintsAs("no public key to fingerprint"));
}

TEST(JwtTest, ClaimsAndTokenForAFixedKeyAndTime) {
  const auto key = testkeys::ParseKey(testkeys::kKeyPem1);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                   std::chrono::milliseconds(999);  // milliseconds are dropped, not rounded
  // The region after the dot is expected to vanish and both names to be upper-cased, giving
  // "XY12345.JDOE" as the subject.
  auto claims = MakeJwtClaims("xy12345.us-east-1", "jdoe", key, now, std::chrono::seconds(60));
  ASSERT_THAT(claims, IsOk());
  EXPECT_EQ(claims->sub, "XY12345.JDOE");
  EXPECT_EQ(claims->iss, "XY12345.JDOE." + std::string(testkeys::kFingerprint1));
  EXPECT_EQ(claims->iat, 1700000000);
  // The lifetime is added to the cut-down iat: 1700000000 + 60.
  EXPECT_EQ(claims->exp, 1700000060);

  // The same claims signed by PyJWT 2.6 (RS256 is deterministic).
  auto token = SignJwt(*claims, key);
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(*token,
            "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJpc3MiOiJYWTEyMzQ1LkpET0UuU0hBMjU2OlpkUE50VmVEc3M1M1ZVd1FrY1BKeW1xa3hoUVpFcGF6djBW"
            "Wkx3UnZQdnc9Iiwic3ViIjoiWFkxMjM0NS5KRE9FIiwiaWF0IjoxNzAwMDAwMDAwLCJleHAiOjE3MDAwMDAw"
            "NjB9."
            "ts6YTvQRk6y4HdKq9euYAiWJFxGkyXwe-5wAwYqGtH0qCrfpcO8PO5p12uvrnh3ls6HpwPZJ1goscNGqeHV-"
            "8QhQvRZSlo4mOTjD57oCrw1HONkIXqqarwXFz_08X4aslEFbNBaaWJI0xSHQBS3a2nmjQvNGTSNP7xgesjva"
            "5JjvCzc8xuGqDeznMwpMk4YU9pY2MOVRxj6teZ05IXv5vccQqm071rMSZzD4B_TsxM4oEVhcbjSndKuz4hH3"
            "teXJSGd9Rqhoh1zaAMv5dKwKdAwfRoOwToJ28UXfwhWCygNeBE4S2Lz9Lk8eEqGNW8eQSxQKvmW4i5LxGnDT"
            "8Bivhg");
}

TEST(JwtTest, SigningNeedsAnRsaKey) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  // Empty claims are enough here, since SignJwt checks the key type before it looks at them. The
  // RsaKey takes over the raw pointer and frees it.
  EXPECT_THAT(SignJwt(JwtClaims{}, crypto::RsaKey(ec)), errors::PrintsAs("the JWT needs an RSA private key"));
}

}  // namespace
}  // namespace sfclient
