// The AWS calls that credential sources make: STS AssumeRole and AssumeRoleWithWebIdentity,
// the IAM Identity Center portal's GetRoleCredentials and SSO-OIDC CreateToken.
#pragma once

#include <memory>

#include "pkg/aws/credentials/credentials.h"
#include "pkg/aws/protocol.h"

namespace aws {

// `sts` reaches STS (its region empty: the global endpoint); `sso` reaches the portal and
// `oidc` SSO-OIDC (their regions are set per call from the sso_region). Their credentials are
// ignored.
[[nodiscard]] std::unique_ptr<credentials::Issuer> NewIssuer(ClientOptions sts, ClientOptions sso,
                                                             ClientOptions oidc);

}  // namespace aws
