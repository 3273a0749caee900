// The rotation of one Snowflake service user's RSA key pairs: the rotator interface that binds
// it to the secret store and to Snowflake, the procedure over it, and the making of new keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/log_analysis/datalake/snowflake/snowutils/shared.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace tidewheel {

// What the rotator's write operations do with the user's two key slots.
enum class RotationAction : std::intptr_t {
  // The key check passed: a new primary; the old primary becomes the secondary.
  kActionRotate = 0,
  // Neither key is usable: two new keys.
  kActionReplaceBoth = 1,
  // Only the primary failed: a new primary; the secondary stays.
  kActionReplacePrimary = 2,
  // Put back the keys that GetSecret read at the start of the run.
  kActionRevert = 3,
};

// One service user's credentials in the secret store and in Snowflake. A rotator serves one run.
class CredentialRotator {
 public:
  virtual ~CredentialRotator() = default;

  // No error when the admin (root) session answers and the user's primary key logs in;
  // otherwise a RootSessionFailure, PrimaryKVError or CompleteKVError, or any other error.
  [[nodiscard]] virtual Result<void> CheckKeys(const context::Context& ctx) = 0;
  // Makes one new key pair (two for kActionReplaceBoth) and keeps it for the updates.
  [[nodiscard]] virtual Result<void> CreateNewKey(RotationAction action) = 0;
  // Reads the user's secret and keeps the keys found in it. On success the record is never
  // null and belongs to the caller.
  [[nodiscard]] virtual Result<std::unique_ptr<snowutils::SnowflakeSecret>> GetSecret() = 0;
  // Writes the user's secret as `action` says; kActionRevert writes back the keys of `secret`.
  [[nodiscard]] virtual Result<void> UpdateSecret(snowutils::SnowflakeSecret& secret,
                                                  RotationAction action) = 0;
  // Sets the user's two public-key slots in Snowflake; kActionRevert sets those GetSecret read.
  [[nodiscard]] virtual Result<void> UpdateSnowflakeUser(const context::Context& ctx,
                                                         RotationAction action) = 0;
};

// Rotates the user's keys: checks them, reads the secret, makes new keys, writes the secret and
// then Snowflake, and checks again. When the Snowflake write or the final check fails, the
// secret is put back first and Snowflake only after that succeeded. No error means the new keys
// are in place and log in. Failures are also written to the process-wide logger.
[[nodiscard]] Result<void> RotateCredentials(const context::Context& ctx,
                                             CredentialRotator& rotator);

// A new key pair as the secrets and Snowflake store it. The private text is wiped on destruction.
struct KeyPairText {
  std::string publicKey;   // base64 of the DER SubjectPublicKeyInfo, one line
  std::string privateKey;  // PEM, see snowutils::ExportRsaPrivateKeyAsPemStr

  ~KeyPairText();
};

// Makes an RSA key pair of `bits` bits in its stored text forms. Errors are the key generator's
// or the encoders', unchanged.
[[nodiscard]] Result<KeyPairText> createNewKey(int bits);

}  // namespace tidewheel
