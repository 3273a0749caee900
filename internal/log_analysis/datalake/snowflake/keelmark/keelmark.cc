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

// The lines said on an interrupt while a step is seen through (see InterruptNotices).
constexpr char kKmsKeyFirst[] =
    "keelmark: interrupted; finishing the KMS key and its alias alias/corvane-managed-secret-key "
    "first, for at most 60 s\n";
constexpr char kKmsKeySecond[] =
    "keelmark: stopped by a second signal while the KMS key and its alias "
    "alias/corvane-managed-secret-key were being made; a key may exist without the alias: "
    "check the alias and the keys described \"Corvane Snowflake KMS Key\"\n";
constexpr char kSecretWriteFirst[] =
    "keelmark: interrupted; finishing the write of the admin secret "
    "corvane-managed-accountadmin-secret first, for at most 90 s\n";
constexpr char kSecretWriteSecond[] =
    "keelmark: stopped by a second signal while the write of the admin secret "
    "corvane-managed-accountadmin-secret was in flight; its outcome is unknown: check the "
    "secret's current version (aws secretsmanager describe-secret --secret-id "
    "corvane-managed-accountadmin-secret)\n";
constexpr char kCreateAccountFirst[] =
    "keelmark: interrupted; ending CREATE ACCOUNT and asking Snowflake whether the account was "
    "made, for at most 35 s\n";
constexpr char kCreateAccountSecond[] =
    "keelmark: stopped by a second signal while CREATE ACCOUNT was in flight; whether the "
    "account was made is unknown: check SHOW ACCOUNTS under the ORGADMIN role\n";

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

// AWS refused the write (a 4xx answer), so it did not happen. Not so when the client retries
// that answer (throttling, a request time-out): it may end attempts of which an earlier one
// was applied and its answer lost. A create refused because the secret exists may be this
// run's own retried create, whose first answer was lost.
bool refusedWrite(const Error& e, bool creating) {
  const auto* service = errors::As<errors::AwsServiceError>(e);
  return service != nullptr && service->httpStatus >= 400 && service->httpStatus < 500 &&
         aws::Classify(e, true) == aws::RetryKind::kNone &&
         !(creating && service->code == "ResourceExistsException");
}

// Snowflake refused the statement with an error of its own, or it never left, so it did not
// run. Anything else (no answer, an interrupt, a cancellation) leaves it unknown.
bool refusedStatement(const Error& e) {
  if (errors::NotSent(e)) return true;
  const auto* refusal = errors::As<errors::SnowflakeError>(e);
  return refusal != nullptr && !refusal->code.empty() && refusal->code != "000604" &&
         !errors::Is<errors::TransportError>(e);
}

