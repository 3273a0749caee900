/*
 * Checks the signing stages one by one and then `Sign` as a whole against fixed expected values.
 * Two tests compare the intermediate results as well, so a failure there points to the stage that
 * went wrong; a table then covers more requests by hash and signature. The signing time and the
 * example keys are constants, since a change in either changes the signatures. The last two tests
 * cover path normalisation and signing the same request again.
 */
#include "pkg/aws/sigv4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/aws/credentials/testing.h"
#include "pkg/crypto/crypto.h"
#include "pkg/errors/matchers.h"

namespace aws {
namespace {

using credentials::testing::Header;

using errors::IsOk;
using namespace std::chrono;

const auto kTime = sys_days{2015y / 8 / 30} + 12h + 36min;
// Must be the day of `kTime`: the scope and the key use this text, while the string to sign takes
// its time from `kTime`.
constexpr const char* kScopeDate = "20150830";

// An empty token stands for long-term keys: `Sign` then sends no X-Amz-Security-Token.
credentials::Credentials ExampleCreds(std::string token = "") {
  credentials::Credentials c;
  c.accessKeyId = "AKIDEXAMPLE";
  c.secretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  c.sessionToken = std::move(token);
  return c;
}

// Results of one run, kept apart so that a test can tell which stage differs first.
struct Stages {
  std::string canonical;
  std::string stringToSignHash;  // the last line of the string to sign
  std::string signature;
  std::string signedHeaders;
};

// Runs every stage the way Sign does, keeping each result.
Stages RunStages(const http::Request& request, const std::string& region,
                 const std::string& service) {
  // Also works on a request that `Sign` has finished, because Authorization is left out of the
  // canonical request. The time is fixed to `kTime`, so the request's X-Amz-Date has to say the
  // same.
  Stages s;
  auto canonical = CanonicalRequest(request, &s.signedHeaders);
  EXPECT_THAT(canonical, IsOk());
  // On failure the expectation above has already reported it; the empty text lets the remaining
  // stages run.
  s.canonical = canonical.value_or("");
  const std::string sts =
      StringToSign(AmzDate(kTime), CredentialScope(kScopeDate, region, service), s.canonical);
  // The string to sign ends with the hash of the canonical request, so the part after the last
  // line break is that hash.
  s.stringToSignHash = sts.substr(sts.rfind('\n') + 1);
  s.signature =
      Signature(SigningKey(ExampleCreds().secretAccessKey, kScopeDate, region, service), sts);
  return s;
}

// Host and X-Amz-Date are already filled in, so the stages can be run without calling `Sign`
// first.
http::Request Vanilla(std::string method) {
  http::Request r;
  r.method = std::move(method);
  r.url = "https://example.amazonaws.com/";
  r.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  return r;
}

TEST(SigV4Test, AmzDate) { EXPECT_EQ(AmzDate(kTime), "20150830T123600Z"); }

TEST(SigV4Test, GetVanillaStageByStage) {
  const Stages s = RunStages(Vanilla("GET"), "us-east-1", "service");
  // Read line by line: the method, the path, an empty query, two headers, the blank line after
  // them, the signed names, and the SHA-256 of an empty body.
  EXPECT_EQ(s.canonical,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.stringToSignHash, "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(s.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// Starts from what a client sets itself and lets `Sign` add Host and X-Amz-Date. The stages are
// then run again on the signed request and must arrive at the signature in its header.
TEST(SigV4Test, KmsGenerateRandomStageByStage) {
  http::Request r;
  r.method = "POST";
  r.url = "https://kms.us-east-1.amazonaws.com/";
  r.headers = {{"Content-Type", "application/x-amz-json-1.1"},
               {"X-Amz-Target", "TrentService.GenerateRandom"}};
  r.body = R"({"NumberOfBytes":32})";
  ASSERT_THAT(Sign(r, ExampleCreds(), "us-east-1", "kms", kTime), IsOk());
  std::string signedHeaders;
  // The Authorization header is present by now but must not show up here; otherwise a signature
  // would depend on itself.
  EXPECT_EQ(CanonicalRequest(r, &signedHeaders).value_or(""),
            "POST\n/\n\ncontent-type:application/x-amz-json-1.1\nhost:kms.us-east-1.amazonaws.com\n"
            "x-amz-date:20150830T123600Z\nx-amz-target:TrentService.GenerateRandom\n\n"
            "content-type;host;x-amz-date;x-amz-target\n"
            "b386e4217667b85b62d23d3751c5cd6ec17da520661d3785147076dbc373761c");
  // The key is raw bytes, turned into hex just for the comparison.
  EXPECT_EQ(
      crypto::HexLower(SigningKey(ExampleCreds().secretAccessKey, kScopeDate, "us-east-1", "kms")),
      "daf4bdf807b2e75aeddb12d90af33760aa260ac37875a093af71f7f0ddda481e");
  const Stages s = RunStages(r, "us-east-1", "kms");
  EXPECT_EQ(s.stringToSignHash, "6e87e5ebca438cba2ad3eae04a7ad936250ac5539f383eb528f8623801ddfbbf");
  EXPECT_EQ(s.signature, "d0fac23eda1dc3254ce3a0e67b2a10a373b6ea41a6399923cdbcf503c4d128d5");
  EXPECT_EQ(Header(r, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/kms/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-target, "
            "Signature=d0fac23eda1dc3254ce3a0e67b2a10a373b6ea41a6399923cdbcf503c4d128d5");
  EXPECT_EQ(Header(r, "Host"), "kms.us-east-1.amazonaws.com");
}

// Vectors given by their string-to-sign hash and signature.
TEST(SigV4Test, VectorTable) {
  // An empty `payloadHash` or `stringToSignHash` means that the row does not check that stage. An
  // empty `token` means that no token header may be sent.
  struct Row {
    const char* name;
    http::Request request;
    std::string token;
    std::string region, service;
    std::string signedHeaders, payloadHash, stringToSignHash, signature;
  };
  http::Request form;
  form.method = "POST";
  form.url = "https://example.amazonaws.com/";
  form.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  form.body = "Param1=value1";
  http::Request secret;
  secret.method = "POST";
  secret.url = "https://secretsmanager.eu-west-1.amazonaws.com/";
  secret.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                    {"X-Amz-Target", "secretsmanager.GetSecretValue"}};
  secret.body = R"({"SecretId":"prod/app/admin"})";
  http::Request sts;
  sts.method = "POST";
  sts.url = "https://sts.us-east-1.amazonaws.com/";
  sts.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  sts.body = "Action=GetCallerIdentity&Version=2011-06-15";
  http::Request unreserved = Vanilla("GET");
  // Name and value consist of the unreserved characters, which must come through encoding
  // unchanged.
  unreserved.url =
      "https://example.amazonaws.com/"
      "?-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
      "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Several parameters, one key twice: sorted by encoded key, then by value.
  http::Request queryOrder = Vanilla("GET");
  // The canonical order is Param1=a%20b, Param1=value1, Param2=value2.
  queryOrder.url = "https://example.amazonaws.com/?Param2=value2&Param1=value1&Param1=a%20b";
  http::Request utf8Query = Vanilla("GET");
  // The three bytes are decoded and encoded again, and have to come out as the same upper-case
  // escapes.
  utf8Query.url = "https://example.amazonaws.com/?%E1%88%B4=bar";
  http::Request trim = Vanilla("GET");
  // The leading blank goes, and in the next header the inner runs shrink to one space even between
  // quotes: "a   b   c" is signed as "a b c".
  trim.headers.push_back({"My-Header1", " value1"});
  trim.headers.push_back({"My-Header2", " \"a   b   c\""});

  const Row rows[] = {
      {"post-vanilla", Vanilla("POST"), "", "us-east-1", "service", "host;x-amz-date", "",
       "553f88c9e4d10fc9e109e2aeb65f030801b70c2f6468faca261d401ae622fc87",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded", form, "", "us-east-1", "service",
       "content-type;host;x-amz-date",
       "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e",
       "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"get-vanilla-with-session-token", Vanilla("GET"),
       "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267", "us-east-1", "service",
       "host;x-amz-date;x-amz-security-token", "",
       "067b36aa60031588cea4a4cde1f21215227a047690c72247f1d70b32fbbfad2b",
       "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
      {"secrets manager with session token", secret, "FQoGZXIvYXdzEXAMPLETOKEN", "eu-west-1",
       "secretsmanager", "content-type;host;x-amz-date;x-amz-security-token;x-amz-target",
       "de32f4b8d63057ab2099b880a9efc57e818438de3582a5be28ff93edc9c692c1",
       "ada5c51e435b64c6d987e679e2757364cd694aa603690d262cebad62e06ec124",
       "1a7e7715dcf763af62004743e7148f71df5a8d595ca35c35a996bd2a9d6cf1a2"},
      {"sts get caller identity", sts, "", "us-east-1", "sts", "content-type;host;x-amz-date",
       "ab821ae955788b0e33ebd34c208442ccfc2d406e2edc5e7a39bd6458fbb4f843",
       "74f85d64795bc5f30af8b92378344f5c25c0d305498fca44ea38f6a5a1d5860f",
       "52a8540fea00e731072179f763577cbe2a45eac2c5d32fb4d785f3eefac88165"},
      {"get-vanilla-query-unreserved", unreserved, "", "us-east-1", "service", "host;x-amz-date",
       "", "", "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"query sorted by key then value (botocore)", queryOrder, "", "us-east-1", "service",
       "host;x-amz-date", "", "",
       "cfb7bc6022571aff570c203e0b6e68cfc6d4018fbd56b41d9d66bd0dc38dd69f"},
      {"get-vanilla-utf8-query", utf8Query, "", "us-east-1", "service", "host;x-amz-date", "", "",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-header-value-trim", trim, "", "us-east-1", "service",
       "host;my-header1;my-header2;x-amz-date", "", "",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy, because `Sign` changes the request and the rows are constant.
    http::Request r = row.request;
    ASSERT_THAT(Sign(r, ExampleCreds(row.token), row.region, row.service, kTime), IsOk());
    // Recomputes the stages from the signed request, so the expected signature is compared twice:
    // with this result and with the end of the header `Sign` wrote.
    const Stages s = RunStages(r, row.region, row.service);
    EXPECT_EQ(s.signedHeaders, row.signedHeaders);
    if (!row.payloadHash.empty()) {
      // The body's hash is the last line of the canonical request.
      EXPECT_TRUE(s.canonical.ends_with("\n" + row.payloadHash));
    }
    if (!row.stringToSignHash.empty()) {
      EXPECT_EQ(s.stringToSignHash, row.stringToSignHash);
    }
    EXPECT_EQ(s.signature, row.signature);
    EXPECT_THAT(Header(r, "Authorization").value_or(""),
                ::testing::EndsWith("Signature=" + row.signature));
    // The header has to be there exactly when the row has a token.
    EXPECT_EQ(Header(r, "X-Amz-Security-Token").has_value(), !row.token.empty());
  }
}

// "%20" turns into "%2520" because the path arrives encoded and its "%" is encoded once more.
// Repeated slashes and dot segments are removed before that.
TEST(SigV4Test, CanonicalPathIsNormalisedAndEncodedAgain) {
  struct Row {
    const char* path;
    const char* canonical;
  } rows[] = {
      {"/", "/"},
      {"", "/"},
      {"//example//", "/example/"},
      {"/example/./a/../b", "/example/b"},
      {"/example%20space/", "/example%2520space/"},
      {"/base/", "/base/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    http::Request r = Vanilla("GET");
    r.url = std::string("https://example.amazonaws.com") + row.path;
    std::string signedHeaders;
    auto canonical = CanonicalRequest(r, &signedHeaders);
    ASSERT_THAT(canonical, IsOk());
    // "GET" and its line break take up 4 characters, so the path is the text from there to the
    // next line break.
    EXPECT_EQ(canonical->substr(4, canonical->find('\n', 4) - 4), row.canonical);
  }
}

// Signs one request three times, as happens when a call is retried or its credentials change, and
// checks that nothing of the earlier signature stays behind.
TEST(SigV4Test, ResigningReplacesTheOldSignatureAndKeepsUnsignedHeadersOut) {
  http::Request r = Vanilla("GET");
  // Replaces the headers from `Vanilla`, Host included, so `Sign` has to take the host from the
  // URL set below.
  r.headers = {{"User-Agent", "opstools"}, {"Content-Length", "0"}};
  r.url = "http://127.0.0.1:4566/";
  ASSERT_THAT(Sign(r, ExampleCreds("t1"), "us-east-1", "kms", kTime), IsOk());
  // One second later and with another token, so a leftover date or token could be told from the
  // new one.
  ASSERT_THAT(Sign(r, ExampleCreds("t2"), "us-east-1", "kms", kTime + 1s), IsOk());
  int authorizations = 0;
  for (const auto& h : r.headers) authorizations += h.name == "Authorization";
  EXPECT_EQ(authorizations, 1);
  // The port is part of the Host value when the URL names one.
  EXPECT_EQ(Header(r, "Host"), "127.0.0.1:4566");
  EXPECT_EQ(Header(r, "X-Amz-Security-Token"), "t2");
  EXPECT_EQ(Header(r, "X-Amz-Date"), "20150830T123601Z");
  // The "=" before host and the comma at the end pin the full list. Names are sorted, so
  // content-length would stand before host and user-agent right after it.
  EXPECT_THAT(*Header(r, "Authorization"),
              ::testing::HasSubstr("SignedHeaders=host;x-amz-date;x-amz-security-token,"));

  // New credentials without a token: the old token must not travel with them.
  ASSERT_THAT(Sign(r, ExampleCreds(), "us-east-1", "kms", kTime + 2s), IsOk());
  EXPECT_EQ(Header(r, "X-Amz-Security-Token"), std::nullopt);
  EXPECT_THAT(*Header(r, "Authorization"), ::testing::HasSubstr("SignedHeaders=host;x-amz-date,"));
}

}  // namespace
}  // namespace aws
