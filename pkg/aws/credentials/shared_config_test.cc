/*
 * Checks the INI parser and the profile lookup built on it, first on literal texts and then on
 * real files in a scratch folder. The parser tests fix which spellings are accepted and which line
 * number an error carries. FromTexts shows how the two files merge without touching the disk,
 * while the Load tests pass a map of variables and so cover path choice, profile choice and
 * failures. Results are asserted with IsOk before they are dereferenced.
 */
#include "pkg/aws/credentials/shared_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/aws/credentials/testing.h"
#include "pkg/errors/matchers.h"

namespace credentials {
namespace {

using errors::IsOk;
using errors::PrintsAs;
using ::testing::HasSubstr;
using testing::TempDir;

// One text mixes the accepted spellings: blanks or a comment after a section's ']', a key in mixed
// case with no spaces around '=', and nested lines indented by spaces or by a tab.
TEST(ParseIniTest, ReadsWhatTheAwsCliWrites) {
  auto ini = ParseIni(
      "# comment\n"
      "; another\n"
      "[profile dev]  \n"
      "region = eu-west-1\n"
      "AWS_Access_Key_ID=AKID\n"
      "endpoint_url = http://127.0.0.1:4566          ; global for this profile\n"
      "credential_process = /bin/tool --a=b#c --label \"team #7\" ;x\n"
      "empty =\n"
      "services = local\n"
      "\n"
      "[services local] ; where the emulators listen\n"
      "kms =\n"
      "  endpoint_url = http://127.0.0.1:4599\n"
      "\tsigning = x\n"
      "secrets_manager =\n"
      "  endpoint_url = http://127.0.0.1:4600\n");
  ASSERT_THAT(ini, IsOk());
  // The map key is the whole text between the brackets, "profile " included; at() throws if the
  // header was not recognised.
  const Section& dev = ini->at("profile dev");
  EXPECT_EQ(dev.Get("region"), "eu-west-1");
  EXPECT_EQ(dev.Get("aws_access_key_id"), "AKID");
  // As botocore reads them: only whole lines are comments.
  EXPECT_EQ(dev.Get("endpoint_url"), "http://127.0.0.1:4566          ; global for this profile");
  // Only the first '=' splits the line, so the one in "--a=b#c" stays in the value, as do the
  // quotes.
  EXPECT_EQ(dev.Get("credential_process"), "/bin/tool --a=b#c --label \"team #7\" ;x");
  // No indented line follows "empty =", so it is a plain empty value, which Get reports as absent.
  EXPECT_EQ(dev.Get("empty"), std::nullopt);
  const Section& local = ini->at("services local");
  // The unindented "secrets_manager =" ends the "kms" sub-section, so the two endpoint_url keys do
  // not overwrite each other.
  EXPECT_EQ(local.nested.at("kms").at("endpoint_url"), "http://127.0.0.1:4599");
  EXPECT_EQ(local.nested.at("kms").at("signing"), "x");
  EXPECT_EQ(local.nested.at("secrets_manager").at("endpoint_url"), "http://127.0.0.1:4600");
}

TEST(ParseIniTest, ErrorsNameTheLine) {
  EXPECT_THAT(ParseIni("region = x\n"), PrintsAs("line 1: key outside of any [section]"));
  EXPECT_THAT(ParseIni("[default]\n[profile x\n"), PrintsAs("line 2: section header without ']'"));
  // Text after ']' is refused unless it is a comment such as the one after "[services local]" in
  // the test above.
  EXPECT_THAT(ParseIni("[default] x\n"), PrintsAs("line 1: section header without ']'"));
  EXPECT_THAT(ParseIni("[default]\njust words\n"), PrintsAs("line 2: expected key = value"));
  EXPECT_THAT(ParseIni("[default]\nkms =\n  no value here\n"),
              PrintsAs("line 3: expected key = value"));
}

// "dev" is in both files, "default" only in the config file and "only-creds" only in the
// credentials file, so each way of merging is met once.
TEST(SharedConfigTest, ProfilesFromBothFilesCredentialsFirst) {
  auto config = SharedConfig::FromTexts(
      "[default]\nregion = us-east-1\n"
      "[profile dev]\nregion = eu-west-1\naws_access_key_id = FROM_CONFIG\n"
      "[sso-session corp]\nsso_region = eu-central-1\n"
      "[stray]\nregion = nowhere\n",
      "[dev]\naws_access_key_id = FROM_CREDENTIALS\n[only-creds]\naws_access_key_id = X\n", "dev");
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(config->ActiveProfileName(), "dev");
  EXPECT_EQ(config->Active().Get("aws_access_key_id"), "FROM_CREDENTIALS");
  // The credentials file has no region for "dev", so the lookup falls through to the config file
  // key by key, not section by section.
  EXPECT_EQ(config->Active().Get("region"), "eu-west-1");
  EXPECT_EQ(config->Lookup("default").Get("region"), "us-east-1");
  EXPECT_TRUE(config->Has("only-creds"));
  EXPECT_FALSE(config->Has("stray"));  // config-file sections need the "profile " prefix
  EXPECT_FALSE(config->Has("nobody"));
  EXPECT_EQ(config->SsoSession("corp")->Get("sso_region"), "eu-central-1");
  // "corp" exists as an sso-session only; the two kinds of section are kept in separate maps, and
  // a miss is a null pointer.
  EXPECT_EQ(config->Services("corp"), nullptr);
}

// Each Load gets its own set of variables, so one test covers explicit paths, paths derived from
// HOME, and the order of the two profile variables.
TEST(SharedConfigTest, LoadsFromTheEnvironmentsPaths) {
  TempDir dir;
  const std::string config = dir.Write("cfg", "[profile dev]\nregion = ap-south-1\n");
  const std::string creds = dir.Write("creds", "[dev]\naws_access_key_id = A\n");
  dir.Write("home/.aws/config", "[default]\nregion = from-home\n");

  auto loaded = SharedConfig::Load(
      env::Environment(std::map<std::string, std::string>{{"AWS_CONFIG_FILE", config},
                                                          {"AWS_SHARED_CREDENTIALS_FILE", creds},
                                                          {"AWS_PROFILE", "dev"}}));
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->Active().Get("region"), "ap-south-1");
  EXPECT_EQ(loaded->Active().Get("aws_access_key_id"), "A");

