#include "internal/log_analysis/datalake/snowflake/tidewheel/tidewheel.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "internal/log_analysis/datalake/snowflake/tidewheel/setup_connection.h"
#include "pkg/log/log.h"

namespace tidewheel {
namespace {

using errors::Wrap;
using snowutils::PublicKeyFingerprint;

// One user's rotation, for the run's summary and for the last line of an interrupted run.
struct userRun {
  RotationReport report;
  bool rotated = false;
};

// "SHA256:old -> SHA256:new", or the one key of a slot the rotation kept.
std::string slotChange(const std::string& before, const std::string& after) {
  return before == after ? PublicKeyFingerprint(before)
                         : PublicKeyFingerprint(before) + " -> " + PublicKeyFingerprint(after);
}

// "corvane_readonly: rotate (...): rotated, 4.2 s; slot 1 SHA256:a -> SHA256:b, slot 2
// SHA256:c -> SHA256:a"; a user not rotated shows the slots it kept and the keys it made.
std::string summaryLine(const userRun& run, const CorvaneCredentialRotator& rotator,
                        std::chrono::steady_clock::duration took) {
  const RotationReport& report = run.report;
  std::string line = fmt::format("{}: {}: {}, {:.1f} s", report.user,
                                 report.action ? ActionName(*report.action) : "no action chosen",
                                 run.rotated ? "rotated" : StoresText(report),
                                 std::chrono::duration<double>(took).count());
  const keyHolder& keys = rotator.keyHolder;
  if (keys.PublicKey1.empty() && keys.PublicKey2.empty()) return line;
  const bool both = report.action == RotationAction::kActionReplaceBoth;
  if (run.rotated) {
    const std::string& second = both ? keys.NewPublicKey2
                                : report.action == RotationAction::kActionRotate ? keys.PublicKey1
                                                                                 : keys.PublicKey2;
    return line + fmt::format("; slot 1 {}, slot 2 {}",
                              slotChange(keys.PublicKey1, keys.NewPublicKey),
                              slotChange(keys.PublicKey2, second));
  }
  line += fmt::format("; slot 1 {}, slot 2 {}", PublicKeyFingerprint(keys.PublicKey1),
                      PublicKeyFingerprint(keys.PublicKey2));
  if (keys.NewPublicKey.empty()) return line;
  return line + (both ? fmt::format("; new keys {}, {}", PublicKeyFingerprint(keys.NewPublicKey),
                                    PublicKeyFingerprint(keys.NewPublicKey2))
                      : fmt::format("; new key {}", PublicKeyFingerprint(keys.NewPublicKey)));
}

// What an interrupted run left, user by user: "corvane_readonly: rotated; corvane_admin: secret
// put back, snowflake has its old keys".
std::string whereLeft(const std::vector<userRun>& runs) {
  if (runs.empty()) return "nothing was written";
  const std::string_view users[] = {kReadOnlyUserName, kAdminUserName};
  std::string out;
  for (size_t i = 0; i < std::size(users); ++i) {
    if (!out.empty()) out += "; ";
    const std::string_view state = i >= runs.size()  ? "not started"
                                   : runs[i].rotated ? "rotated"
                                                     : "";
    out += fmt::format("{}: {}", users[i], state.empty() ? StoresText(runs[i].report) : state);
  }
  return out;
}

// One service user: its secret looked up through a full session set-up (read, decoded and
// decided for slot 1), then the rotation on the shared admin handle.
Result<void> rotateUser(const context::Context& ctx, const UserAdminSecret& input,
                        const rotationSeams& seams, const std::shared_ptr<sfclient::Database>& root,
                        const std::string& secretName, std::string_view userName,
                        std::string_view who, std::vector<userRun>& runs) {
  logging::Debugf("{}: rotating the {} with secret {}", userName, who, secretName);
  auto lookup = getNewSFSession(ctx, {input.AwsSession, secretName, &seams.sfDriver}, true);
  if (!lookup) {
    return Fail(
        Wrap(lookup.error(), fmt::format("unable to retrieve corvane {} information", who)));
  }
  const aws::DescribeSecretOutput& description = lookup->secretDescription;

  CorvaneCredentialRotator rotator;
  rotator.rootDBSession = root;
  rotator.childUserName = std::string(userName);
  rotator.awsSession = input.AwsSession;
  rotator.childSecretName = description.Name.value_or("");
  rotator.childSecretARN = description.ARN.value_or("");
  rotator.childSecretKMSKey = description.KmsKeyId.value_or("");
  rotator.secretSizeBits = kSecretSizeBits;
  rotator.sfDriver = &seams.sfDriver;
  rotator.clock = &seams.clock;
  rotator.keyMaker = seams.keyMaker;
  rotator.run = ctx;
  userRun& run = runs.emplace_back();
  run.report.user = std::string(userName);
  if (seams.onProgress) {
    run.report.onChange = [&runs, &seams](const RotationReport& report) {
      seams.onProgress(whereLeft(runs), report.secret != StoreState::kNotWritten ||
                                            report.snowflake != StoreState::kNotWritten);
    };
    run.report.onChange(run.report);
  }
  const auto started = seams.clock.Monotonic();
  auto rotated = RotateCredentials(ctx, rotator, &run.report);
  run.rotated = rotated.has_value();
  // The audit trail: what was done to this user, said as soon as it is known.
  logging::Info(summaryLine(run, rotator, seams.clock.Monotonic() - started));
  if (seams.onProgress) seams.onProgress(whereLeft(runs), false);
  if (!rotated) {
    return Fail(Wrap(rotated.error(), fmt::format("unable to rotate corvane {} credentials", who)));
  }
  logging::Debugf("{}: rotated", userName);
  return {};
}

Result<void> rotateBoth(const context::Context& ctx, const UserAdminSecret& input,
                        const rotationSeams& seams, std::vector<userRun>& runs) {
  auto admin =
      getNewSFSession(ctx, {input.AwsSession, input.UserAdminSecretName, &seams.sfDriver}, true);
  if (!admin) return Fail(Wrap(admin.error(), "unable to retrieve user admin credentials"));
  const std::shared_ptr<sfclient::Database> root = admin->dbSession;

  auto identity = input.AwsSession->Sts()->GetCallerIdentity(ctx, {});
  if (!identity) return Fail(Wrap(identity.error(), "unable to access AWS account information"));
  const std::string account = identity->Account.value_or("");
  const std::string readOnlySecret = std::string(kReadOnlySecretPrefix) + account;
  const std::string adminSecret = std::string(kAdminSecretPrefix) + account;

  if (auto r = rotateUser(ctx, input, seams, root, readOnlySecret, kReadOnlyUserName,
                          "read-only user", runs);
      !r) {
    return r;
  }
  return rotateUser(ctx, input, seams, root, adminSecret, kAdminUserName, "admin user", runs);
}

}  // namespace

Result<void> Tidewheel(const context::Context& ctx, const UserAdminSecret& input,
                       const rotationSeams& seams) {
  std::vector<userRun> runs;
  // Two users at most: the reports stay where their progress callbacks find them.
  runs.reserve(2);
  auto rotated = rotateBoth(ctx, input, seams, runs);
  // An interrupt is said first, whatever step it cut short: that step's own message would send
  // the operator the wrong way.
  if (const char* interrupted = ctx.CancelReason(); interrupted != nullptr && !rotated) {
    return Fail(Wrap(rotated.error(), fmt::format("{}; {}", interrupted, whereLeft(runs))));
  }
  return rotated;
}

}  // namespace tidewheel
