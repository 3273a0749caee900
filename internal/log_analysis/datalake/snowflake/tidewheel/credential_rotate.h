// The rotation of one Snowflake service user's RSA key pairs: the rotator interface that binds
// it to the secret store and to Snowflake, the procedure over it, and the making of new keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/log_analysis/datalake/snowflake/snowutils/shared.h"
#include "internal/log_analysis/datalake/snowflake/tidewheel/secret_version.h"
#include "pkg/aws/secretsmanager.h"
#include "pkg/aws/session.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/errors/outcome.h"
#include "pkg/sfclient/database.h"
#include "pkg/timeutil/clock.h"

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
  // The two writes return their settled outcome beside any error: what the store holds, read
  // back where an answer never came (kApplied: what the action writes; kLeftToOther: another
  // run's write is current, and this run must leave the store to it).
  // Writes the user's secret as `action` says; kActionRevert writes back the keys of `secret`.
  [[nodiscard]] virtual errors::Written UpdateSecret(snowutils::SnowflakeSecret& secret,
                                                     RotationAction action) = 0;
  // Sets the user's two public-key slots in Snowflake; kActionRevert sets those GetSecret read.
  [[nodiscard]] virtual errors::Written UpdateSnowflakeUser(const context::Context& ctx,
                                                            RotationAction action) = 0;
};

// Where a rotation left one of the two stores of the user's keys.
enum class StoreState {
  kNotWritten,   // this run wrote nothing there
  kNewKeys,      // this run's new keys
  kPutBack,      // this run wrote it and put the keys from before the run back
  kMayHoldNew,   // a write whose outcome could not be settled: the new keys or the old ones
  kLeftToOther,  // another run wrote the secret after this one: both stores are that run's
};

// One user's rotation as the operator is told of it: the caller names the user, and
// RotateCredentials records the action and where each store was left as it goes.
struct RotationReport {
  std::string user;
  std::optional<RotationAction> action;  // once the key check has chosen it
  StoreState secret = StoreState::kNotWritten;
  StoreState snowflake = StoreState::kNotWritten;
  // Called with the report as each write begins (its store shown as kMayHoldNew while the write
  // is in flight) and once it is settled: what a forced stop would have to say at that moment.
  std::function<void(const RotationReport&)> onChange;
};

// Whether the two stores hold the same keys as far as the report tells: both as before a run
// whose key check found the secret's primary logging in, both with the new keys, or both left to
// another run.
[[nodiscard]] bool StoresAgree(const RotationReport& report);

// Where the report's stores stand, for a console line: "nothing was written", or "secret put
// back, snowflake has its old keys" and the like, with "; the two may not agree until tidewheel
// runs again" where StoresAgree does not hold.
[[nodiscard]] std::string StoresText(const RotationReport& report);

// The action's words: "rotate (new primary, old primary as secondary)" and so on.
[[nodiscard]] std::string_view ActionName(RotationAction action);

// Rotates the user's keys: checks them, reads the secret, makes new keys, writes the secret and
// then Snowflake, and checks again. When the Snowflake write or the final check fails, the
// secret is put back first, and Snowflake, where its write's settled outcome says it may hold
// the new keys, only after that. Whenever a write settles as left to another run (that run wrote
// the secret after this one), nothing more is written, except that Snowflake, if this run may
// have set it, is set to that run's keys. No error means the new keys are in place and log in.
// The report is built from the writes' settled outcomes. Failures are also written to the
// process-wide logger, and each step as a debug record naming `report->user`.
// A cancelled `ctx` ends the run before the secret is written, or, once it is, through the
// reverts above. `report`, when given, is kept up to date with each write.
[[nodiscard]] Result<void> RotateCredentials(const context::Context& ctx,
                                             CredentialRotator& rotator,
                                             RotationReport* report = nullptr);

// A new key pair as the secrets and Snowflake store it. The private text is wiped on destruction.
struct KeyPairText {
  std::string publicKey;   // base64 of the DER SubjectPublicKeyInfo, one line
  std::string privateKey;  // PEM, see snowutils::ExportRsaPrivateKeyAsPemStr

  ~KeyPairText();
};

// Makes an RSA key pair of `bits` bits in its stored text forms. Errors are the key generator's
// or the encoders', unchanged.
[[nodiscard]] Result<KeyPairText> createNewKey(int bits);

// The key material of one run. The private key texts are wiped on destruction.
struct keyHolder {
  std::string NewPrivateKey;
  std::string NewPublicKey;
  std::string NewPrivateKey2;  // kActionReplaceBoth only
  std::string NewPublicKey2;   // kActionReplaceBoth only
  std::string PrivateKey1;     // the secret's keys as GetSecret read them
  std::string PrivateKey1CreateTimestamp;
  std::string PrivateKey2;
  std::string PrivateKey2CreateTimestamp;
  std::string PublicKey1;
  std::string PublicKey2;

  ~keyHolder();
};

