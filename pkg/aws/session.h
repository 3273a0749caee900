// The AWS session of a run: credentials and region from the standard sources, and the
// service clients made from them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/aws/kms.h"
#include "pkg/aws/secretsmanager.h"
#include "pkg/aws/sts.h"
#include "pkg/env/environment.h"
#include "pkg/errors/error.h"
#include "pkg/http/transport.h"
#include "pkg/timeutil/clock.h"

namespace aws {

class Session {
 public:
  virtual ~Session() = default;
  // Clients share the session's credentials; each may outlive the session.
  [[nodiscard]] virtual std::unique_ptr<aws::Sts> Sts() = 0;
  [[nodiscard]] virtual std::unique_ptr<aws::Kms> Kms() = 0;
  // A non-empty `region` replaces the session's for this client only.
  [[nodiscard]] virtual std::unique_ptr<aws::SecretsManager> SecretsManager(
      const std::string& region = "") = 0;
  // The session's region; empty when no source gave one.
  [[nodiscard]] virtual const std::string& Region() const = 0;
};

// Makes the one HTTPS transport of a session; `caFile` (empty: the system's CAs only) comes
// from AWS_CA_BUNDLE or the profile's ca_bundle. Its error fails the opening of the session.
using TransportFactory =
    std::function<Result<std::unique_ptr<http::Transport>>(const std::string& caFile)>;

// Opens a session. The region is `explicitRegion` when given and not empty, else AWS_REGION,
// AWS_DEFAULT_REGION, the active profile's region, else empty (then every call fails saying
// so). Credentials are looked up when the first call needs them (credentials/chain.h). Also
// read: endpoint overrides and FIPS / dual-stack switches (endpoints.h), AWS_RETRY_MODE or
// retry_mode ("standard", the default, or "legacy"; "adaptive" is refused), AWS_MAX_ATTEMPTS
// or max_attempts (default 3, or 5 in legacy mode), AWS_CA_BUNDLE or ca_bundle. Fails only when the
// configuration is broken: a file that cannot be read or parsed, a profile named by AWS_PROFILE
// that does not exist, a bad setting value, a transport that cannot be made (an unreadable CA
// bundle).
[[nodiscard]] Result<std::unique_ptr<Session>> OpenSession(
    const env::Environment& env, timeutil::Clock& clock, TransportFactory transportFactory,
    std::optional<std::string> explicitRegion);

}  // namespace aws
