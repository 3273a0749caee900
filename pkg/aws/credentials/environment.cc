// Credentials from the environment variables.
#include "pkg/aws/credentials/providers.h"

namespace credentials {

Result<std::optional<Credentials>> FromEnvironment(const env::Environment& env) {
  const std::string id = env.Value("AWS_ACCESS_KEY_ID");
  const std::string secret = env.Value("AWS_SECRET_ACCESS_KEY");
  // A secret without its key id is ignored, as botocore ignores it.
  if (id.empty()) return std::optional<Credentials>();
  if (secret.empty()) {
    return Fail(errors::Error(
        "partial credentials in the environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY "
        "must be set together"));
  }
  Credentials c;
  c.accessKeyId = id;
  c.secretAccessKey = secret;
  c.sessionToken = env.Value("AWS_SESSION_TOKEN");
  if (c.sessionToken.empty()) c.sessionToken = env.Value("AWS_SECURITY_TOKEN");
  c.source = "environment variables";
  return std::optional<Credentials>(std::move(c));
}

}  // namespace credentials
