// The versions of a user's connection secret as the rotation writes them: every write that
// replaces a version is a compare-and-swap on it, so that of two runs only one replaces it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/aws/secretsmanager.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/errors/outcome.h"

namespace tidewheel {

// Time limit of a write to either store that must not be cut short by an interrupt: each
// secret write, and the revert of Snowflake, whose context is not the run's. A read that
// settles a write's outcome has the same limit.
inline constexpr std::chrono::seconds kWriteTimeout{60};
// After an interrupt, the write in flight and every revert end within this of the signal (each
// on run.SeeThrough(kWriteTimeout, kInterruptGrace)), so that a service manager's stop timeout
// above it never kills a run halfway through putting a user back.
inline constexpr std::chrono::seconds kInterruptGrace{60};

// How many versions in a row may have been written after one version and undone by an
// operator's rollback before a run gives up on it.
inline constexpr int kMaxVersionTokens = 100;

// The `n`th (from 1) ClientRequestToken of the writes that replace version `base`: a UUID-shaped
// id that only `base` and `n` decide. Every run that read `base` tries the same tokens in the
// same order, and Secrets Manager refuses a second version of one id with other text.
[[nodiscard]] std::string VersionToken(std::string_view base, int n);

// The id of the secret's AWSCURRENT version ("" when none has the label), read on
// run.SeeThrough: it settles what a run may do, so an interrupt does not stop it.
[[nodiscard]] Result<std::string> CurrentVersion(const context::Context& run,
                                                 aws::SecretsManager& secrets,
                                                 const std::string& secretId);

// Whether a failed secret write may have been applied all the same: true unless the service
// answered with a refusal (a 4xx service error that is not throttling).
[[nodiscard]] bool WriteOutcomeUnknown(const errors::Error& error);

// Writes `request` (its ClientRequestToken is set here) as the version that replaces `base`,
// which must be the secret's current version; each attempt runs on run.SeeThrough. A token that is
// taken while `base` is still current was used by a write that an operator rolled back since:
// the next token of the sequence is tried. The outcome, settled by reading the current version
// back after any attempt whose answer did not say:
// - kApplied, no error: the version written (its id in `versionId`) is current;
// - kLeftToOther, a SecretSuperseded kind: another write replaced `base` first;
// - kNotApplied: the service refused, `base` is empty (a version without an id would give every
//   run the same token), `base` is still current after a lost answer, or a taken token could not
//   be settled (no version of this run's was made under it);
// - kUnknown: no answer and the read-back failed too; the error names the version id that may
//   be current.
[[nodiscard]] errors::Written WriteVersionAfter(const context::Context& run,
                                                aws::SecretsManager& secrets,
                                                const std::string& base,
                                                aws::UpdateSecretInput& request,
                                                std::string& versionId);

// The SecretSuperseded error of a run that finds another run's write current: `text` says what
// is left to the other run.
[[nodiscard]] errors::Error Superseded(std::string text);

}  // namespace tidewheel
