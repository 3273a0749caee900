// The provisioning run: log in to the organisation's parent account and, by mode, check the
// login, or provision a new account with its KMS key, admin secret and CREATE ACCOUNT.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "pkg/aws/kms.h"
#include "pkg/aws/secretsmanager.h"
#include "pkg/aws/session.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/errors/outcome.h"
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

// Everything the run does after the first signal (the step in flight, the read-backs, the
// close of the Snowflake session) ends within this bound; each console notice says it, and a
// service manager's stop timeout must lie above it.
inline constexpr std::chrono::seconds kCleanupBound{60};
// Each step that an interrupt does not cut short runs on a context of its own with these
// limits, cut further so that it ends within kCleanupBound of the signal. A step that began
// before the signal keeps its own limit, so each is well below the bound, leaving time for the
// read-back after it.
inline constexpr std::chrono::seconds kKmsKeyTimeout{20};       // CreateKey, CreateAlias each
inline constexpr std::chrono::seconds kSecretWriteTimeout{30};  // the admin secret's write
inline constexpr std::chrono::seconds kSettleTimeout{20};       // a read-back after no answer

// Told, before a step that an interrupt does not cut short, what to say when the first signal
// comes and when a second one ends the process (string literals, each one line); told nullptr
// for both when the step is over. The entry passes opstools::SetInterruptNotices.
using InterruptNotices = void (*)(const char* onFirst, const char* onSecond);

struct NewSFAccountOutput;
// Told the record as it stands and, in words, what each store may hold ("the admin secret ...
// was written, whether account ... was created is unknown"), when the run starts, just before
// each write is sent (counted as unknown while in flight) and once it has settled: what a forced
// stop at that moment must print. Called on the run's thread.
using Progress = std::function<void(const NewSFAccountOutput& record, const std::string& stores)>;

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
// or when the admin secret holds the password of another account that exists, so that no run
// ever replaces the stored password of a live account. When `ctx` is cancelled the run ends at
// its next step, within kCleanupBound; the KMS key with its alias and the admin secret's write
// are never cut off halfway. Each write settles as applied, not applied or unknown: one whose
// answer never came is read back, and SecretCreated, AccountCreated and the error's words come
// from those outcomes; where the read-back fails, or an account is not listed while its
// statement may still run, the error says the outcome is unknown and what to check.
[[nodiscard]] std::pair<NewSFAccountOutput, std::optional<errors::Error>> NewSnowflakeAccount(
    const context::Context& ctx, const NewSFAccountInput& input, sfclient::Driver& driver,
    InterruptNotices notices = nullptr, const Progress& progress = {});

// The record as a run starts it: Mode from the flags, URL the new account's host name,
// TargetAccount the AWS account, nothing written. The entry prints it when the run is cut
// short before it starts.
[[nodiscard]] NewSFAccountOutput initialOutput(const NewSFAccountInput& input);

// The steps, each on its own so that tests can reach them.
[[nodiscard]] Result<std::shared_ptr<sfclient::Database>> getSFConnection(
    const NewSFAccountInput& input, sfclient::Driver& driver);
[[nodiscard]] Result<std::string> generateKMSPassword(const context::Context& ctx,
                                                      aws::Session& session, int numBytes);
struct aliasLookup {
  bool found = false;
  std::string targetKeyId;
};
[[nodiscard]] Result<aliasLookup> checkAlias(const context::Context& ctx, aws::Kms& kms);
// What the KMS step left: the key the secret is encrypted with, and the settled outcome of each
// write the step made (neither is made when the alias exists).
struct kmsKey {
  std::string keyId;        // the alias's target key; empty when the step failed
  errors::Written created;  // CreateKey
  errors::Written aliased;  // CreateAlias
  std::string arn;          // the key that CreateKey made, once its answer came

  // The write whose failure ended the step, if any.
  [[nodiscard]] const errors::Written* failed() const {
    if (!created.ok()) return &created;
    if (!aliased.ok()) return &aliased;
    return nullptr;
  }
};
// The found alias's target key id, or the ARN of a key made for the alias. Fails, having written
// nothing, when the listing fails or `ctx` is cancelled before CreateKey. Once CreateKey is sent
// the key and its alias are made as a unit on contexts of their own: a write whose answer never
// came is settled by reading the alias back, CreateKey is never sent twice, and the failed
// write's error names a key left without the alias (or says that one may have been made).
// `beforeCreate` is called just before CreateKey is sent.
[[nodiscard]] Result<kmsKey> createAliasIfNotExists(const context::Context& ctx,
                                                    aws::Session& session,
                                                    InterruptNotices notices = nullptr,
                                                    const std::function<void()>& beforeCreate = {});
struct secretLookup {
  bool exists = false;
  std::string arn;
};
[[nodiscard]] Result<secretLookup> checkSecret(const context::Context& ctx,
                                               aws::SecretsManager& secrets);
// The account whose admin password the existing admin secret holds: its "account" member
// without kAccountPrefix. Fails, saying why and never showing the value, when the secret
// cannot be read or names no account that way.
[[nodiscard]] Result<std::string> secretAccount(const context::Context& ctx,
                                                aws::SecretsManager& secrets);
// `token` is the ClientRequestToken, and so the id of the version written.
[[nodiscard]] Result<std::string> createAdminSecret(
    const context::Context& ctx, aws::SecretsManager& secrets, const NewSFAccountInput& input,
    const std::string& keyId, const std::string& password, const std::string& accountName,
    const std::string& hostName, std::optional<std::string> token = std::nullopt);
[[nodiscard]] Result<std::string> updateAdminSecret(
    const context::Context& ctx, aws::SecretsManager& secrets, const NewSFAccountInput& input,
    const std::string& keyId, const std::string& password, const std::string& accountName,
    const std::string& hostName, std::optional<std::string> token = std::nullopt);
// After a write whose answer never came: the secret's ARN when the version `token` is its
// current one, nullopt when it is not (or there is no secret).
[[nodiscard]] Result<std::optional<std::string>> writtenSecretVersion(const context::Context& ctx,
                                                                      aws::SecretsManager& secrets,
                                                                      const std::string& token);
// `row`, when given, is set to the row's text once Snowflake answered the statement with it: a
// failure before that leaves open whether it ran.
[[nodiscard]] Result<std::string> createAccount(const context::Context& ctx, sfclient::Conn& conn,
                                                const std::string& statement,
                                                std::optional<std::string>* row = nullptr);
// Whether the organisation has an account named `name` (a plain identifier), read with SHOW
// ACCOUNTS under the ORGADMIN role that `conn` must already have. Changes nothing.
[[nodiscard]] Result<bool> accountExists(const context::Context& ctx, sfclient::Conn& conn,
                                         const std::string& name);

}  // namespace keelmark
