/*
 * Writes a secret's next version only as successor to the version the caller read, so two
 * rotations starting from the same version cannot both install different contents. The request
 * token becomes the new version's id in Secrets Manager and is derived from the base id, so rivals
 * ask for the same id and the later one is refused. After a refusal or an unclear answer, the
 * secret is read back, and comparing its current id with the token and the base decides the
 * outcome.
 */
#include "internal/log_analysis/datalake/snowflake/tidewheel/secret_version.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/aws/retry.h"
#include "pkg/awsutils/awsutils.h"
#include "pkg/context/context.h"
#include "pkg/crypto/crypto.h"

namespace tidewheel {

// Takes the first 32 of the digest's 64 hex digits and cuts them 8-4-4-4-12, giving 36 characters.
// The result must depend on `base` and `n` alone: if the hashed text differed between running
// processes, their tokens would no longer collide.
std::string VersionToken(std::string_view base, int n) {
  const std::string hex =
      crypto::HexLower(crypto::Sha256(fmt::format("tidewheel version {} after {}", n, base)));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

// An empty string on success means no version carries AWSCURRENT, which is distinct from a failed
// describe call.
Result<std::string> CurrentVersion(const context::Context& run, aws::SecretsManager& secrets,
                                   const std::string& secretId) {
  auto described = secrets.DescribeSecret(run.SeeThrough(kWriteTimeout, kInterruptGrace),
                                          aws::DescribeSecretInput{.SecretId = secretId});
  if (!described) return Fail(described.error());
  for (const auto& [version, stages] : described->VersionIdsToStages) {
    if (std::find(stages.begin(), stages.end(), "AWSCURRENT") != stages.end()) return version;
  }
  return std::string();
}

// Without a service error there was no clear answer, and a status such as 503 does not prove the
// write was dropped. Only a 4xx that Classify finds not worth retrying counts as a definite
// refusal.
bool WriteOutcomeUnknown(const errors::Error& error) {
  const auto* service = errors::As<errors::AwsServiceError>(error);
  if (service == nullptr || service->httpStatus < 400 || service->httpStatus >= 500) return true;
  return aws::Classify(error, true) != aws::RetryKind::kNone;
}

errors::Error Superseded(std::string text) {
  return errors::Error(text, errors::SecretSuperseded{{text}});
}

// `versionId` is set only when the write is applied, while `request` keeps the last token tried.
errors::Written WriteVersionAfter(const context::Context& run, aws::SecretsManager& secrets,
                                  const std::string& base, aws::UpdateSecretInput& request,
                                  std::string& versionId) {
  using errors::Outcome;
  using errors::Written;
  // An empty id would name the same first version for every run and every secret state.
  if (base.empty()) {
    return Written::Failed(
        Outcome::kNotApplied,
        errors::Error(fmt::format("the {} secret's current version has no id; nothing was written",
                                  request.SecretId)));
  }
  constexpr char kLost[] = "another rotation changed the secret since this one read it";
  // With base A, a taken first token while A is still current leads to n = 2; if anything else is
  // current, the loop ends as superseded.
  for (int n = 1; n <= kMaxVersionTokens; ++n) {
    const std::string token = VersionToken(base, n);
    request.ClientRequestToken = token;
    auto updated = secrets.UpdateSecret(run.SeeThrough(kWriteTimeout, kInterruptGrace), request);
    if (updated) {
      versionId = token;
      return Written::Applied();
    }
    const errors::Error& err = updated.error();
    // Checked before the definite refusals, since a taken token still needs the read-back.
    const bool taken = awsutils::IsAnyError(err, {"ResourceExistsException"});
    if (!taken && !WriteOutcomeUnknown(err)) return Written::Failed(Outcome::kNotApplied, err);

    // Taken, or no clear answer: what is current now tells what happened.
    auto current = CurrentVersion(run, secrets, request.SecretId);
    if (!current) {
      // A taken token made nothing of this run's, whatever is current.
      if (taken) {
        return Written::Failed(
            Outcome::kNotApplied,
            errors::Wrap(err, fmt::format("could not tell whether another rotation changed the "
                                          "secret (reading it back failed: {}); nothing was "
                                          "written",
                                          current.error().String())));
      }
      return Written::Failed(
          Outcome::kUnknown,
          errors::Wrap(err,
                       fmt::format("the write's outcome is unknown and the secret could not be "
                                   "read back ({}): version {} may be current",
                                   current.error().String(), token),
                       errors::Unanswered{errors::Unanswered::Outcome::kUnknown}),
          fmt::format("aws secretsmanager describe-secret --secret-id {}", request.SecretId));
    }
    // A taken token names another run's text: current or not, that version is not this write.
    if (*current == token && !taken) {
      versionId = token;
      return Written::Applied();
    }
    // Also catches a taken token that is now current, and a secret left with no current version.
    if (*current != base) {
      return Written::Failed(Outcome::kLeftToOther,
                             errors::Wrap(err, kLost, errors::SecretSuperseded{{kLost}}));
    }
    if (!taken) {
      // Read back: not carried out, whatever the lost answer would have said.
      return Written::Failed(
          Outcome::kNotApplied,
          errors::Wrap(err, "the secret read back still holds the version this run read",
                       errors::Unanswered{errors::Unanswered::Outcome::kNotSent}));
    }
    // `base` is current again though a version after it exists: rolled back since.
  }
  // Reached only when every token was taken and `base` was current at each read-back.
  return Written::Failed(
      Outcome::kNotApplied,
      errors::Error(fmt::format("the {} secret was rolled back to version {} more than {} times; "
                                "nothing was written",
                                request.SecretId, base, kMaxVersionTokens)));
}

}  // namespace tidewheel
