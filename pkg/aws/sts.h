// AWS Security Token Service: the caller's identity.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace aws {

struct GetCallerIdentityInput {};

struct GetCallerIdentityOutput {
  std::optional<std::string> Account{};  // the AWS account ID
  std::optional<std::string> Arn{};
  std::optional<std::string> UserId{};
};

class Sts {
 public:
  virtual ~Sts() = default;
  // On failure: the service's error (kind errors::AwsServiceError), or an error that says why
  // no request could be made or answered (no region, no credentials, the network).
  [[nodiscard]] virtual Result<GetCallerIdentityOutput> GetCallerIdentity(
      const context::Context& ctx, const GetCallerIdentityInput& input) = 0;
};

struct ClientOptions;
// The real client over the Query protocol.
[[nodiscard]] std::unique_ptr<Sts> NewStsClient(ClientOptions options);

}  // namespace aws
