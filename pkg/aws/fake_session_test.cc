/*
 * Checks the in-memory AWS through the same client interfaces its users call. Each test builds a
 * FakeSession, sets up state on the FakeAws behind it, makes calls through the KMS or Secrets
 * Manager clients, then reads both the answers and the state left behind. Clients and test share
 * that one FakeAws, so what a call writes shows up at once in its fields and its call record. The
 * steps within a test build on each other, so their order matters.
 */
#include "pkg/aws/fake_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/awsutils/awsutils.h"
#include "pkg/errors/matchers.h"

namespace aws {
namespace {

using errors::IsOk;
using errors::PrintsAs;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const context::Context kCtx = context::Context::Background();

TEST(FakeSessionTest, AliasesInPagesKeysAndRecordedCalls) {
  FakeSession session("eu-west-1");
  FakeAws& aws = session.aws();
  // Four aliases at two a page fill the last page exactly, the case where a wrong Truncated would
  // cost an extra, empty page.
  aws.aliasPageSize = 2;
  for (const char* name : {"alias/a", "alias/b", "alias/c", "alias/d"}) aws.AddAlias(name, "k");
  auto kms = session.Kms();
  std::vector<std::string> seen;
  std::optional<std::string> marker;
  do {
    auto page = kms->ListAliases(kCtx, {.Marker = marker});
    ASSERT_THAT(page, IsOk());
    for (const auto& a : page->Aliases) seen.push_back(*a.AliasName);
    // A page that is not truncated ends the loop even if it carries a marker.
    marker = page->Truncated.value_or(false) ? page->NextMarker : std::nullopt;
  } while (marker);
  EXPECT_THAT(seen, ElementsAre("alias/a", "alias/b", "alias/c", "alias/d"));
  EXPECT_EQ(aws.Inputs<ListAliasesInput>().size(), 2u);

  auto key = kms->CreateKey(kCtx, {.Description = "d"});
  ASSERT_THAT(key, IsOk());
  EXPECT_THAT(*key->KeyMetadata->Arn, StartsWith("arn:aws:kms:eu-west-1:123456789012:key/"));
  EXPECT_THAT(kms->CreateAlias(kCtx, {"alias/new", *key->KeyMetadata->Arn}), IsOk());
  // The alias was made with the key's ARN, but what is stored is the bare key id.
  EXPECT_EQ(aws.aliases.back().TargetKeyId, key->KeyMetadata->KeyId);
  EXPECT_TRUE(awsutils::IsAnyError(kms->CreateAlias(kCtx, {"alias/new", "k"}).error(),
                                   {"AlreadyExistsException"}));
  // The refused second CreateAlias is listed too: calls are recorded whether or not they succeed.
  EXPECT_THAT(aws.Operations(),
              ElementsAre("ListAliases", "ListAliases", "CreateKey", "CreateAlias", "CreateAlias"));
}

TEST(FakeSessionTest, SecretsPerRegionAndFaults) {
  FakeSession session("us-east-1");
  FakeAws& aws = session.aws();
  // The ARN is copied out, since AddSecret returns a reference into a vector that may move its
  // elements when it grows.
  const std::string arn = aws.AddSecret("s", R"({"k":1})", "us-east-1").Arn;
  auto sm = session.SecretsManager();
  EXPECT_EQ(sm->DescribeSecret(kCtx, {"s"})->ARN, arn);
  EXPECT_EQ(session.SecretsManager("us-east-1")->GetSecretValue(kCtx, {arn})->SecretString,
            R"({"k":1})");
  // Secrets live in their region.
  auto elsewhere = session.SecretsManager("eu-west-1")->GetSecretValue(kCtx, {arn});
  EXPECT_TRUE(awsutils::IsAnyError(elsewhere.error(), {"ResourceNotFoundException"}));
  EXPECT_EQ(aws.calls.back().region, "eu-west-1");

  // Only the second UpdateSecret fails: v2 is stored, v3 is refused and v4 is stored.
  aws.FailCall("UpdateSecret", 2, "ThrottlingException", "Rate exceeded");
  EXPECT_THAT(sm->UpdateSecret(kCtx, {.SecretId = "s", .SecretString = "v2"}), IsOk());
  auto second = sm->UpdateSecret(kCtx, {.SecretId = "s", .SecretString = "v3"});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().String(),
              StartsWith("ThrottlingException: Rate exceeded (status code: 400, request id: "));
  EXPECT_EQ(aws.FindSecret("s", "us-east-1")->SecretString, "v2");
  EXPECT_THAT(sm->UpdateSecret(kCtx, {.SecretId = "s", .SecretString = "v4"}), IsOk());
  // Three versions: the one from AddSecret, v2 and v4. The failed v3 added none.
  EXPECT_EQ(aws.FindSecret("s", "us-east-1")->VersionIds.size(), 3u);

  // A reused token with other text is refused, and the refused write changes nothing.
  ASSERT_THAT(sm->UpdateSecret(kCtx, {.SecretId = "s", .ClientRequestToken = "t1",
                                      .SecretString = "v5"}),
              IsOk());
  auto reused = sm->UpdateSecret(kCtx, {.SecretId = "s", .ClientRequestToken = "t1",
                                        .Description = "other", .KmsKeyId = "k",
                                        .SecretString = "v6"});
  EXPECT_TRUE(awsutils::IsAnyError(reused.error(), {"ResourceExistsException"}));
  EXPECT_EQ(aws.FindSecret("s", "us-east-1")->Description, std::nullopt);
  EXPECT_EQ(aws.FindSecret("s", "us-east-1")->KmsKeyId, std::nullopt);
  EXPECT_EQ(aws.FindSecret("s", "us-east-1")->SecretString, "v5");

  // An operator's rollback moves AWSCURRENT back; the former current becomes AWSPREVIOUS.
  FakeAws::Secret& secret = *aws.FindSecret("s", "us-east-1");
  // Copied before the move, which overwrites Previous. Here it is the version holding v4, as t1
  // (v5) is current.
  const std::string before = secret.Previous;
  aws.MoveCurrent(secret, before);
  EXPECT_EQ(sm->GetSecretValue(kCtx, {"s"})->VersionId, before);
  EXPECT_EQ(sm->GetSecretValue(kCtx, {"s"})->SecretString, "v4");
  // The request token t1 serves as the version's id.
  EXPECT_EQ(sm->DescribeSecret(kCtx, {"s"})->VersionIdsToStages.at("t1"),
            std::vector<std::string>{"AWSPREVIOUS"});

  EXPECT_TRUE(awsutils::IsAnyError(sm->CreateSecret(kCtx, {.Name = "s"}).error(),
                                   {"ResourceExistsException"}));
  // The hook stays set for later calls, so this step comes last.
  aws.editDescribeSecret = [](DescribeSecretOutput& out) { out.ARN.reset(); };
  EXPECT_EQ(sm->DescribeSecret(kCtx, {"s"})->ARN, std::nullopt);
}

}  // namespace
}  // namespace aws
