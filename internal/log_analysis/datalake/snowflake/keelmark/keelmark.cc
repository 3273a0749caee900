#include "internal/log_analysis/datalake/snowflake/keelmark/keelmark.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/log_analysis/datalake/snowflake/keelmark/account_statement.h"
#include "internal/log_analysis/datalake/snowflake/keelmark/create_account_result.h"
#include "pkg/aws/retry.h"
#include "pkg/awsutils/awsutils.h"
#include "pkg/crypto/crypto.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/log/log.h"
#include "pkg/sfclient/sqltext.h"
#include "pkg/sfclient/text.h"

namespace keelmark {
namespace {

using errors::Error;
using errors::Wrap;

std::string secretJson(const snowflakeSecret& s) {
  return jsontext::Compact(
      {{"account", s.Account}, {"host", s.Host}, {"password", s.Password}, {"user", s.User}});
}

std::string secretDescription(const NewSFAccountInput& input) {
  return fmt::format("Stores the Corvane Snowflake credentials for the {} user",
                     input.SFNewAccountUserName);
}

accountStatementValues statementValues(const NewSFAccountInput& input) {
  return {input.SFNewAccountName, input.SFNewAccountUserName, input.SFNewAccountRegion,
          input.SFNewAccountType, std::string(kContactEmail)};
}

// Holds a secret text and wipes it on every way out.
class Wiped {
 public:
  explicit Wiped(std::string text) : text_(std::move(text)) {}
  ~Wiped() { crypto::Wipe(text_); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  [[nodiscard]] const std::string& get() const { return text_; }

 private:
  std::string text_;
};

// The lines said on an interrupt while a step is seen through (see InterruptNotices). A later
// signal's line says what is still finishing and what a forced stop would leave; the handler
// adds the time left and how to force the stop.
constexpr char kKmsKeyFirst[] =
    "keelmark: interrupted; finishing the KMS key and its alias alias/corvane-managed-secret-key "
    "first, for at most 60 s\n";
static_assert(kCleanupBound == std::chrono::seconds(60), "the notices say 60 s");
constexpr char kKmsKeySecond[] =
    "keelmark: already interrupted; still finishing the KMS key and its alias "
    "alias/corvane-managed-secret-key; a forced stop may leave a key without the alias, described "
    "\"Corvane Snowflake KMS Key\"\n";
constexpr char kSecretWriteFirst[] =
    "keelmark: interrupted; finishing the write of the admin secret "
    "corvane-managed-accountadmin-secret first, for at most 60 s\n";
constexpr char kSecretWriteSecond[] =
    "keelmark: already interrupted; still finishing the write of the admin secret "
    "corvane-managed-accountadmin-secret; a forced stop leaves its outcome unknown (aws "
    "secretsmanager describe-secret --secret-id corvane-managed-accountadmin-secret shows its "
    "current version)\n";
constexpr char kCreateAccountFirst[] =
    "keelmark: interrupted; ending CREATE ACCOUNT and asking Snowflake whether the account was "
    "made, for at most 60 s\n";
constexpr char kCreateAccountSecond[] =
    "keelmark: already interrupted; still ending CREATE ACCOUNT and asking Snowflake whether the "
    "account was made; a forced stop leaves that unknown (SHOW ACCOUNTS under the ORGADMIN role "
    "tells)\n";

// Sets the notices for as long as it lives.
class Notices {
 public:
  Notices(InterruptNotices set, const char* onFirst, const char* onSecond) : set_(set) {
    if (set_ != nullptr) set_(onFirst, onSecond);
  }
  ~Notices() {
    if (set_ != nullptr) set_(nullptr, nullptr);
  }
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