// The rotator of one service user: its connection secret in Secrets Manager and its two
// public-key slots in Snowflake (RSA_PUBLIC_KEY mirrors key 1, RSA_PUBLIC_KEY_2 key 2). The
// driver sets the fields; a rotator serves one run of RotateCredentials. Each operation leaves
// both stores as they were when it fails, and retries nothing.
class CorvaneCredentialRotator final : public CredentialRotator {
 public:
  // The admin (user-admin) handle, shared by the rotators of a run and never closed here.
  std::shared_ptr<sfclient::Database> rootDBSession;
  // The Snowflake user; GetSecret replaces it with the secret's "user".
  std::string childUserName;
  aws::Session* awsSession = nullptr;
  std::string childSecretName;
  std::string childSecretARN;     // only named in errors
  std::string childSecretKMSKey;  // sent unchanged with every write, also when empty
  int secretSizeBits = 4096;
  tidewheel::keyHolder keyHolder;
  // The secret's version GetSecret read, and the one this run's last write made: each write is
  // a compare-and-swap on them (UpdateSecret). The version the first CheckKeys read, once it has.
  std::string readVersionId;
  std::string writtenVersionId;
  std::optional<std::string> checkedVersionId;

  // Seams: the driver that opens the per-slot test sessions, the clock of the creation times,
  // and the key maker.
  sfclient::Driver* sfDriver = nullptr;
  timeutil::Clock* clock = nullptr;
  std::function<Result<KeyPairText>(int bits)> keyMaker = createNewKey;
  // The run's context: the secret writes and reads that an interrupt must not cut short run on
  // run.SeeThrough(kWriteTimeout, kInterruptGrace), so that they end within the grace of it.
  context::Context run = context::Context::Background();

  // Pings the admin handle (a RootSessionFailure when it fails), then logs in with key 1 and,
  // when that fails, with key 2, each in a session of its own that is closed at once: no error,
  // a PrimaryKVError, a CompleteKVError, or the error of opening a session. A login with a
  // password never counts as a working key. A slot counts as failed only when Snowflake refuses
  // its credentials (sfclient::IsCredentialRefusal); any other failure of its login is returned
  // as "could not check the keys in <secret>, slot <n>: ...", which ends the run. After this
  // run's write, slot 1 must be read from that write, else a SecretSuperseded kind.
  [[nodiscard]] Result<void> CheckKeys(const context::Context& ctx) override;
  // Fails with "failed to create new RSA key: ..." or "failed to create 2nd new RSA key: ...".
  [[nodiscard]] Result<void> CreateNewKey(RotationAction action) override;
  // getSecretValue, then keeps the version read, the four keys and the user name. A version
  // other than the one CheckKeys read fails with a SecretSuperseded kind: the action was chosen
  // for that one. A slot whose public key is not its private key's gets the one derived from
  // the private key, in the record too, with a warning record naming the secret and the slot;
  // the same key in another text form (PEM armour, line breaks) is replaced without a warning.
  [[nodiscard]] Result<std::unique_ptr<snowutils::SnowflakeSecret>> GetSecret() override;
  // Replaces the secret's text with the eleven keys, key fields by `action`. An empty port in
  // `secret` is set to "443" there. Before a forward write, the admin session must take the
  // role UpdateSnowflakeUser needs ("could not assume useradmin role: ..."), so that a missing
  // role ends the run with nothing written. The write replaces the version read (a revert: this
  // run's write, and only while that is still current) through WriteVersionAfter, whose settled
  // outcome it returns: kLeftToOther when another run replaced it first. Fails with "could not
  // update the <ARN> secret in UpdateSecret: ..." and others.
  [[nodiscard]] errors::Written UpdateSecret(snowutils::SnowflakeSecret& secret,
                                             RotationAction action) override;
  // On one dedicated connection of the admin handle: "USE ROLE SECURITYADMIN" unless the session
  // is in that role already, then one ALTER USER that sets both key slots by `action`
  // (SetUserKeys: an answer that never came is settled by DESC USER). The user name must be a
  // plain identifier. Before the ALTER USER, a secret whose current version is no longer this
  // run's last write means another run owns both stores: forward, nothing is set (kLeftToOther);
  // a revert sets Snowflake to that run's keys instead, as this run's statement may have
  // overwritten them (kLeftToOther once set). After the statement the version is read again:
  // another run that wrote the secret in between may have set Snowflake before it, so Snowflake
  // is set to the current secret's keys (until a read after the statement finds the version
  // its keys came from), kLeftToOther. A failed read after a statement that ran is kApplied
  // with an error. The session goes back to the handle for reuse.
  [[nodiscard]] errors::Written UpdateSnowflakeUser(const context::Context& ctx,
                                                    RotationAction action) override;

 private:
  // Takes the role the key statements need, unless the session has it.
  [[nodiscard]] Result<void> takeRole(const context::Context& ctx, sfclient::Conn& conn);
  // Sets Snowflake to the keys of the secret's current version until that version is still
  // current after the statement. `setFrom`: the version whose keys Snowflake holds now;
  // `afterOwnSet`: this operation's own statement set them (so a failure leaves them applied).
  // kApplied when `setFrom` stays current, kLeftToOther once another version's keys are set.
  [[nodiscard]] errors::Written setToCurrentSecret(sfclient::Conn& conn, std::string setFrom,
                                                   bool afterOwnSet);
};

// Reads and checks a user's connection secret: described by name, read by the ARN of the
// description; the version read goes to `versionId` when given. Key 1 complete (public key, private
// key and creation time) needs account, user, warehouse and host, and a user name that is a plain
// identifier; else key 2 complete is a PrimaryKVError, and neither a CompleteKVError. No error text
// holds any part of the secret's value.
[[nodiscard]] Result<std::unique_ptr<snowutils::SnowflakeSecret>> getSecretValue(
    const context::Context& ctx, aws::SecretsManager& secrets, const std::string& secretName,
    std::string* versionId = nullptr);

}  // namespace tidewheel