  // With HOME alone, both paths take their defaults under it and the active profile is "default";
  // the folder has no credentials file, which must not matter.
  auto fromHome = SharedConfig::Load(
      env::Environment(std::map<std::string, std::string>{{"HOME", dir.Path() + "/home"}}));
  ASSERT_THAT(fromHome, IsOk());
  EXPECT_EQ(fromHome->Active().Get("region"), "from-home");
  EXPECT_EQ(fromHome->ConfigPath(), dir.Path() + "/home/.aws/config");

  // botocore takes AWS_DEFAULT_PROFILE over AWS_PROFILE.
  auto both = SharedConfig::Load(env::Environment(std::map<std::string, std::string>{
      {"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "default"}, {"AWS_DEFAULT_PROFILE", "dev"}}));
  ASSERT_THAT(both, IsOk());
  // "cfg" defines only "dev", and the two variables disagree, so the name shows which of them won.
  EXPECT_EQ(both->ActiveProfileName(), "dev");

  // Missing files are empty; the default profile need not exist.
  EXPECT_THAT(SharedConfig::Load(env::Environment(
                  std::map<std::string, std::string>{{"HOME", dir.Path() + "/none"}})),
              IsOk());
}

// Covers the failures that must stop a session from opening: an unknown profile, text that does
// not parse, and a path that cannot be read.
TEST(SharedConfigTest, BrokenConfigurations) {
  TempDir dir;
  const std::string config = dir.Write("cfg", "[profile dev]\nregion = x\n");
  const std::string bad = dir.Write("bad", "[default\n");
  using Env = std::map<std::string, std::string>;
  // The absent credentials file is not the error here; it still appears in the message, since the
  // profile was looked for in both places.
  EXPECT_THAT(
      SharedConfig::Load(env::Environment(Env{{"AWS_CONFIG_FILE", config},
                                              {"AWS_SHARED_CREDENTIALS_FILE", dir.Path() + "/none"},
                                              {"AWS_PROFILE", "prod"}})),
      PrintsAs("the AWS profile \"prod\" could not be found in " + config + " or " + dir.Path() +
               "/none"));
  EXPECT_THAT(SharedConfig::Load(env::Environment(
                  Env{{"AWS_CONFIG_FILE", config}, {"AWS_DEFAULT_PROFILE", "prod"}})),
              ::testing::Not(IsOk()));
  // The parser knows only the line, so Load has to add the path in front of its message.
  EXPECT_THAT(SharedConfig::Load(env::Environment(Env{{"AWS_CONFIG_FILE", bad}})),
              PrintsAs("cannot parse " + bad + ": line 1: section header without ']'"));
  // A directory exists but cannot be read as a file, so it must fail where a missing path would
  // count as empty.
  auto directory =
      SharedConfig::Load(env::Environment(Env{{"AWS_SHARED_CREDENTIALS_FILE", dir.Path()}}));
  EXPECT_THAT(directory, PrintsAs("cannot read " + dir.Path() + ": is a directory"));
}

}  // namespace
}  // namespace credentials
