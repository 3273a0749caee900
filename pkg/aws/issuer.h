// The AWS calls that credential sources make: STS AssumeRole and AssumeRoleWithWebIdentity,
// and the IAM Identity Center portal's GetRoleCredentials.
#pragma once

#include <memory>

#include "pkg/aws/credentials/credentials.h"
#include "pkg/aws/protocol.h"

namespace aws {

// `sts` reaches STS (its region empty: the global endpoint); `sso` reaches the portal (its
// region is set per call from the profile's sso_region). Their credentials are ignored.
[[nodiscard]] std::unique_ptr<credentials::Issuer> NewIssuer(ClientOptions sts, ClientOptions sso);

}  // namespace aws
