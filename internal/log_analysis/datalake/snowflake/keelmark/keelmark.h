// The provisioning run: log in to the organisation's parent account and, by mode, check the
// login, or provision a new account with its KMS key, admin secret and CREATE ACCOUNT.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "pkg/aws/kms.h"
#include "pkg/aws/secretsmanager.h"
#include "pkg/aws/session.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/sfclient/database.h"

namespace keelmark {

// Build settings (see the top-level CMakeLists.txt).
inline constexpr std::string_view kSnowflakeServiceDomain = KEELMARK_SNOWFLAKE_SERVICE_DOMAIN;
inline constexpr std::string_view kContactEmail = KEELMARK_CONTACT_EMAIL;

inline constexpr std::string_view kSecretName = "corvane-managed-accountadmin-secret";
inline constexpr std::string_view kKmsAlias = "alias/corvane-managed-secret-key";
inline constexpr std::string_view kKmsAliasShortName = "corvane-managed-secret-key";
inline constexpr std::string_view kKmsKeyDescription = "Corvane Snowflake KMS Key";
inline constexpr std::string_view kAccountPrefix = "brindlecove-";
inline constexpr int kPasswordBytes = 64;

// Filled by the entry; only read here.
struct NewSFAccountInput {
  aws::Session* AWSSession = nullptr;  // owned by the entry
  std::string AWSAccountID;
  std::string SFHost;
  std::string SFAccount;
  std::string SFNewAccountName;
  std::string SFNewAccountRegion;
  std::string SFNewAccountUserName;
  std::string SFNewAccountType;
  std::string SFUser;
  std::string SFCredential;
  bool DryRun = false;
  bool TestConnection = false;
};

// The run's result, filled as far as the run got; printed by the entry as JSON.
struct NewSFAccountOutput {
  bool Success = false;
  bool AccountCreated = false;
  bool SecretCreated = false;
  std::string Mode;
  std::string URL;
  std::string SecretARN;
  std::string TargetAccount;
  std::string CommandRun;
};

// The admin secret's value, written as compact JSON.
struct snowflakeSecret {
  std::string Account;
  std::string Host;
  std::string Password;
  std::string User;
};

// Runs once and returns the record, always, with the error that ended the run (none on
// success). Snowflake handles are opened through `driver`; the handle stays open. Unless it only
// checks the login, the run ends before anything is written when the account already exists,
// so that a re-run never replaces the stored password of a live account. When `ctx` is
// cancelled the run ends at its next step; the admin secret's write is never cut off halfway,
// so that SecretCreated tells whether it happened.
[[nodiscard]] std::pair<NewSFAccountOutput, std::optional<errors::Error>> NewSnowflakeAccount(
    const context::Context& ctx, const NewSFAccountInput& input, sfclient::Driver& driver);

// The steps, each on its own so that tests can reach them.
[[nodiscard]] Result<std::shared_ptr<sfclient::Database>> getSFConnection(
    const NewSFAccountInput& input, sfclient::Driver& driver);
[[nodiscard]] Result<std::string> generateKMSPassword(const context::Context& ctx,
                                                      aws::Session& session, int numBytes);
// The found alias's target key id, or the ARN of a key made for the alias.
[[nodiscard]] Result<std::string> createAliasIfNotExists(const context::Context& ctx,
                                                         aws::Session& session);
struct aliasLookup {
  bool found = false;
  std::string targetKeyId;
};
[[nodiscard]] Result<aliasLookup> checkAlias(const context::Context& ctx, aws::Kms& kms);
[[nodiscard]] Result<std::string> createKMSKey(const context::Context& ctx, aws::Kms& kms);
struct secretLookup {
  bool exists = false;
  std::string arn;
};
[[nodiscard]] Result<secretLookup> checkSecret(const context::Context& ctx,
                                               aws::SecretsManager& secrets);
[[nodiscard]] Result<std::string> createAdminSecret(
    const context::Context& ctx, aws::SecretsManager& secrets, const NewSFAccountInput& input,
    const std::string& keyId, const std::string& password, const std::string& accountName,
    const std::string& hostName);
[[nodiscard]] Result<std::string> updateAdminSecret(
    const context::Context& ctx, aws::SecretsManager& secrets, const NewSFAccountInput& input,
    const std::string& keyId, const std::string& password, const std::string& accountName,
    const std::string& hostName);
[[nodiscard]] Result<std::string> createAccount(const context::Context& ctx, sfclient::Conn& conn,
                                                const std::string& statement);
// Whether the organisation has an account named `name` (a plain identifier), read with SHOW
// ACCOUNTS under the ORGADMIN role that `conn` must already have. Changes nothing.
[[nodiscard]] Result<bool> accountExists(const context::Context& ctx, sfclient::Conn& conn,
                                         const std::string& name);

}  // namespace keelmark
