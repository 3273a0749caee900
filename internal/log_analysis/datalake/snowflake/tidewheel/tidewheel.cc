#include "internal/log_analysis/datalake/snowflake/tidewheel/tidewheel.h"

#include <fmt/format.h>

#include "internal/log_analysis/datalake/snowflake/tidewheel/setup_connection.h"
#include "pkg/log/log.h"

namespace tidewheel {
namespace {

using errors::Wrap;

// One service user: its secret looked up through a full session set-up (read, decoded and
// decided for slot 1), then the rotation on the shared admin handle.
Result<void> rotateUser(const context::Context& ctx, const UserAdminSecret& input,
                        const rotationSeams& seams, const std::shared_ptr<sfclient::Database>& root,
                        const std::string& secretName, std::string_view userName,
                        std::string_view who) {
  logging::Debugf("rotating the {} with secret {}", who, secretName);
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
  if (auto rotated = RotateCredentials(ctx, rotator); !rotated) {
    return Fail(Wrap(rotated.error(), fmt::format("unable to rotate corvane {} credentials", who)));
  }
  logging::Debugf("the {} is rotated", who);
  return {};
}

}  // namespace

Result<void> Tidewheel(const context::Context& ctx, const UserAdminSecret& input,
                       const rotationSeams& seams) {
  auto admin =
      getNewSFSession(ctx, {input.AwsSession, input.UserAdminSecretName, &seams.sfDriver}, true);
  if (!admin) return Fail(Wrap(admin.error(), "unable to retrieve user admin credentials"));
  const std::shared_ptr<sfclient::Database> root = admin->dbSession;

  auto identity = input.AwsSession->Sts()->GetCallerIdentity(ctx, {});
  if (!identity) return Fail(Wrap(identity.error(), "unable to access AWS account information"));
  const std::string account = identity->Account.value_or("");
  const std::string readOnlySecret = std::string(kReadOnlySecretPrefix) + account;
  const std::string adminSecret = std::string(kAdminSecretPrefix) + account;

  if (auto r =
          rotateUser(ctx, input, seams, root, readOnlySecret, kReadOnlyUserName, "read-only user");
      !r) {
    return r;
  }
  return rotateUser(ctx, input, seams, root, adminSecret, kAdminUserName, "admin user");
}

}  // namespace tidewheel
