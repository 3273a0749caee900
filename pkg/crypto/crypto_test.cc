#include "pkg/crypto/crypto.h"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/errors/matchers.h"

namespace crypto {
namespace {

using errors::IsOk;
using ::testing::Not;

TEST(CryptoTest, Base64RoundTripsEveryPaddingLength) {
  struct Row {
    std::string raw, text;
  };
  const Row rows[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Base64Encode(row.raw), row.text);
    auto back = Base64Decode(row.text);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, row.raw);
  }
}

TEST(CryptoTest, Base64RejectsMalformedText) {
  for (std::string_view bad : {"Zg=", "Zg\n==", "Z===", "Zg==Zg==", "Zm9-", "=Zm9"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(Base64Decode(bad), Not(IsOk()));
  }
}

TEST(CryptoTest, DigestsMatchKnownVectors) {
  EXPECT_EQ(HexLower(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexLower(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoTest, WipeEmptiesAndRandomBytesDiffer) {
  std::string secret = "hunter2";
  Wipe(secret);
  EXPECT_TRUE(secret.empty());
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(CryptoTest, UuidsAreVersion4AndDiffer) {
  auto a = NewUuid();
  auto b = NewUuid();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(std::regex_match(
      *a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace crypto
