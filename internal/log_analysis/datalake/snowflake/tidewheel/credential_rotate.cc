#include "internal/log_analysis/datalake/snowflake/tidewheel/credential_rotate.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "internal/log_analysis/datalake/snowflake/auth.h"
#include "internal/log_analysis/datalake/snowflake/tidewheel/setup_connection.h"
#include "internal/log_analysis/datalake/snowflake/tidewheel/snowflake_keys.h"
#include "pkg/awsutils/awsutils.h"
#include "pkg/crypto/crypto.h"
#include "pkg/log/log.h"
#include "pkg/sfclient/jwt.h"
#include "pkg/sfclient/sqltext.h"
#include "pkg/sfclient/text.h"
#include "pkg/sfclient/wire.h"

namespace tidewheel {
namespace {

constexpr char kNoConnection[] = "could not extablish connection to Snowflake to rotate keys";
constexpr char kNoRole[] = "could not assume useradmin role";
constexpr std::string_view kUserAdminRole = "SECURITYADMIN";

// Records go to the process-wide logger with the error that led to them.
void logError(std::string message, const errors::Error& err) {
  logging::Error(std::move(message), {{"error", err}});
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
  std::string versionId;  // of the secret the slot's key was read from
};

Result<slotCheck> checkSlot(const context::Context& ctx, const CorvaneCredentialRotator& r,
                            bool primary) {
  auto session = getNewSFSession(
      ctx, credentialRotatorSFSetup{r.awsSession, r.childSecretName, r.sfDriver}, primary);
  if (!session) return Fail(session.error());
  slotCheck out;
  out.versionId = session->secretVersionId;
  auto pinged = session->dbSession->Ping(ctx);
  out.loggedIn = pinged.has_value();
  out.withKey = session->config.Authenticator == sfclient::Authenticator::kSnowflakeJwt;
  (void)session->dbSession->Close();
  const auto offered = out.withKey ? sfclient::PublicKeyFingerprint(session->config.PrivateKey)
                                   : Result<std::string>("a password");
  logging::Debug(fmt::format("{}: slot {} with {} {}", r.childUserName, primary ? 1 : 2,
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

// The key a stored public-key text stands for: base64 of a DER SubjectPublicKeyInfo, or of a
// PKCS#1 RSAPublicKey under "RSA PUBLIC KEY", with or without PEM armour and line breaks.
EVP_PKEY* decodePublicKey(std::string_view text) {
  std::string body;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!line.starts_with("-----")) {
      for (char c : line) {
        if (!std::isspace(static_cast<unsigned char>(c))) body += c;
      }
    }
    start = end + 1;
  }
  auto der = crypto::Base64Decode(body);
  if (!der || der->empty()) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  const long len = static_cast<long>(der->size());
  if (text.find("RSA PUBLIC KEY") != std::string_view::npos) {
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
  }
  return d2i_PUBKEY(nullptr, &p, len);
}

// Whether two public-key texts hold the same key, whatever their form.
bool samePublicKey(std::string_view a, std::string_view b) {
  EVP_PKEY* x = decodePublicKey(a);
  EVP_PKEY* y = decodePublicKey(b);
  const bool same = x != nullptr && y != nullptr && EVP_PKEY_eq(x, y) == 1;
  EVP_PKEY_free(x);
  EVP_PKEY_free(y);
  return same;
}

// Gives each slot the public key derived from its private key. A public key that is not its
// private key's (edited by hand, half-written by an older tool) would go into Snowflake and lose
// that slot's logins, so it is replaced with a warning; the same key in another form quietly.
void useDerivedPublicKeys(snowutils::SnowflakeSecret& s, const std::string& secretName) {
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
    if (!samePublicKey(*publicKey, *derived)) {
      logging::Warn(fmt::format(
          "{}: the public key of slot {} is not the one of its private key; the key derived from "
          "the private key is used and written back",
          secretName, slot + 1));
    }
    *publicKey = std::move(*derived);
  }
}

// Where a write left its store, from its settled outcome: `applied` is the state the write
// makes, `before` the one it found.
StoreState afterWrite(const errors::Written& w, StoreState before, StoreState applied) {
  switch (w.outcome) {
    case errors::Outcome::kApplied:
      return applied;
    case errors::Outcome::kNotApplied:
      return before;
    case errors::Outcome::kUnknown:
      return StoreState::kMayHoldNew;
    case errors::Outcome::kLeftToOther:
      return StoreState::kLeftToOther;
  }
  return StoreState::kMayHoldNew;
}

// A write to `store` is in flight: until it settles, the store may hold either keys.
void beginWrite(RotationReport& report, StoreState& store) {
  if (!report.onChange) return;
  const StoreState settled = store;
  store = StoreState::kMayHoldNew;
  report.onChange(report);
  store = settled;
}

void settle(RotationReport& report, StoreState& store, StoreState state) {
  store = state;
  if (report.onChange) report.onChange(report);
}

// Whether the store may hold this run's new keys.
bool mayHoldNew(StoreState state) {
  return state == StoreState::kNewKeys || state == StoreState::kMayHoldNew;
}

// The texts of one way back: the log records and the prefixes of the returned error.
struct revertTexts {
  std::string_view secretFailure;
  std::string_view secretPrefix;
  std::string_view snowflakeFailure;
  std::string_view snowflakePrefix;
};

// Puts the secret back and then Snowflake, after `cause` ended the run's forward path. Snowflake
// is set only where it may hold this run's keys, and only once the secret no longer does: put
// back, or found to be another run's. In the latter case Snowflake is set to that run's keys, as
// this run may have overwritten them.
Result<void> revertBoth(const context::Context& ctx, CredentialRotator& rotator,
                        snowutils::SnowflakeSecret& record, RotationReport& report,
                        const errors::Error& cause, const revertTexts& texts) {
  // The run's context may be the reason for the revert (an interrupt): Snowflake's revert has
  // a time limit of its own, within the grace of the interrupt.
  const context::Context revertCtx = ctx.SeeThrough(kWriteTimeout, kInterruptGrace);
  beginWrite(report, report.secret);
  const errors::Written secret = rotator.UpdateSecret(record, RotationAction::kActionRevert);
  settle(report, report.secret, afterWrite(secret, report.secret, StoreState::kPutBack));
  if (!secret.ok()) {
    logError(std::string(texts.secretFailure), cause);
    if (report.secret == StoreState::kLeftToOther && mayHoldNew(report.snowflake)) {
      beginWrite(report, report.snowflake);
      const errors::Written set =
          rotator.UpdateSnowflakeUser(revertCtx, RotationAction::kActionRevert);
      settle(report, report.snowflake, afterWrite(set, report.snowflake, StoreState::kLeftToOther));
    }
    return Fail(errors::Wrap(cause, std::string(texts.secretPrefix) + secret.error->String()));
  }
  if (!mayHoldNew(report.snowflake)) return {};
  beginWrite(report, report.snowflake);
  const errors::Written set = rotator.UpdateSnowflakeUser(revertCtx, RotationAction::kActionRevert);
  // Another run's write was found current: both stores are its now.
  if (set.outcome == errors::Outcome::kLeftToOther) report.secret = StoreState::kLeftToOther;
  settle(report, report.snowflake, afterWrite(set, report.snowflake, StoreState::kPutBack));
  if (!set.ok()) {
    logError(std::string(texts.snowflakeFailure), cause);
    return Fail(errors::Wrap(cause, std::string(texts.snowflakePrefix) + set.error->String()));
  }
  return {};
}

}  // namespace

std::string_view ActionName(RotationAction action) {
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

bool StoresAgree(const RotationReport& report) {
  const auto before = [](StoreState s) {
    return s == StoreState::kNotWritten || s == StoreState::kPutBack;
  };
  // As before the run: they agreed only if the key check found the secret's primary logging in.
  if (before(report.secret) && before(report.snowflake)) {
    // Snowflake put back holds the keys of the secret as read: the two agree again.
    if (report.snowflake == StoreState::kPutBack) return true;
    return !report.action || *report.action == RotationAction::kActionRotate;
  }
  return report.secret == report.snowflake &&
         (report.secret == StoreState::kNewKeys || report.secret == StoreState::kLeftToOther);
}

std::string StoresText(const RotationReport& report) {
  // Said plainly: an application reading the secret may be refused until then.
  const std::string_view disagree =
      StoresAgree(report) ? "" : "; the two may not agree until tidewheel runs again";
  if (report.secret == StoreState::kNotWritten && report.snowflake == StoreState::kNotWritten) {
    return fmt::format("nothing was written{}", disagree);
  }
  if (report.secret == StoreState::kLeftToOther && report.snowflake == StoreState::kLeftToOther) {
    return "secret and snowflake left to another rotation";
  }
  const auto words = [](StoreState state, std::string_view putBack) -> std::string_view {
    switch (state) {
      case StoreState::kNotWritten:
        return "not written";
      case StoreState::kNewKeys:
        return "has the new keys";
      case StoreState::kPutBack:
        return putBack;
      case StoreState::kMayHoldNew:
        return "may have the new keys";
      case StoreState::kLeftToOther:
        return "left to another rotation";
    }
    return "unknown";
  };
  return fmt::format("secret {}, snowflake {}{}", words(report.secret, "put back"),
                     words(report.snowflake, "has its old keys"), disagree);
}

Result<void> RotateCredentials(const context::Context& ctx, CredentialRotator& rotator,
                               RotationReport* reportTo) {
  RotationReport unreported;
  RotationReport& report = reportTo != nullptr ? *reportTo : unreported;
  // Every step line names the user, as two users are rotated one after the other.
  const auto step = [&report](std::string_view what) {
    logging::Debug(report.user.empty() ? std::string(what)
                                       : fmt::format("{}: {}", report.user, what));
  };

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
  report.action = action;
  step(fmt::format("key check done; action: {}", ActionName(action)));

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
  beginWrite(report, report.secret);
  const errors::Written written = rotator.UpdateSecret(record, action);
  settle(report, report.secret, afterWrite(written, report.secret, StoreState::kNewKeys));
  if (!written.ok()) {
    return Fail(
        errors::Wrap(*written.error, "error in RotateCredentials while updating AWS secret"));
  }

  beginWrite(report, report.snowflake);
  const errors::Written set = rotator.UpdateSnowflakeUser(ctx, action);
  // The secret is another run's now; putting this run's reading back would undo that one.
  if (set.outcome == errors::Outcome::kLeftToOther) report.secret = StoreState::kLeftToOther;
  settle(report, report.snowflake, afterWrite(set, report.snowflake, StoreState::kNewKeys));
  if (!set.ok()) {
    const errors::Error& setErr = *set.error;
    logError("error in RotateCredentials while setting snowflake RSA", setErr);
    if (set.outcome == errors::Outcome::kLeftToOther) return Fail(setErr);
    step("putting the secret and then snowflake back");
    if (auto reverted =
            revertBoth(ctx, rotator, record, report, setErr,
                       {"error in RotateCredentials reverting AWS secret for snowflake RSA set "
                        "failure",
                        "error reverting secret: ",
                        "error in RotateCredentials reverting snowflake key for snowflake RSA set "
                        "failure",
                        "error reverting SF secret after snowflake RSA set failure: "});
        !reverted) {
      return Fail(reverted.error());
    }
    return Fail(setErr);
  }

  // Any failure here, whatever its kind, means the new keys are not to be trusted.
  step("validating the new keys");
  auto validated = rotator.CheckKeys(ctx);
  if (validated) return {};
  const errors::Error& validationErr = validated.error();
  if (errors::Is<errors::SecretSuperseded>(validationErr)) {
    report.secret = StoreState::kLeftToOther;
    settle(report, report.snowflake, StoreState::kLeftToOther);
    logError("error in RotateCredentials while validating the new keys", validationErr);
    return Fail(validationErr);
  }
  step("validation failed; putting the secret and then snowflake back");
  if (auto reverted =
          revertBoth(ctx, rotator, record, report, validationErr,
                     {"error in RotateCredentials reverting AWS secret after validation failure",
                      "error reverting AWS secret after validation failure: ",
                      "error in RotateCredentials reverting snowflake key after validation failure",
                      "error reverting SF secret after validation failure: "});
      !reverted) {
    return Fail(reverted.error());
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
  // After this run's write, the keys validated must be that write's: a newer run's keys are
  // that run's to validate. Before it, GetSecret holds the run to the version checked here.
  if (!writtenVersionId.empty() && primary->versionId != writtenVersionId) {
    return Fail(Superseded(fmt::format(
        "another rotation changed the {} secret after this one wrote it; snowflake and the "
        "secret are left to it",
        childSecretName)));
  }
  if (!checkedVersionId) checkedVersionId = primary->versionId;
  if (primary->loggedIn && primary->withKey) {
    if (writtenVersionId.empty()) return {};
    // The login proves the keys this run wrote; another run or an operator's rollback may have
    // replaced them in the secret since they were read, and then this run's keys are not the
    // ones in force.
    auto secrets = awsSession->SecretsManager();
    auto current = CurrentVersion(run, *secrets, childSecretName);
    if (!current) {
      return Fail(errors::Wrap(current.error(), fmt::format("could not read the {} secret back "
                                                            "after validating its new keys",
                                                            childSecretName)));
    }
    if (*current != writtenVersionId) {
      return Fail(Superseded(fmt::format(
          "another rotation changed the {} secret after this one wrote it; snowflake and the "
          "secret are left to it",
          childSecretName)));
    }
    return {};
  }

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
  logging::Debugf("{}: made new key {}", childUserName,
                  snowutils::PublicKeyFingerprint(keyHolder.NewPublicKey));
  if (action != RotationAction::kActionReplaceBoth) return {};

  auto second = keyMaker(secretSizeBits);
  if (!second) return Fail(errors::Wrap(second.error(), "failed to create 2nd new RSA key"));
  keyHolder.NewPublicKey2 = std::move(second->publicKey);
  crypto::Wipe(keyHolder.NewPrivateKey2);
  keyHolder.NewPrivateKey2.swap(second->privateKey);
  logging::Debugf("{}: made second new key {}", childUserName,
                  snowutils::PublicKeyFingerprint(keyHolder.NewPublicKey2));
  return {};
}

Result<std::unique_ptr<snowutils::SnowflakeSecret>> CorvaneCredentialRotator::GetSecret() {
  auto secrets = awsSession->SecretsManager();
  // Nothing is written yet: an interrupt ends the read, and the run with nothing written.
  auto secret = getSecretValue(run, *secrets, childSecretName, &readVersionId);
  if (!secret) return Fail(secret.error());
  // The action was chosen for the version the check read; another one may hold other keys.
  if (checkedVersionId && *checkedVersionId != readVersionId) {
    return Fail(Superseded(fmt::format(
        "another rotation changed the {} secret while this one checked its keys; nothing was "
        "written",
        childSecretName)));
  }
  snowutils::SnowflakeSecret& s = **secret;
  useDerivedPublicKeys(s, childSecretName);
  keyHolder.PublicKey1 = s.PublicKey1;
  keyHolder.PrivateKey1 = s.PrivateKey1;
  keyHolder.PublicKey2 = s.PublicKey2;
  keyHolder.PrivateKey2 = s.PrivateKey2;
  childUserName = s.User;
  logging::Debugf("{}: read its secret {}: {}", childUserName, childSecretName,
                  fingerprints(s.PublicKey1, s.PublicKey2));
  return secret;
}

errors::Written CorvaneCredentialRotator::UpdateSecret(snowutils::SnowflakeSecret& secret,
                                                       RotationAction action) {
  using errors::Outcome;
  using errors::Written;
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
      return Written::Failed(Outcome::kNotApplied,
                             errors::Error("unexpected input for UpdateSecret action"));
  }

  const bool revert = action == RotationAction::kActionRevert;
  if (!revert) {
    // Taken before the write: a user-admin user without the role would otherwise leave this
    // write and its revert behind, and AWSPREVIOUS holding keys Snowflake never had. The
    // session is kept, in the role, for UpdateSnowflakeUser, which then needs no new login.
    auto conn = rootDBSession->Conn(run);
    if (!conn)
      return Written::Failed(Outcome::kNotApplied, errors::Wrap(conn.error(), kNoConnection));
    if (auto role = takeRole(run, *conn); !role) {
      return Written::Failed(Outcome::kNotApplied, role.error());
    }
    conn->KeepForReuse();
    (void)conn->Close();
  }

  aws::UpdateSecretInput request;
  request.SecretId = childSecretName;
  request.SecretString = snowutils::MarshalSnowflakeSecret(next);
  request.Description =
      fmt::format("Stores the Corvane Snowflake credentials for the {} user", secret.User);
  request.KmsKeyId = childSecretKMSKey;
  // A revert replaces this run's own write, and only while that is current: a newer run's
  // write stays, and so do the keys it set in Snowflake.
  if (revert) {
    auto current = CurrentVersion(run, *secrets, childSecretName);
    if (!current) {
      crypto::Wipe(*request.SecretString);
      return Written::Failed(
          Outcome::kNotApplied,
          errors::Wrap(current.error(),
                       fmt::format("could not read the {} secret back before putting it back",
                                   childSecretARN)));
    }
    if (*current != writtenVersionId) {
      crypto::Wipe(*request.SecretString);
      return Written::Failed(
          Outcome::kLeftToOther,
          Superseded(fmt::format("another rotation changed the {} secret after this one wrote "
                                 "it; the secret and snowflake are left to it",
                                 childSecretName)));
    }
  }
  // Every write is a compare-and-swap on the version it replaces; never cut short by an
  // interrupt, as a write half done is worse than one seen through.
  std::string version;
  errors::Written written =
      WriteVersionAfter(run, *secrets, revert ? writtenVersionId : readVersionId, request, version);
  crypto::Wipe(*request.SecretString);
  if (written.applied()) writtenVersionId = version;
  if (!written.ok()) {
    written.error = errors::Wrap(
        *written.error,
        fmt::format("could not update the {} secret in UpdateSecret:", childSecretARN));
    return written;
  }
  logging::Debugf("{}: secret written ({}): {}", childUserName, ActionName(action),
                  fingerprints(next.PublicKey1, next.PublicKey2));
  return written;
}

Result<void> CorvaneCredentialRotator::takeRole(const context::Context& ctx, sfclient::Conn& conn) {
  // A session keeps its role, and a new login takes it up again: once is enough.
  if (sfclient::AsciiLower(conn.Role()) == sfclient::AsciiLower(kUserAdminRole)) return {};
  if (auto role = conn.Exec(ctx, fmt::format("USE ROLE {}", kUserAdminRole)); !role) {
    return Fail(errors::Wrap(role.error(), kNoRole));
  }
  return {};
}

errors::Written CorvaneCredentialRotator::setToCurrentSecret(sfclient::Conn& conn,
                                                             std::string setFrom,
                                                             bool afterOwnSet) {
  using errors::Outcome;
  using errors::Written;
  const context::Context settle = run.SeeThrough(kWriteTimeout, kInterruptGrace);
  auto secrets = awsSession->SecretsManager();
  bool changed = false;
  for (int round = 0;; ++round) {
    auto current = CurrentVersion(run, *secrets, childSecretName);
    if (!current) {
      return Written::Failed(
          changed       ? Outcome::kUnknown
          : afterOwnSet ? Outcome::kApplied
                        : Outcome::kNotApplied,
          errors::Wrap(current.error(),
                       fmt::format("snowflake is set, but the {} secret could not be read back to "
                                   "see whether another rotation changed it meanwhile",
                                   childSecretName)));
    }
    if (*current == setFrom) break;
    if (round == kMaxVersionTokens) {
      return Written::Failed(
          Outcome::kUnknown,
          errors::Error(fmt::format(
              "the {} secret kept changing while snowflake was set to its keys", childSecretName)),
          fmt::format("DESC USER {}", childUserName));
    }
    logging::Debugf("{}: another rotation wrote the secret meanwhile; setting its keys",
                    childUserName);
    const std::string lost = fmt::format(
        "another rotation changed the {} secret after this one wrote it, and snowflake could not "
        "be set to its keys",
        childSecretName);
    auto latest = getSecretValue(settle, *secrets, childSecretName, &setFrom);
    // Snowflake keeps what the last statement set: this call's own, or an earlier round's.
    const Outcome unchanged = afterOwnSet ? Outcome::kApplied : Outcome::kNotApplied;
    if (!latest) {
      return Written::Failed(changed ? Outcome::kUnknown : unchanged,
                             errors::Wrap(latest.error(), lost));
    }
    useDerivedPublicKeys(**latest, childSecretName);
    errors::Written set = SetUserKeys(
        settle, settle, conn, childUserName, (*latest)->PublicKey1, (*latest)->PublicKey2,
        fmt::format("could not set {} to the other rotation's keys", childUserName));
    if (!set.ok()) {
      set.outcome = set.outcome == Outcome::kNotApplied && !changed ? unchanged : Outcome::kUnknown;
      set.error = errors::Wrap(*set.error, lost);
      return set;
    }
    changed = true;
    logging::Debugf("{}: snowflake set to the other rotation's keys: {}", childUserName,
                    fingerprints((*latest)->PublicKey1, (*latest)->PublicKey2));
  }
  if (!changed) return Written::Applied();
  return Written::Failed(
      Outcome::kLeftToOther,
      Superseded(fmt::format("another rotation changed the {} secret after this one wrote it; "
                             "snowflake is set to its keys, and both are left to it",
                             childSecretName)));
}

errors::Written CorvaneCredentialRotator::UpdateSnowflakeUser(const context::Context& ctx,
                                                              RotationAction action) {
  using errors::Outcome;
  using errors::Written;
  const bool revert = action == RotationAction::kActionRevert;
  auto conn = rootDBSession->Conn(ctx);
  if (!conn)
    return Written::Failed(Outcome::kNotApplied, errors::Wrap(conn.error(), kNoConnection));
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
      return Written::Failed(Outcome::kNotApplied,
                             errors::Error("unexpected input for UpdateSnowflakeUser action"));
  }
  // The name comes from the secret and is written into the statement as it is.
  if (!sfclient::IsPlainIdentifier(childUserName)) {
    return Written::Failed(
        Outcome::kNotApplied,
        errors::Error("cannot set the RSA keys of a Snowflake user whose name is not a plain "
                      "identifier (letters, digits, underscores and dollar signs, beginning with "
                      "a letter or underscore)"));
  }
  if (auto role = takeRole(ctx, *conn); !role) {
    return Written::Failed(Outcome::kNotApplied, role.error());
  }
  // Right before Snowflake changes: a run that wrote the secret after this one owns both
  // stores now. Forward, this run leaves them to it; a revert sets Snowflake to that run's
  // keys, as this run's statement may have overwritten them.
  auto secrets = awsSession->SecretsManager();
  auto current = CurrentVersion(run, *secrets, childSecretName);
  if (!current) {
    return Written::Failed(
        Outcome::kNotApplied,
        errors::Wrap(current.error(), fmt::format("could not check the {} secret before setting "
                                                  "snowflake",
                                                  childSecretName)));
  }
  if (*current != writtenVersionId) {
    if (revert) return setToCurrentSecret(*conn, writtenVersionId, false);
    return Written::Failed(
        Outcome::kLeftToOther,
        Superseded(fmt::format("another rotation changed the {} secret after this one wrote it; "
                               "snowflake and the secret are left to it",
                               childSecretName)));
  }
  const std::string failure =
      revert ? fmt::format("could not put the old RSA keys of {} back", childUserName)
             : fmt::format("could not set {} new RSA 1 value", childUserName);
  errors::Written set = SetUserKeys(ctx, run.SeeThrough(kWriteTimeout, kInterruptGrace), *conn,
                                    childUserName, key1, key2, failure);
  if (!set.ok()) return set;
  logging::Debugf("{}: snowflake set ({}): {}", childUserName, ActionName(action),
                  fingerprints(key1, key2));

  // Snowflake has no compare-and-swap: a run that wrote the secret between the check above and
  // the statement may have set its keys before it, and they were just overwritten. Snowflake
  // is set to the current secret's keys until the version they came from is still current.
  errors::Written settled = setToCurrentSecret(*conn, writtenVersionId, true);
  if (!settled.ok()) return settled;
  // The session serves only this run's statements, all of them under this role: the next
  // check or write need not log in again.
  conn->KeepForReuse();
  // The keys are set; a connection that cannot be handed back changes nothing about that.
  (void)conn->Close();
  return settled;
}

}  // namespace tidewheel
