// Opening a Snowflake database handle from a connection secret found by name.
#pragma once

#include <memory>
#include <string>

#include "pkg/aws/secretsmanager.h"
#include "pkg/aws/session.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/sfclient/config.h"
#include "pkg/sfclient/database.h"

namespace tidewheel {

struct credentialRotatorSFSetup {
  aws::Session* awsSession = nullptr;
  std::string credentialSecretName;      // name or ARN
  sfclient::Driver* sfDriver = nullptr;  // makes the handle; must outlive it
};

struct newSFSession {
  std::shared_ptr<sfclient::Database> dbSession;  // the caller's; it closes it
  aws::DescribeSecretOutput secretDescription;
  sfclient::Config config;  // as used; the parsed key under key-pair login, none otherwise
  std::string secretVersionId;  // the version of the secret the settings were read from

  newSFSession() = default;
  newSFSession(newSFSession&&) = default;
  newSFSession& operator=(newSFSession&&) = default;
  ~newSFSession();  // wipes the password
};

// Describes the secret, reads it (GetSnowflakeCreds) and opens a handle for it with the session
// parameter TIMEZONE = "UTC" alone. Opening does not log in: a wrong key or password shows at
// the handle's first use. On failure: "cannot find secret <name>: ...", "cannot get snowflake
// master credentials: ..." or "cannot get snowflake session: ...".
[[nodiscard]] Result<newSFSession> getNewSFSession(const context::Context& ctx,
                                                   const credentialRotatorSFSetup& setup,
                                                   bool primary);

}  // namespace tidewheel