// "nothing was written", or "the admin secret <name> was written, account <name> was not
// created" and the like; the KMS key is named once the run has it, made or found.
std::string writtenSoFar(const NewSFAccountOutput& out, bool keyReady, bool secretUnknown,
                         bool accountUnknown, const std::string& account) {
  if (!out.SecretCreated && !secretUnknown && !out.AccountCreated && !accountUnknown) {
    if (!keyReady) return "nothing was written";
    return fmt::format(
        "the KMS key {} is in place, the admin secret {} was not written, account "
        "{} was not created",
        kKmsAlias, kSecretName, account);
  }
  const std::string secret =
      secretUnknown ? fmt::format("whether the admin secret {} was written is unknown", kSecretName)
                    : fmt::format("the admin secret {} was {}", kSecretName,
                                  out.SecretCreated ? "written" : "not written");
  const std::string created =
      accountUnknown ? fmt::format("whether account {} was created is unknown", account)
                     : fmt::format("account {} was {}", account,
                                   out.AccountCreated ? "created" : "not created");
  return secret + ", " + created;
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

Result<std::string> createKMSKey(const context::Context& ctx, aws::Kms& kms) {
  auto key =
      kms.CreateKey(ctx, aws::CreateKeyInput{.Description = std::string(kKmsKeyDescription)});
  if (!key) return Fail(Wrap(key.error(), "error creating kms key"));
  std::string arn;
  if (key->KeyMetadata && key->KeyMetadata->Arn) arn = *key->KeyMetadata->Arn;
  auto alias = kms.CreateAlias(ctx, aws::CreateAliasInput{std::string(kKmsAlias), arn});
  if (!alias) return Fail(Wrap(alias.error(), "error creating alias for kms key"));
  return arn;
}

Result<std::string> createAliasIfNotExists(const context::Context& ctx, aws::Session& session,
                                           InterruptNotices notices) {
  auto kms = session.Kms();
  auto lookup = checkAlias(ctx, *kms);
  if (!lookup) {
    return Fail(Wrap(lookup.error(), fmt::format("could not check if kms alias {} already exists",
                                                 kKmsAliasShortName)));
  }
  if (lookup->found) return lookup->targetKeyId;
  // A key without its alias would be orphaned (the next run makes another): once CreateKey is
  // sent, the alias follows whatever comes.
  if (const char* interrupted = ctx.CancelReason()) return Fail(Error(interrupted));
  const Notices finishing(notices, kKmsKeyFirst, kKmsKeySecond);
  auto arn = createKMSKey(context::Context::WithTimeout(kKmsKeyTimeout), *kms);
  if (!arn) {
    return Fail(Wrap(arn.error(), fmt::format("could not create kms key {}", kKmsAliasShortName)));
  }
  return arn;
}

Result<secretLookup> checkSecret(const context::Context& ctx, aws::SecretsManager& secrets) {
  logging::Debugf("checking whether the admin secret {} exists", kSecretName);
  auto described = secrets.DescribeSecret(ctx, aws::DescribeSecretInput{std::string(kSecretName)});
  if (!described) {
    if (awsutils::IsAnyError(described.error(), {"ResourceNotFoundException"})) {
      // The client's line before this one shows the refusal; for a first account it is the
      // answer expected.
      logging::Debugf("the admin secret {} does not exist yet, as expected before the first "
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
    return Fail(Error(fmt::format("cannot tell which account secret {} holds the admin password "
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
                                  const std::string& statement, bool* answered) {
  auto text = conn.QueryRowString(ctx, statement);
  if (!text) {
    return Fail(Wrap(text.error(), "error returned while attempting to run CreateAccount command"));
  }
  if (answered != nullptr) *answered = true;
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

std::pair<NewSFAccountOutput, std::optional<errors::Error>> NewSnowflakeAccount(
    const context::Context& ctx, const NewSFAccountInput& input, sfclient::Driver& driver,
    InterruptNotices notices) {
  NewSFAccountOutput out;
  const std::string accountName = std::string(kAccountPrefix) + input.SFNewAccountName;
  const std::string hostName = accountName + "." + std::string(kSnowflakeServiceDomain);
  out.TargetAccount = input.AWSAccountID;
  out.URL = hostName;
  out.Mode = input.DryRun           ? "dry run"
             : input.TestConnection ? "connectivity check"
                                    : "create account";
  bool keyReady = false;        // the KMS key and its alias exist
  bool secretUnknown = false;   // the secret's write could not be read back
  bool accountUnknown = false;  // nor CREATE ACCOUNT's outcome asked after
  // An interrupt is said first, whatever step it cut short, and then what the run wrote: the
  // step's own message would send the operator the wrong way.
  const auto fail = [&](Error e) {
    if (const char* interrupted = ctx.CancelReason()) {
      const std::string head = fmt::format(
          "{}; {}", interrupted,
          writtenSoFar(out, keyReady, secretUnknown, accountUnknown, input.SFNewAccountName));
      e = e.String() == interrupted ? Error(head) : Wrap(std::move(e), head);
    }
    return std::pair{out, std::optional<Error>(std::move(e))};
  };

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
  auto keyId = createAliasIfNotExists(ctx, *input.AWSSession, notices);
  if (!keyId) return fail(keyId.error());
  keyReady = true;
  logging::Debugf("KMS key {}", *keyId);

  // An interrupt ends the run here at the latest; once begun, the write is seen through, so
  // that the record says truly whether the secret was replaced.
  if (const char* interrupted = ctx.CancelReason()) return fail(Error(interrupted));
  // The token names the version written, so that a write whose answer never came can be
  // looked for.
  auto token = crypto::NewUuid();
  if (!token) return fail(token.error());
  {
    const Notices finishing(notices, kSecretWriteFirst, kSecretWriteSecond);
    const auto writeCtx = context::Context::WithTimeout(kSecretWriteTimeout);
    logging::Debugf("{} the admin secret {}", existing->exists ? "updating" : "creating",
                    kSecretName);
    auto arn = existing->exists ? updateAdminSecret(writeCtx, *secrets, input, *keyId,
                                                    password.get(), accountName, hostName, *token)
                                : createAdminSecret(writeCtx, *secrets, input, *keyId,
                                                    password.get(), accountName, hostName, *token);
    if (!arn && !refusedWrite(arn.error(), !existing->exists)) {
      logging::Debugf("no answer to the write of {}; reading it back", kSecretName);
      auto written = writtenSecretVersion(context::Context::WithTimeout(kSettleTimeout), *secrets,
                                          *token);
      if (!written) {
        secretUnknown = true;
        return fail(Error(fmt::format(
            "{} (the write's outcome is unknown: check whether version {} is the current one of "
            "secret {}; reading it back failed: {})",
            arn.error().String(), *token, kSecretName, written.error().String())));
      }
      if (*written) arn = **written;
    }
    if (!arn) return fail(arn.error());
    out.SecretCreated = true;
    out.SecretARN = *arn;
  }

  out.CommandRun = redactedStatement(values);
  if (input.DryRun) {
    out.Success = true;
    return {out, std::nullopt};
  }
  if (const char* interrupted = ctx.CancelReason()) return fail(Error(interrupted));

  logging::Debugf("creating account {}: {}", input.SFNewAccountName, out.CommandRun);
  const Wiped statement(createAccountStatement(values, password.get()));
  const Notices finishing(notices, kCreateAccountFirst, kCreateAccountSecond);
  bool answered = false;
  auto url = createAccount(ctx, *conn, statement.get(), &answered);
  if (!url && !answered && !refusedStatement(url.error())) {
    // Interrupted, timed out or cut off: the account may have been made all the same.
    logging::Debugf("no answer to CREATE ACCOUNT; asking whether account {} exists",
                    input.SFNewAccountName);
    auto made = accountExists(context::Context::WithTimeout(kSettleTimeout), *conn,
                              input.SFNewAccountName);
    if (!made) {
      accountUnknown = true;
      return fail(Error(fmt::format(
          "{} (whether account {} was created is unknown: check SHOW ACCOUNTS LIKE '{}' under "
          "the ORGADMIN role; asking again failed: {})",
          url.error().String(), input.SFNewAccountName, input.SFNewAccountName,
          made.error().String())));
    }
    out.AccountCreated = *made;
    if (*made) {
      return fail(Error(fmt::format("{} (account {} was created all the same)",
                                    url.error().String(), input.SFNewAccountName)));
    }
  }
  if (!url) return fail(url.error());
  out.Success = true;
  out.AccountCreated = true;
  out.URL = *url;
  return {out, std::nullopt};
}

}  // namespace keelmark
