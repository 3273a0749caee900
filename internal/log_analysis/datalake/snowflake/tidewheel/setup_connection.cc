/*
 * Turns a connection secret's name into an open database handle. The secret is described first,
 * and the ARN from that answer is what the credentials are read by; the settings read then go to
 * the driver. The first step to fail returns its own wrapped error, so a caller gets a filled
 * session or none.
 */
#include "internal/log_analysis/datalake/snowflake/tidewheel/setup_connection.h"

#include <fmt/format.h>

#include "internal/log_analysis/datalake/snowflake/auth.h"
#include "pkg/crypto/crypto.h"
#include "pkg/log/log.h"

namespace tidewheel {

newSFSession::~newSFSession() { crypto::Wipe(config.Password); }

Result<newSFSession> getNewSFSession(const context::Context& ctx,
                                     const credentialRotatorSFSetup& setup, bool primary) {
  newSFSession out;
  auto secrets = setup.awsSession->SecretsManager();
  auto described = secrets->DescribeSecret(
      ctx, aws::DescribeSecretInput{.SecretId = setup.credentialSecretName});
  if (!described) {
    return Fail(errors::Wrap(described.error(),
                             fmt::format("cannot find secret {}", setup.credentialSecretName)));
  }
  out.secretDescription = std::move(*described);

  auto creds = snowflake::GetSnowflakeCreds(ctx, *setup.awsSession,
                                            out.secretDescription.ARN.value_or(""), primary);
  if (!creds) {
    return Fail(errors::Wrap(creds.error(), "cannot get snowflake master credentials"));
  }
  // Moved into the session before anything else uses it, so the destructor wipes the password on
  // the failure path below as well.
  out.config = std::move(creds->Config);
  out.secretVersionId = creds->VersionId;
  out.config.Params = {{"TIMEZONE", "UTC"}};

  // Neither the password nor the key is among these fields; keep it so when adding one.
  logging::Debug("snowflake connection config", {{"host", out.config.Host},
                                                 {"port", out.config.Port},
                                                 {"account", out.config.Account},
                                                 {"warehouse", out.config.Warehouse},
                                                 {"user", out.config.User}});

  auto db = setup.sfDriver->Open(out.config);
  if (!db) return Fail(errors::Wrap(db.error(), "cannot get snowflake session"));
  out.dbSession = std::move(*db);
  return out;
}

}  // namespace tidewheel
