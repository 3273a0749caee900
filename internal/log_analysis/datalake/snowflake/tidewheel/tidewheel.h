// The rotation driver: opens the user-admin session and rotates the keys of the read-only
// user and then of the admin user, each in its own rotation.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/log_analysis/datalake/snowflake/tidewheel/credential_rotate.h"
#include "pkg/aws/session.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/sfclient/database.h"
#include "pkg/timeutil/clock.h"

namespace tidewheel {

inline constexpr std::string_view kDefaultUserAdminSecretName = "corvane-useradmin-secret";
inline constexpr std::string_view kReadOnlySecretPrefix = "corvane-managed-readonly-secret-";
inline constexpr std::string_view kAdminSecretPrefix = "corvane-managed-admin-secret-";
inline constexpr std::string_view kReadOnlyUserName = "corvane_readonly";
inline constexpr std::string_view kAdminUserName = "corvane_admin";
inline constexpr int kSecretSizeBits = 4096;

// Filled by the entry.
struct UserAdminSecret {
  aws::Session* AwsSession = nullptr;  // owned by the entry
  std::string UserAdminSecretName;     // name or ARN
};

// What the run reaches the world through; main wires the real ones.
struct rotationSeams {
  sfclient::Driver& sfDriver;  // must outlive the process's handles
  timeutil::Clock& clock;
  std::function<Result<KeyPairText>(int bits)> keyMaker = createNewKey;
  // Told, as each write of the run begins and settles, where the run stands in the words of an
  // interrupted run's error ("corvane_readonly: rotated; corvane_admin: secret may have the new
  // keys, snowflake not written"), and whether a write of the user in flight has begun: what a
  // forced stop must say at that moment, and what an interrupt will have to finish.
  std::function<void(const std::string& whereLeft, bool writing)> onProgress;
};

// Opens the user-admin handle (no login yet), learns the AWS account from STS, and rotates the
// read-only user and then the admin user, whose secrets are named by prefix and account. The
// first failure ends the run: "unable to retrieve user admin credentials: ...", "unable to access
// AWS account information: ...", "unable to retrieve corvane read-only user information: ...",
// "unable to rotate corvane read-only user credentials: ...", and the same two for the admin
// user. A rotation that finished stays in force when a later step fails. The handles stay open.
// When `ctx` was cancelled, the error begins with its reason and where each user was left
// ("interrupted by SIGINT; corvane_readonly: rotated; corvane_admin: secret put back, snowflake
// has its old keys: unable to rotate corvane admin user credentials: ..."). Each user's rotation,
// once it ends, leaves an info record of its action, outcome, time and key fingerprints: the
// run's audit trail.
[[nodiscard]] Result<void> Tidewheel(const context::Context& ctx, const UserAdminSecret& input,
                                     const rotationSeams& seams);

}  // namespace tidewheel
