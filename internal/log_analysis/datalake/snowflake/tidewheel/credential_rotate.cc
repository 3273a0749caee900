#include "internal/log_analysis/datalake/snowflake/tidewheel/credential_rotate.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <string_view>
#include <utility>

#include "pkg/crypto/crypto.h"
#include "pkg/log/log.h"

namespace tidewheel {
namespace {

// Records go to the process-wide logger with the error that led to them.
void logError(std::string message, const errors::Error& err) {
  logging::Error(std::move(message), {{"error", err}});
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
  if (auto written = rotator.UpdateSecret(record, action); !written) {
    return Fail(
        errors::Wrap(written.error(), "error in RotateCredentials while updating AWS secret"));
  }

  if (auto set = rotator.UpdateSnowflakeUser(ctx, action); !set) {
    const errors::Error& setErr = set.error();
    logError("error in RotateCredentials while setting snowflake RSA", setErr);
    if (auto reverted = rotator.UpdateSecret(record, RotationAction::kActionRevert); !reverted) {
      logError("error in RotateCredentials reverting AWS secret for snowflake RSA set failure",
               setErr);
      return Fail(errors::Wrap(setErr, "error reverting secret: " + reverted.error().String()));
    }
    return Fail(setErr);
  }

  // Any failure here, whatever its kind, means the new keys are not to be trusted.
  auto validated = rotator.CheckKeys(ctx);
  if (validated) return {};
  const errors::Error& validationErr = validated.error();

  if (auto reverted = rotator.UpdateSecret(record, RotationAction::kActionRevert); !reverted) {
    // Snowflake keeps the new keys too, so the two stores still agree.
    logError("error in RotateCredentials reverting AWS secret after validation failure",
             validationErr);
    return Fail(errors::Wrap(
        validationErr,
        "error reverting AWS secret after validation failure: " + reverted.error().String()));
  }
  if (auto reverted = rotator.UpdateSnowflakeUser(ctx, RotationAction::kActionRevert); !reverted) {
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

Result<KeyPairText> createNewKey(int bits) {
  auto pair = snowutils::GenerateRSA(bits);
  if (!pair) return Fail(pair.error());

  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(pair->publicKey.get(), &der);
  if (derLength <= 0) return Fail(crypto::OpenSslError("cannot encode rsa public key"));
  KeyPairText out;
  out.publicKey = crypto::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(derLength)));
  OPENSSL_free(der);

  auto pem = snowutils::ExportRsaPrivateKeyAsPemStr(pair->privateKey);
  if (!pem) return Fail(pem.error());
  out.privateKey = std::move(*pem);
  return out;
}

}  // namespace tidewheel
