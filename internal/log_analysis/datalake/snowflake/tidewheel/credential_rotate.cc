#include "internal/log_analysis/datalake/snowflake/tidewheel/credential_rotate.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "internal/log_analysis/datalake/snowflake/auth.h"
#include "internal/log_analysis/datalake/snowflake/tidewheel/setup_connection.h"
#include "pkg/awsutils/awsutils.h"
#include "pkg/crypto/crypto.h"
#include "pkg/log/log.h"
#include "pkg/sfclient/jwt.h"
#include "pkg/sfclient/sqltext.h"
#include "pkg/sfclient/wire.h"

namespace tidewheel {
namespace {

// Records go to the process-wide logger with the error that led to them.
void logError(std::string message, const errors::Error& err) {
  logging::Error(std::move(message), {{"error", err}});
}

std::string_view actionName(RotationAction action) {
  switch (action) {
    case RotationAction::kActionRotate:
      return "rotate (new primary, old primary as secondary)";
    case RotationAction::kActionReplaceBoth:
      return "replace both keys";
    case RotationAction::kActionReplacePrimary:
      return "replace the primary key";
    case RotationAction::kActionRevert:
      return "revert";
  }
  return "unknown";
}

std::string fingerprints(std::string_view key1, std::string_view key2) {
  return fmt::format("key 1 {}, key 2 {}", snowutils::PublicKeyFingerprint(key1),
                     snowutils::PublicKeyFingerprint(key2));
}

bool complete(const std::string& publicKey, const std::string& privateKey,
              const std::string& createTimestamp) {
  return !publicKey.empty() && !privateKey.empty() && !createTimestamp.empty();
}

// The per-slot test: a login with the slot's key through a handle of its own, closed at once.
struct slotCheck {
  bool loggedIn = false;
  bool withKey = false;
};

Result<slotCheck> checkSlot(const context::Context& ctx, const CorvaneCredentialRotator& r,
                            bool primary) {
  auto session = getNewSFSession(
      ctx, credentialRotatorSFSetup{r.awsSession, r.childSecretName, r.sfDriver}, primary);
  if (!session) return Fail(session.error());
  slotCheck out;
  auto pinged = session->dbSession->Ping(ctx);
  out.loggedIn = pinged.has_value();
  out.withKey = session->config.Authenticator == sfclient::Authenticator::kSnowflakeJwt;
  (void)session->dbSession->Close();
  const auto offered = out.withKey ? sfclient::PublicKeyFingerprint(session->config.PrivateKey)
                                   : Result<std::string>("a password");
  logging::Debug(fmt::format("{}: slot {} with {} {}", r.childSecretName, primary ? 1 : 2,
                             offered.value_or("an unreadable key"),
                             out.loggedIn ? "logs in" : "does not log in"),
                 pinged ? std::vector<logging::Field>{}
                        : std::vector<logging::Field>{{"error", pinged.error()}});
  // Only Snowflake's refusal says the key is bad. Anything else (no answer, a 5xx, an interrupt)
  // says nothing about it, and replacing a key that works would lock out its users.
  if (!pinged && !sfclient::IsCredentialRefusal(pinged.error())) {
    return Fail(errors::Wrap(pinged.error(), fmt::format("could not check the keys in {}, slot {}",
                                                         r.childSecretName, primary ? 1 : 2)));
  }
  return out;
}

// A Secrets Manager version id (a ClientRequestToken, 32 to 64 characters) that only `base`
// and `purpose` decide, shaped as a UUID.
std::string versionToken(std::string_view purpose, std::string_view base) {
  const std::string hex =
      crypto::HexLower(crypto::Sha256(fmt::format("tidewheel {} {}", purpose, base)));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

}  // namespace

Result<void> RotateCredentials(const context::Context& ctx, CredentialRotator& rotator) {
  RotationAction action = RotationAction::kActionRotate;
  if (auto checked = rotator.CheckKeys(ctx); !checked) {
    const errors::Error& err = checked.error();
    // A chain may hold several kinds; the admin session's failure outranks the key failures.
    if (errors::Is<errors::RootSessionFailure>(err)) {
      logError("error encountered in RotateCredentials: failed to log in using provided admin keys",
               err);
      return Fail(err);
    }
    if (errors::Is<errors::PrimaryKVError>(err)) {
      logError("error encountered in RotateCredentials: primary key validation failed", err);
      action = RotationAction::kActionReplacePrimary;
    } else if (errors::Is<errors::CompleteKVError>(err)) {
      logError(
          "error encountered in RotateCredentials: both primary and secondary key validation "
          "failed",
          err);
      action = RotationAction::kActionReplaceBoth;
    } else {
      logError("error encountered in RotateCredentials while checking keys", err);
      return Fail(err);
    }
  }

  logging::Debugf("key check done; action: {}", actionName(action));

  // Kinds from GetSecret are not looked at: the action is settled by the check alone.
  auto secret = rotator.GetSecret();
  if (!secret) {
    return Fail(
        errors::Wrap(secret.error(), "error in RotateCredentials while retrieving AWS secret"));
  }
  // Every write of the run, reverts included, is handed this same record as read at the start.
  snowutils::SnowflakeSecret& record = **secret;

  if (auto made = rotator.CreateNewKey(action); !made) {
    return Fail(errors::Wrap(made.error(), "error in RotateCredentials while creating new keys"));
  }
  // The last moment an interrupt stops the run with nothing written: from the secret's write
  // on, it leads through the reverts.
  if (const char* interrupted = ctx.CancelReason()) {
    return Fail(errors::Error(
        fmt::format("rotation stopped before anything was written: {}", interrupted)));
  }
  if (auto written = rotator.UpdateSecret(record, action); !written) {
    return Fail(
        errors::Wrap(written.error(), "error in RotateCredentials while updating AWS secret"));
  }

  if (auto set = rotator.UpdateSnowflakeUser(ctx, action); !set) {
    const errors::Error& setErr = set.error();
    logError("error in RotateCredentials while setting snowflake RSA", setErr);
    // The secret is another run's now; putting this run's reading back would undo that one.
    if (errors::Is<errors::SecretSuperseded>(setErr)) return Fail(setErr);
    logging::Debugf("putting the secret back");
    if (auto reverted = rotator.UpdateSecret(record, RotationAction::kActionRevert); !reverted) {
      logError("error in RotateCredentials reverting AWS secret for snowflake RSA set failure",
               setErr);
      return Fail(errors::Wrap(setErr, "error reverting secret: " + reverted.error().String()));
    }
    return Fail(setErr);
  }

  // Any failure here, whatever its kind, means the new keys are not to be trusted.
  logging::Debugf("validating the new keys");
  auto validated = rotator.CheckKeys(ctx);
  if (validated) return {};
  const errors::Error& validationErr = validated.error();
  logging::Debugf("validation failed; putting the secret and then snowflake back");

  if (auto reverted = rotator.UpdateSecret(record, RotationAction::kActionRevert); !reverted) {
    // Snowflake keeps the new keys too, so the two stores still agree.
    logError("error in RotateCredentials reverting AWS secret after validation failure",
             validationErr);
    return Fail(errors::Wrap(
        validationErr,
        "error reverting AWS secret after validation failure: " + reverted.error().String()));
  }
  // The run's context may be the reason for the revert (an interrupt): the revert has a time
  // limit of its own.
  if (auto reverted = rotator.UpdateSnowflakeUser(context::Context::WithTimeout(kWriteTimeout),
                                                  RotationAction::kActionRevert);
      !reverted) {
    logError("error in RotateCredentials reverting snowflake key after validation failure",
             validationErr);
    return Fail(errors::Wrap(validationErr, "error reverting SF secret after validation failure: " +
                                                reverted.error().String()));
  }
  return Fail(errors::Wrap(
      validationErr,
      "post-rotation key validation failure in RotateCredentials, original keys reverted"));
}

KeyPairText::~KeyPairText() { crypto::Wipe(privateKey); }

keyHolder::~keyHolder() {
  crypto::Wipe(NewPrivateKey);
  crypto::Wipe(NewPrivateKey2);
  crypto::Wipe(PrivateKey1);
  crypto::Wipe(PrivateKey2);
}

Result<KeyPairText> createNewKey(int bits) {
  auto pair = snowutils::GenerateRSA(bits);
  if (!pair) return Fail(pair.error());

  auto publicKey = snowutils::PublicKeyText(pair->publicKey);
  if (!publicKey) return Fail(publicKey.error());
  KeyPairText out;
  out.publicKey = std::move(*publicKey);

  auto pem = snowutils::ExportRsaPrivateKeyAsPemStr(pair->privateKey);
  if (!pem) return Fail(pem.error());
  out.privateKey = std::move(*pem);
  return out;
}

Result<std::unique_ptr<snowutils::SnowflakeSecret>> getSecretValue(const context::Context& ctx,
                                                                   aws::SecretsManager& secrets,
                                                                   const std::string& secretName,
                                                                   std::string* versionId) {
  auto described = secrets.DescribeSecret(ctx, aws::DescribeSecretInput{.SecretId = secretName});
  if (!described) {
    return Fail(errors::Error(fmt::format("could not retrieve ARN for {}", secretName)));
  }
  auto value = secrets.GetSecretValue(
      ctx, aws::GetSecretValueInput{.SecretId = described->ARN.value_or("")});
  if (!value) {
    return Fail(errors::Error(fmt::format("could not retrieve secret value for {}: {}", secretName,
                                          value.error().String())));
  }
  if (value->SecretBinary) crypto::Wipe(*value->SecretBinary);
  if (versionId != nullptr) *versionId = value->VersionId.value_or("");
  if (!value->SecretString) {
    return Fail(
        errors::Error(fmt::format("could not retrieve a non-nil secret value for {}", secretName)));
  }
  auto secret = std::make_unique<snowutils::SnowflakeSecret>();
  auto read = snowutils::UnmarshalSnowflakeSecret(*value->SecretString, *secret);
  crypto::Wipe(*value->SecretString);
  if (!read) {
    return Fail(errors::Error(fmt::format("could not unmarshall secret value for {}", secretName)));
  }

  const snowutils::SnowflakeSecret& s = *secret;
  if (complete(s.PublicKey1, s.PrivateKey1, s.PrivateKey1CreateTimestamp)) {
    if (s.Account.empty() || s.User.empty() || s.Warehouse.empty() || s.Host.empty()) {
      return Fail(
          errors::Error(fmt::format("snowflake config information missing for {}", secretName)));
    }
    // The name goes into ALTER USER; refusing it here keeps a bad secret from being rewritten.
    if (!sfclient::IsPlainIdentifier(s.User)) {
      return Fail(errors::Error(fmt::format(
          "snowflake user name in {} is not a plain identifier (letters, digits, underscores and "
          "dollar signs, beginning with a letter or underscore)",
          secretName)));
    }
    return secret;
  }
  if (complete(s.PublicKey2, s.PrivateKey2, s.PrivateKey2CreateTimestamp)) {
    return Fail(errors::NewPrimaryKVError(fmt::format("Primary key missing for {}", secretName)));
  }
  return Fail(errors::NewCompleteKVError(fmt::format("Both keys missing for {}", secretName)));
}

Result<void> CorvaneCredentialRotator::CheckKeys(const context::Context& ctx) {
  if (auto pinged = rootDBSession->Ping(ctx); !pinged) {
    return Fail(errors::NewRootSessionFailure(pinged.error().String()));
  }
  auto primary = checkSlot(ctx, *this, true);
  if (!primary) return Fail(primary.error());
  if (primary->loggedIn && primary->withKey) return {};

  auto secondary = checkSlot(ctx, *this, false);
  if (!secondary) return Fail(secondary.error());
  if (secondary->loggedIn && secondary->withKey) {
    return Fail(
        errors::NewPrimaryKVError("primary KV failure, secondary KV verified successfully"));
  }
  return Fail(errors::NewCompleteKVError("primary and secondary KV failure"));
}

Result<void> CorvaneCredentialRotator::CreateNewKey(RotationAction action) {
  auto first = keyMaker(secretSizeBits);
  if (!first) return Fail(errors::Wrap(first.error(), "failed to create new RSA key"));
  keyHolder.NewPublicKey = std::move(first->publicKey);
  crypto::Wipe(keyHolder.NewPrivateKey);
  keyHolder.NewPrivateKey.swap(first->privateKey);
  logging::Debugf("{}: made new key {}", childSecretName,
                  snowutils::PublicKeyFingerprint(keyHolder.NewPublicKey));
  if (action != RotationAction::kActionReplaceBoth) return {};

  auto second = keyMaker(secretSizeBits);
  if (!second) return Fail(errors::Wrap(second.error(), "failed to create 2nd new RSA key"));
  keyHolder.NewPublicKey2 = std::move(second->publicKey);
  crypto::Wipe(keyHolder.NewPrivateKey2);
  keyHolder.NewPrivateKey2.swap(second->privateKey);
  logging::Debugf("{}: made second new key {}", childSecretName,
                  snowutils::PublicKeyFingerprint(keyHolder.NewPublicKey2));
  return {};
}

Result<std::unique_ptr<snowutils::SnowflakeSecret>> CorvaneCredentialRotator::GetSecret() {
  auto secrets = awsSession->SecretsManager();
  auto secret =
      getSecretValue(context::Context::Background(), *secrets, childSecretName, &readVersionId);
  if (!secret) return Fail(secret.error());
  snowutils::SnowflakeSecret& s = **secret;
  // A public key that is not its private key's (edited by hand, half-written by an older tool)
  // would go into Snowflake and lose that slot's logins: the key derived is used and written.
  const std::pair<const std::string*, std::string*> slots[] = {{&s.PrivateKey1, &s.PublicKey1},
                                                               {&s.PrivateKey2, &s.PublicKey2}};
  for (size_t slot = 0; slot < 2; ++slot) {
    const auto [privateKey, publicKey] = slots[slot];
    if (privateKey->empty()) continue;
    // A key that does not parse is the slot check's to report.
    auto method = snowflake::determineAuth(*privateKey, "");
    if (!method || !method->PrivateKey) continue;
    auto derived = snowutils::PublicKeyText(method->PrivateKey);
    if (!derived || *derived == *publicKey) continue;
    logging::Warn(fmt::format(
        "{}: the public key of slot {} is not the one of its private key; the key derived from "
        "the private key is used and written back",
        childSecretName, slot + 1));
    *publicKey = std::move(*derived);
  }
  keyHolder.PublicKey1 = s.PublicKey1;
  keyHolder.PrivateKey1 = s.PrivateKey1;
  keyHolder.PublicKey2 = s.PublicKey2;
  keyHolder.PrivateKey2 = s.PrivateKey2;
  childUserName = s.User;
  logging::Debugf("{}: read the secret of user {}: {}", childSecretName, childUserName,
                  fingerprints(s.PublicKey1, s.PublicKey2));
  return secret;
}

Result<void> CorvaneCredentialRotator::UpdateSecret(snowutils::SnowflakeSecret& secret,
                                                    RotationAction action) {
  auto secrets = awsSession->SecretsManager();
  if (secret.Port.empty()) secret.Port = "443";

  snowutils::SnowflakeSecret next;
  next.Account = secret.Account;
  next.Host = secret.Host;
  next.Port = secret.Port;
  next.User = secret.User;
  next.Warehouse = secret.Warehouse;
  // Each creation time is read from the clock on its own, as the two keys are made apart.
  const auto now = [this] { return timeutil::Rfc3339Local(clock->Now()); };
  switch (action) {
    case RotationAction::kActionRotate:
      next.PrivateKey1 = keyHolder.NewPrivateKey;
      next.PrivateKey1CreateTimestamp = now();
      next.PrivateKey2 = secret.PrivateKey1;
      next.PrivateKey2CreateTimestamp = secret.PrivateKey1CreateTimestamp;
      next.PublicKey1 = keyHolder.NewPublicKey;
      next.PublicKey2 = secret.PublicKey1;
      break;
    case RotationAction::kActionReplaceBoth:
      next.PrivateKey1 = keyHolder.NewPrivateKey;
      next.PrivateKey1CreateTimestamp = now();
      next.PrivateKey2 = keyHolder.NewPrivateKey2;
      next.PrivateKey2CreateTimestamp = now();
      next.PublicKey1 = keyHolder.NewPublicKey;
      next.PublicKey2 = keyHolder.NewPublicKey2;
      break;
    case RotationAction::kActionReplacePrimary:
      next.PrivateKey1 = keyHolder.NewPrivateKey;
      next.PrivateKey1CreateTimestamp = now();
      next.PrivateKey2 = secret.PrivateKey2;
      next.PrivateKey2CreateTimestamp = secret.PrivateKey2CreateTimestamp;
      next.PublicKey1 = keyHolder.NewPublicKey;
      next.PublicKey2 = secret.PublicKey2;
      break;
    case RotationAction::kActionRevert:
      next.PrivateKey1 = secret.PrivateKey1;
      next.PrivateKey1CreateTimestamp = secret.PrivateKey1CreateTimestamp;
      next.PrivateKey2 = secret.PrivateKey2;
      next.PrivateKey2CreateTimestamp = secret.PrivateKey2CreateTimestamp;
      next.PublicKey1 = secret.PublicKey1;
      next.PublicKey2 = secret.PublicKey2;
      break;
    default:
      return Fail(errors::Error("unexpected input for UpdateSecret action"));
  }

  aws::UpdateSecretInput request;
  request.SecretId = childSecretName;
  request.SecretString = snowutils::MarshalSnowflakeSecret(next);
  request.Description =
      fmt::format("Stores the Corvane Snowflake credentials for the {} user", secret.User);
  request.KmsKeyId = childSecretKMSKey;
  // The version this write makes is named after the one it follows (the version read, or the
  // forward write a revert undoes). Secrets Manager refuses a second version of that name with
  // other content, so of two runs that read the same version only one can write; a retry of
  // this write, with the same name and content, is taken as the same write.
  const bool revert = action == RotationAction::kActionRevert;
  const std::string token =
      versionToken(revert ? "revert" : "rotate", revert ? writtenVersionId : readVersionId);
  request.ClientRequestToken = token;
  // Never cut short by an interrupt: a write half done is worse than one seen through.
  auto updated = secrets->UpdateSecret(context::Context::WithTimeout(kWriteTimeout), request);
  crypto::Wipe(*request.SecretString);
  if (!updated) {
    errors::Error cause = updated.error();
    if (awsutils::IsAnyError(cause, {"ResourceExistsException"})) {
      constexpr char kSuperseded[] = "another rotation changed the secret since this one read it";
      cause = errors::Wrap(std::move(cause), kSuperseded, errors::SecretSuperseded{{kSuperseded}});
    }
    return Fail(errors::Wrap(std::move(cause), fmt::format("could not update the {} secret in "
                                                           "UpdateSecret:",
                                                           childSecretARN)));
  }
  writtenVersionId = token;
  logging::Debugf("{}: secret written ({}): {}", childSecretName, actionName(action),
                  fingerprints(next.PublicKey1, next.PublicKey2));
  return {};
}

Result<std::string> CorvaneCredentialRotator::currentVersion(const context::Context& ctx) {
  auto described = awsSession->SecretsManager()->DescribeSecret(
      ctx, aws::DescribeSecretInput{.SecretId = childSecretName});
  if (!described) return Fail(described.error());
  for (const auto& [version, stages] : described->VersionIdsToStages) {
    if (std::find(stages.begin(), stages.end(), "AWSCURRENT") != stages.end()) return version;
  }
  return std::string();
}

Result<void> CorvaneCredentialRotator::UpdateSnowflakeUser(const context::Context& ctx,
                                                           RotationAction action) {
  auto conn = rootDBSession->Conn(ctx);
  if (!conn) {
    return Fail(
        errors::Wrap(conn.error(), "could not extablish connection to Snowflake to rotate keys"));
  }
  std::string key1;
  std::string key2;
  switch (action) {
    case RotationAction::kActionRotate:
      key1 = keyHolder.NewPublicKey;
      key2 = keyHolder.PublicKey1;
      break;
    case RotationAction::kActionReplaceBoth:
      key1 = keyHolder.NewPublicKey;
      key2 = keyHolder.NewPublicKey2;
      break;
    case RotationAction::kActionReplacePrimary:
      key1 = keyHolder.NewPublicKey;
      key2 = keyHolder.PublicKey2;
      break;
    case RotationAction::kActionRevert:
      key1 = keyHolder.PublicKey1;
      key2 = keyHolder.PublicKey2;
      break;
    default:
      return Fail(errors::Error("unexpected input for UpdateSnowflakeUser action"));
  }
  // The name comes from the secret and is written into the statement as it is.
  if (!sfclient::IsPlainIdentifier(childUserName)) {
    return Fail(errors::Error(
        "cannot set the RSA keys of a Snowflake user whose name is not a plain identifier "
        "(letters, digits, underscores and dollar signs, beginning with a letter or underscore)"));
  }
  if (auto role = conn->Exec(ctx, "USE ROLE SECURITYADMIN"); !role) {
    return Fail(errors::Wrap(role.error(), "could not assume useradmin role"));
  }
  // Right before Snowflake changes: a run that wrote the secret after this one owns both
  // stores now, and this one must leave them, its own write included, to it.
  if (action != RotationAction::kActionRevert) {
    if (auto current = currentVersion(ctx); !current) {
      return Fail(errors::Wrap(current.error(), fmt::format("could not check the {} secret before "
                                                            "setting snowflake",
                                                            childSecretName)));
    } else if (*current != writtenVersionId) {
      std::string text = fmt::format(
          "another rotation changed the {} secret after this one wrote it; snowflake and the "
          "secret are left to it",
          childSecretName);
      return Fail(errors::Error(text, errors::SecretSuperseded{{text}}));
    }
  }
  const std::string statement =
      fmt::format("ALTER USER {} SET RSA_PUBLIC_KEY = {} RSA_PUBLIC_KEY_2 = {}", childUserName,
                  sfclient::QuoteLiteral(key1), sfclient::QuoteLiteral(key2));
  if (auto set = conn->Exec(ctx, statement); !set) {
    return Fail(
        errors::Wrap(set.error(), fmt::format("could not set {} new RSA 1 value", childUserName)));
  }
  logging::Debugf("{}: snowflake user {} set ({}): {}", childSecretName, childUserName,
                  actionName(action), fingerprints(key1, key2));
  // The session serves only this run's statements, all of them under this role: the next
  // check or write need not log in again.
  conn->KeepForReuse();
  // The keys are set; a connection that cannot be handed back changes nothing about that.
  (void)conn->Close();
  return {};
}

}  // namespace tidewheel