 private:
  InterruptNotices set_;
};

// Kept, within kCleanupBound, for what follows a step seen through: the close of the Snowflake
// session when the run returns, and a statement's abort after a read-back that ran out of time.
constexpr std::chrono::seconds kLogoutReserve =
    std::chrono::ceil<std::chrono::seconds>(sfclient::kCloseTimeout);
constexpr std::chrono::seconds kAbortReserve = kLogoutReserve;

// The context of a step that an interrupt does not cut short: `limit` from now, and over no
// later than `reserve` before the end of kCleanupBound after the first signal.
context::Context seenThrough(const context::Context& run, std::chrono::seconds limit,
                             std::chrono::seconds reserve) {
  return run.SeeThrough(limit, kCleanupBound - reserve);
}

// AWS refused the write (a 4xx answer), so it did not happen. Not so when the client retries
// that answer (throttling, a request time-out): it may end attempts of which an earlier one
// was applied and its answer lost. Nor for `existsCode`: a create refused because its object
// exists may be this run's own retried create, whose first answer was lost.
bool refusedWrite(const Error& e, std::string_view existsCode = {}) {
  const auto* service = errors::As<errors::AwsServiceError>(e);
  return service != nullptr && service->httpStatus >= 400 && service->httpStatus < 500 &&
         aws::Classify(e, true) == aws::RetryKind::kNone &&
         (existsCode.empty() || service->code != existsCode);
}

// Snowflake answered the statement itself, with a refusal or a cancellation: whatever it did is
// over. Not so when its client says the outcome is unknown (no answer, an interrupt, a renewal
// or new login that failed while the statement was polled), though a Snowflake error lies
// further in.
bool answeredByService(const Error& e) {
  const auto* answer = errors::As<errors::SnowflakeError>(e);
  return answer != nullptr && !answer->code.empty() && !errors::OutcomeUnknown(e) &&
         !errors::Is<errors::TransportError>(e);
}

// The statement did not run: it never left, or Snowflake refused it. A cancellation on the
// service (000604) may come after it did its work.
bool refusedStatement(const Error& e) {
  if (errors::NotSent(e)) return true;
  return answeredByService(e) && errors::As<errors::SnowflakeError>(e)->code != "000604";
}

// What a key step in flight or left without its alias may leave, for words that have no step
// error to name it.
std::string keyMayBeOrphaned() {
  return fmt::format("a KMS key described \"{}\" may exist without the alias {}",
                     kKmsKeyDescription, kKmsAlias);
}

// "nothing was written", or "the admin secret <name> was written, account <name> was not
// created" and the like, from the settled outcome of each write. `key` says what the KMS step
// left when there is something to say ("the KMS key ... is in place"); `keySent` whether it
// sent CreateKey, after which "nothing was written" is never said.
std::string writtenSoFar(const std::string& key, bool keySent, const errors::Written& secret,
                         const errors::Written& account, const std::string& name) {
  using errors::Outcome;
  if (secret.outcome == Outcome::kNotApplied && account.outcome == Outcome::kNotApplied) {
    if (!keySent && key.empty()) return "nothing was written";
    return fmt::format("{}the admin secret {} was not written, account {} was not created",
                       key.empty() ? "" : key + ", ", kSecretName, name);
  }
  const std::string secretWords =
      secret.outcome == Outcome::kUnknown
          ? fmt::format("whether the admin secret {} was written is unknown", kSecretName)
          : fmt::format("the admin secret {} was {}", kSecretName,
                        secret.applied() ? "written" : "not written");
  const std::string accountWords =
      account.outcome == Outcome::kUnknown
          ? fmt::format("whether account {} was created is unknown", name)
          : fmt::format("account {} was {}", name, account.applied() ? "created" : "not created");
  return secretWords + ", " + accountWords;
}

}  // namespace

Result<std::shared_ptr<sfclient::Database>> getSFConnection(const NewSFAccountInput& input,
                                                            sfclient::Driver& driver) {
  sfclient::Config config;
  config.Account = input.SFAccount;
  config.User = input.SFUser;
  config.Password = input.SFCredential;
  config.Host = input.SFHost;
  config.Port = 443;
  auto db = driver.Open(config);
  crypto::Wipe(config.Password);
  return db;
}

Result<std::string> generateKMSPassword(const context::Context& ctx, aws::Session& session,
                                        int numBytes) {
  auto kms = session.Kms();
  auto out = kms->GenerateRandom(ctx, aws::GenerateRandomInput{.NumberOfBytes = numBytes});
  if (!out) return Fail(out.error());
  // A reply without the asked-for bytes must never become a short or empty password.
  const size_t got = out->Plaintext ? out->Plaintext->size() : 0;
  if (got != static_cast<size_t>(numBytes)) {
    if (out->Plaintext) crypto::Wipe(*out->Plaintext);
    return Fail(Error(fmt::format("KMS GenerateRandom returned {} bytes, not {}", got, numBytes)));
  }
  std::string password = crypto::Base64Encode(*out->Plaintext);
  crypto::Wipe(*out->Plaintext);
  return password;
}

Result<aliasLookup> checkAlias(const context::Context& ctx, aws::Kms& kms) {
  aws::ListAliasesInput request;
  while (true) {
    auto page = kms.ListAliases(ctx, request);
    if (!page) return Fail(page.error());
    for (const auto& entry : page->Aliases) {
      if (entry.AliasName == kKmsAlias) {
        return aliasLookup{true, entry.TargetKeyId.value_or("")};
      }
    }
    if (!page->Truncated.value_or(false)) return aliasLookup{};
    // Asking again without a new marker would list the same page for ever.
    const std::string next = page->NextMarker.value_or("");
    if (next.empty() || (request.Marker && *request.Marker == next)) {
      return Fail(Error("KMS ListAliases marked a page truncated without a new NextMarker"));
    }
    request.Marker = next;
  }
}

Result<kmsKey> createAliasIfNotExists(const context::Context& ctx, aws::Session& session,
                                      InterruptNotices notices,
                                      const std::function<void()>& beforeCreate) {
  auto kms = session.Kms();
  auto lookup = checkAlias(ctx, *kms);
  if (!lookup) {
    return Fail(Wrap(lookup.error(), fmt::format("could not check if kms alias {} already exists",
                                                 kKmsAliasShortName)));
  }
  kmsKey out;
  if (lookup->found) {
    out.keyId = lookup->targetKeyId;
    return out;
  }
  // A key without its alias would be orphaned (the next run makes another): once CreateKey is
  // sent, the alias follows whatever comes.
  if (const char* interrupted = ctx.CancelReason()) return Fail(Error(interrupted));
  const Notices finishing(notices, kKmsKeyFirst, kKmsKeySecond);
  if (beforeCreate) beforeCreate();
  const auto failure = [](const Error& cause, std::string_view step) {
    return Wrap(Wrap(cause, std::string(step)),
                fmt::format("could not create kms key {}", kKmsAliasShortName));
  };
  // The alias as it now stands, after a write whose answer never came.
  const auto readAlias = [&] {
    logging::Debugf("no answer from KMS; reading the alias {} back", kKmsAlias);
    return checkAlias(seenThrough(ctx, kSettleTimeout, kLogoutReserve), *kms);
  };

  auto key = kms->CreateKey(seenThrough(ctx, kKmsKeyTimeout, kLogoutReserve),
                            aws::CreateKeyInput{.Description = std::string(kKmsKeyDescription)});
  if (!key) {
    const Error e = failure(key.error(), "error creating kms key");
    if (refusedWrite(key.error())) {
      out.created = errors::Written::Failed(errors::Outcome::kNotApplied, e);
      return out;
    }
    // Made or not, it is never asked for again: a second key would be orphaned for certain.
    auto alias = readAlias();
    const std::string where =
        !alias         ? fmt::format("reading the alias back failed: {}", alias.error().String())
        : alias->found ? fmt::format("the alias names key {}", alias->targetKeyId)
                       : "the alias does not exist";
    out.created = errors::Written::Failed(
        errors::Outcome::kUnknown,
        Error(fmt::format("{} (a KMS key described \"{}\" may have been made all the same, without "
                          "the alias {}; {})",
                          e.String(), kKmsKeyDescription, kKmsAlias, where)),
        fmt::format("aws kms list-keys, then aws kms describe-key for each: a key described "
                    "\"{}\" that no alias names",
                    kKmsKeyDescription));
    return out;
  }
  out.created = errors::Written::Applied();
  std::string newKeyId;
  if (key->KeyMetadata) {
    out.arn = key->KeyMetadata->Arn.value_or("");
    newKeyId = key->KeyMetadata->KeyId;
  }
  logging::Debugf("KMS key {} made; naming it {}", out.arn, kKmsAlias);

  auto alias = kms->CreateAlias(seenThrough(ctx, kKmsKeyTimeout, kLogoutReserve),
                                aws::CreateAliasInput{std::string(kKmsAlias), out.arn});
  if (alias) {
    out.aliased = errors::Written::Applied();
    out.keyId = out.arn;
    return out;
  }
  const Error e = failure(alias.error(), "error creating alias for kms key");
  const std::string stranded = fmt::format(
      "{} (the KMS key {} was made without the alias {}: give it the alias with aws kms "
      "create-alias --alias-name {} --target-key-id {}, or schedule its deletion)",
      e.String(), out.arn, kKmsAlias, kKmsAlias, out.arn);
  // AlreadyExistsException may answer a retry of this very CreateAlias, applied the first time.
  if (refusedWrite(alias.error(), "AlreadyExistsException")) {
    out.aliased = errors::Written::Failed(errors::Outcome::kNotApplied, Error(stranded));
    return out;
  }
  auto found = readAlias();
  if (!found) {
    out.aliased = errors::Written::Failed(
        errors::Outcome::kUnknown,
        Error(fmt::format("{} (the KMS key {} was made; whether the alias {} names it is "
                          "unknown: reading it back failed: {})",
                          e.String(), out.arn, kKmsAlias, found.error().String())),
        fmt::format("aws kms list-aliases --key-id {}", out.arn));
    return out;
  }
  if (found->found && (found->targetKeyId == newKeyId || found->targetKeyId == out.arn) &&
      !out.arn.empty()) {
    logging::Debugf("the alias {} names the new key: its answer was lost", kKmsAlias);
    out.aliased = errors::Written::Applied();
    out.keyId = out.arn;
    return out;
  }
  out.aliased = errors::Written::Failed(errors::Outcome::kNotApplied, Error(stranded));
  return out;
}

Result<secretLookup> checkSecret(const context::Context& ctx, aws::SecretsManager& secrets) {
  logging::Debugf("checking whether the admin secret {} exists", kSecretName);
  auto described = secrets.DescribeSecret(ctx, aws::DescribeSecretInput{std::string(kSecretName)});
  if (!described) {
    if (awsutils::IsAnyError(described.error(), {"ResourceNotFoundException"})) {
      // The client's line before this one shows the refusal; for a first account it is the
      // answer expected.
      logging::Debugf(
          "the admin secret {} does not exist yet, as expected before the first "
          "account: it will be created",
          kSecretName);
      return secretLookup{};
    }
    return Fail(Wrap(described.error(),
                     fmt::format("could not check if secret {} already exists", kSecretName)));
  }
  return secretLookup{true, described->ARN.value_or("")};
}

Result<std::string> secretAccount(const context::Context& ctx, aws::SecretsManager& secrets) {
  auto value = secrets.GetSecretValue(ctx, aws::GetSecretValueInput{std::string(kSecretName)});
  if (!value) {
    return Fail(Wrap(value.error(), fmt::format("could not read secret {} to learn which account "
                                                "it holds the admin password of",
                                                kSecretName)));
  }
  const auto unknown = [](std::string_view why) {
    return Fail(
        Error(fmt::format("cannot tell which account secret {} holds the admin password "
                          "of: {}; nothing was written",
                          kSecretName, why)));
  };
  if (value->SecretBinary) crypto::Wipe(*value->SecretBinary);
  if (!value->SecretString) return unknown("it has no text value");
  // Parsed without exceptions, whose texts could quote the password.
  nlohmann::json doc = nlohmann::json::parse(*value->SecretString, nullptr, false);
  crypto::Wipe(*value->SecretString);
  std::optional<std::string> account;
  if (doc.is_object()) {
    for (auto& [key, member] : doc.items()) {
      if (!member.is_string()) continue;
      auto& text = member.get_ref<std::string&>();
      if (key == "account") account = text;
      crypto::Wipe(text);
    }
  }
  if (!doc.is_object()) return unknown("its value is not a JSON object");
  if (!account) return unknown("its value has no \"account\" text");
  if (!account->starts_with(kAccountPrefix)) {
    return unknown(fmt::format("its \"account\" does not begin with \"{}\"", kAccountPrefix));
  }
  return account->substr(kAccountPrefix.size());
}

Result<std::string> createAdminSecret(const context::Context& ctx, aws::SecretsManager& secrets,
                                      const NewSFAccountInput& input, const std::string& keyId,
                                      const std::string& password, const std::string& accountName,
                                      const std::string& hostName,
                                      std::optional<std::string> token) {
  aws::CreateSecretInput request;
  request.Name = std::string(kSecretName);
  request.ClientRequestToken = std::move(token);
  request.Description = secretDescription(input);
  request.KmsKeyId = keyId;
  request.SecretString = secretJson({accountName, hostName, password, input.SFNewAccountUserName});
  auto out = secrets.CreateSecret(ctx, request);
  crypto::Wipe(*request.SecretString);
  if (!out) return Fail(out.error());
  return out->ARN.value_or("");
}

Result<std::string> updateAdminSecret(const context::Context& ctx, aws::SecretsManager& secrets,
                                      const NewSFAccountInput& input, const std::string& keyId,
                                      const std::string& password, const std::string& accountName,
                                      const std::string& hostName,
                                      std::optional<std::string> token) {
  aws::UpdateSecretInput request;
  request.SecretId = std::string(kSecretName);
  request.ClientRequestToken = std::move(token);
  request.Description = secretDescription(input);
  request.KmsKeyId = keyId;
  request.SecretString = secretJson({accountName, hostName, password, input.SFNewAccountUserName});
  auto out = secrets.UpdateSecret(ctx, request);
  crypto::Wipe(*request.SecretString);
  if (!out) return Fail(Wrap(out.error(), fmt::format("could not update secret {}", kSecretName)));
  return out->ARN.value_or("");
}

Result<std::optional<std::string>> writtenSecretVersion(const context::Context& ctx,
                                                        aws::SecretsManager& secrets,
                                                        const std::string& token) {
  auto described = secrets.DescribeSecret(ctx, aws::DescribeSecretInput{std::string(kSecretName)});
  if (!described) {
    if (awsutils::IsAnyError(described.error(), {"ResourceNotFoundException"})) {
      return std::optional<std::string>();
    }
    return Fail(described.error());
  }
  const auto version = described->VersionIdsToStages.find(token);
  if (version == described->VersionIdsToStages.end() ||
      std::find(version->second.begin(), version->second.end(), "AWSCURRENT") ==
          version->second.end()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(described->ARN.value_or(""));
}

Result<std::string> createAccount(const context::Context& ctx, sfclient::Conn& conn,
                                  const std::string& statement, std::optional<std::string>* row) {
  auto text = conn.QueryRowString(ctx, statement);
  if (!text) {
    return Fail(Wrap(text.error(), "error returned while attempting to run CreateAccount command"));
  }
  if (row != nullptr) *row = *text;
  if (text->empty()) return Fail(Error("running CreateAccount command returned an empty string"));
  auto result = parseCreateAccountResult(*text);
  if (!result) {
    return Fail(Wrap(result.error(),
                     fmt::format("error returned while attempting to unmarshall {}", *text)));
  }
  return result->URL;
}

Result<bool> accountExists(const context::Context& ctx, sfclient::Conn& conn,
                           const std::string& name) {
  auto listed = conn.Query(ctx, fmt::format("SHOW ACCOUNTS LIKE {}", sfclient::QuoteLiteral(name)));
  if (!listed) {
    return Fail(Wrap(listed.error(),
                     fmt::format("could not check whether account {} already exists", name)));
  }
  if (listed->rows.empty()) return false;
  // LIKE takes "_" for any character, so each name found is compared with the one asked for.
  const auto& columns = listed->columnNames;
  const auto column = std::find(columns.begin(), columns.end(), "account_name");
  if (column == columns.end()) {
    return Fail(Error(fmt::format(
        "could not check whether account {} already exists: SHOW ACCOUNTS gave no account_name",
        name)));
  }
  const auto index = static_cast<size_t>(column - columns.begin());
  return std::any_of(listed->rows.begin(), listed->rows.end(), [&](const sfclient::Row& row) {
    return index < row.size() && row[index] && sfclient::EqualsFold(*row[index], name);
  });
}

NewSFAccountOutput initialOutput(const NewSFAccountInput& input) {
  NewSFAccountOutput out;
  out.TargetAccount = input.AWSAccountID;
  out.URL = std::string(kAccountPrefix) + input.SFNewAccountName + "." +
            std::string(kSnowflakeServiceDomain);
  out.Mode = input.DryRun           ? "dry run"
             : input.TestConnection ? "connectivity check"
                                    : "create account";
  return out;
}

namespace {

// Creates or updates the admin secret on a context of its own, and settles a write whose
// answer never came by reading the secret back. `arn` is set when it was written.
errors::Written writeAdminSecret(const context::Context& ctx, aws::SecretsManager& secrets,
                                 bool exists, const NewSFAccountInput& input,
                                 const std::string& keyId, const std::string& password,
                                 const std::string& accountName, const std::string& hostName,
                                 InterruptNotices notices, std::string& arn) {
  using errors::Outcome;
  using errors::Written;
  // The token names the version written, so that a write whose answer never came can be
  // looked for.
  auto token = crypto::NewUuid();
  if (!token) return Written::Failed(Outcome::kNotApplied, token.error());
  const Notices finishing(notices, kSecretWriteFirst, kSecretWriteSecond);
  const auto writeCtx = seenThrough(ctx, kSecretWriteTimeout, kLogoutReserve);
  logging::Debugf("{} the admin secret {}", exists ? "updating" : "creating", kSecretName);
  auto written = exists ? updateAdminSecret(writeCtx, secrets, input, keyId, password, accountName,
                                            hostName, *token)
                        : createAdminSecret(writeCtx, secrets, input, keyId, password, accountName,
                                            hostName, *token);
  if (written) {
    arn = *written;
    return Written::Applied();
  }
  if (refusedWrite(written.error(), exists ? "" : "ResourceExistsException")) {
    return Written::Failed(Outcome::kNotApplied, written.error());
  }
  logging::Debugf("no answer to the write of {}; reading it back", kSecretName);
  auto current =
      writtenSecretVersion(seenThrough(ctx, kSettleTimeout, kLogoutReserve), secrets, *token);
  if (!current) {
    const std::string check =
        fmt::format("whether version {} is the current one of secret {}", *token, kSecretName);
    return Written::Failed(
        Outcome::kUnknown,
        Error(fmt::format("{} (the write's outcome is unknown: check {}; reading it back failed: "
                          "{})",
                          written.error().String(), check, current.error().String())),
        check);
  }
  if (!*current) return Written::Failed(Outcome::kNotApplied, written.error());
  arn = **current;
  return Written::Applied();
}

// Runs CREATE ACCOUNT and settles it: a statement that Snowflake neither refused nor answered
// with its row, or answered with a row that does not parse, is looked for with SHOW ACCOUNTS.
// An account not found there is not created for certain unless Snowflake said the statement
// was over: it may still complete. `url` is set when the account was made and its row read.
errors::Written runCreateAccount(const context::Context& ctx, sfclient::Conn& conn,
                                 const std::string& statement, const std::string& name,
                                 std::string& url) {
  using errors::Outcome;
  using errors::Written;
  std::optional<std::string> row;
  auto made = createAccount(ctx, conn, statement, &row);
  if (made) {
    url = *made;
    return Written::Applied();
  }
  const Error& e = made.error();
  // An empty row counts as the statement's failure (AccountCreated false), as it always has.
  const bool answered = row.has_value();
  if ((answered && row->empty()) || (!answered && refusedStatement(e))) {
    return Written::Failed(Outcome::kNotApplied, e);
  }
  logging::Debugf("{} to CREATE ACCOUNT; asking whether account {} exists",
                  answered ? "an unreadable answer" : "no answer", name);
  const std::string check = fmt::format("SHOW ACCOUNTS LIKE '{}' under the ORGADMIN role", name);
  auto found =
      accountExists(seenThrough(ctx, kSettleTimeout, kLogoutReserve + kAbortReserve), conn, name);
  if (!found) {
    return Written::Failed(
        Outcome::kUnknown,
        Error(fmt::format("{} (whether account {} was created is unknown: check {}; asking again "
                          "failed: {})",
                          e.String(), name, check, found.error().String())),
        check);
  }
  if (*found) {
    return Written::Failed(
        Outcome::kApplied,
        Error(fmt::format("{} (account {} was created all the same)", e.String(), name)));
  }
  if (answered || answeredByService(e)) return Written::Failed(Outcome::kNotApplied, e);
  // Known: the account is not listed yet. Not known: whether the statement still runs.
  return Written::Failed(
      Outcome::kUnknown,
      Error(fmt::format("{} (SHOW ACCOUNTS does not list account {} yet, but the statement may "
                        "still complete: check {} before anything else; the next keelmark run "
                        "checks it first)",
                        e.String(), name, check)),
      check);
}

}  // namespace

std::pair<NewSFAccountOutput, std::optional<errors::Error>> NewSnowflakeAccount(
    const context::Context& ctx, const NewSFAccountInput& input, sfclient::Driver& driver,
    InterruptNotices notices, const Progress& progress) {
  NewSFAccountOutput out = initialOutput(input);
  const std::string accountName = std::string(kAccountPrefix) + input.SFNewAccountName;
  const std::string hostName = out.URL;
  // The settled outcome of each write, from which the record and the error's words are made.
  // kRefused: CreateKey was sent and refused, so no key was made.
  enum class Key { kUntouched, kMayBeOrphaned, kRefused, kInPlace } key = Key::kUntouched;
  errors::Written secret;
  errors::Written account;
  const auto words = [&](bool forError) {
    // A key left without its alias is named by the error of the step that made it.
    const std::string keyWords = key == Key::kInPlace
                                     ? fmt::format("the KMS key {} is in place", kKmsAlias)
                                 : key == Key::kMayBeOrphaned && !forError ? keyMayBeOrphaned()
                                                                           : "";
    return writtenSoFar(keyWords, key != Key::kUntouched, secret, account, input.SFNewAccountName);
  };
  const auto settled = [&] {
    out.SecretCreated = secret.applied();
    out.AccountCreated = account.applied();
  };
  // Tells `progress` the record and what each store may hold, a write about to be sent being
  // counted as unknown.
  const auto report = [&] {
    settled();
    if (progress) progress(out, words(false));
  };
  // An interrupt is said first, whatever step it cut short, and then what the run wrote: the
  // step's own message would send the operator the wrong way.
  const auto fail = [&](Error e) {
    settled();
    if (const char* interrupted = ctx.CancelReason()) {
      const std::string head = fmt::format("{}; {}", interrupted, words(true));
      e = e.String() == interrupted ? Error(head) : Wrap(std::move(e), head);
    }
    report();
    return std::pair{out, std::optional<Error>(std::move(e))};
  };
  report();

  logging::Debugf("logging in to the parent organization account {} as {}", input.SFAccount,
                  input.SFUser);
  auto db = getSFConnection(input, driver);
  if (!db) return fail(Wrap(db.error(), "could not connect to parent organization account"));
  // The connection goes back to the handle on every way out, and the handle ends its idle
  // sessions when the run returns.
  auto conn = (*db)->Conn(ctx);
  if (!conn) {
    return fail(Wrap(conn.error(),
                     "could not establish dedicated connection to parent organization account"));
  }

  if (input.TestConnection) {
    if (auto ping = conn->Ping(ctx); !ping) return fail(ping.error());
    out.Mode = "testConnection";
    out.Success = true;
    return {out, std::nullopt};
  }

  // Checked before anything is written, so that a mistyped name cannot replace the stored
  // admin credentials with those of an account that will never exist.
  const accountStatementValues values = statementValues(input);
  if (auto valid = validateIdentifiers(values); !valid) return fail(valid.error());

  // The role holds on this connection for the statements that follow, CREATE ACCOUNT too.
  if (auto role = conn->Exec(ctx, "USE ROLE ORGADMIN;"); !role) {
    return fail(Wrap(role.error(), "could not assume orgadmin role"));
  }
  // A new password written over the secret of a live account would lose its real one.
  logging::Debugf("checking whether account {} already exists", input.SFNewAccountName);
  auto exists = accountExists(ctx, *conn, input.SFNewAccountName);
  if (!exists) return fail(exists.error());
  if (*exists) {
    return fail(Error(fmt::format(
        "account {} already exists in the organization; the admin secret {} was left untouched",
        input.SFNewAccountName, kSecretName)));
  }

  // One admin secret serves the AWS account and region: before it is replaced, it must not
  // hold the only copy of another live account's admin password.
  auto secrets = input.AWSSession->SecretsManager();
  auto existing = checkSecret(ctx, *secrets);
  if (!existing) return fail(existing.error());
  if (existing->exists) {
    auto holder = secretAccount(ctx, *secrets);
    if (!holder) return fail(holder.error());
    if (!sfclient::EqualsFold(*holder, input.SFNewAccountName)) {
      logging::Debugf("checking whether account {}, named in {}, exists", *holder, kSecretName);
      auto live = accountExists(ctx, *conn, *holder);
      if (!live) return fail(live.error());
      if (*live) {
        return fail(Error(fmt::format(
            "the admin secret {} holds the admin password of account {}, which exists in the "
            "organization; the secret was left untouched and nothing was written",
            kSecretName, *holder)));
      }
    }
  }

  logging::Debugf("drawing the admin password from KMS");
  auto generated = generateKMSPassword(ctx, *input.AWSSession, kPasswordBytes);
  if (!generated) return fail(Wrap(generated.error(), "error on generating secure credential"));
  const Wiped password(std::move(*generated));

  logging::Debugf("finding the KMS key {}", kKmsAlias);
  auto made = createAliasIfNotExists(ctx, *input.AWSSession, notices, [&] {
    key = Key::kMayBeOrphaned;
    report();
  });
  if (!made) return fail(made.error());
  if (const errors::Written* failed = made->failed()) {
    if (failed == &made->created && failed->outcome == errors::Outcome::kNotApplied) {
      key = Key::kRefused;
    }
    return fail(*failed->error);
  }
  key = Key::kInPlace;
  report();
  logging::Debugf("KMS key {}", made->keyId);

  // An interrupt ends the run here at the latest; once begun, the write is seen through, so
  // that the record says truly whether the secret was replaced.
  if (const char* interrupted = ctx.CancelReason()) return fail(Error(interrupted));
  secret = errors::Written::Failed(errors::Outcome::kUnknown, Error("in flight"));
  report();
  std::string arn;
  secret = writeAdminSecret(ctx, *secrets, existing->exists, input, made->keyId, password.get(),
                            accountName, hostName, notices, arn);
  if (!secret.ok()) return fail(*secret.error);
  out.SecretARN = arn;
  report();

  out.CommandRun = redactedStatement(values);
  if (input.DryRun) {
    out.Success = true;
    report();
    return {out, std::nullopt};
  }
  if (const char* interrupted = ctx.CancelReason()) return fail(Error(interrupted));

  logging::Debugf("creating account {}: {}", input.SFNewAccountName, out.CommandRun);
  std::string url;
  {
    const Wiped statement(createAccountStatement(values, password.get()));
    const Notices finishing(notices, kCreateAccountFirst, kCreateAccountSecond);
    account = errors::Written::Failed(errors::Outcome::kUnknown, Error("in flight"));
    report();
    account = runCreateAccount(ctx, *conn, statement.get(), input.SFNewAccountName, url);
  }
  if (!account.ok()) return fail(*account.error);
  out.Success = true;
  out.URL = url;
  report();
  return {out, std::nullopt};
}

}  // namespace keelmark
