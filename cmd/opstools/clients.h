// The real outside clients of a tool, made from the process environment in main: the AWS
// session and the Snowflake driver, each on its own HTTPS transport.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/aws/session.h"
#include "pkg/env/environment.h"
#include "pkg/errors/error.h"
#include "pkg/http/curl_transport.h"
#include "pkg/sfclient/database.h"
#include "pkg/timeutil/clock.h"

namespace opstools {

// Writes all of `text` to `fd`, as far as the descriptor takes it.
void WriteAll(int fd, std::string_view text);

// The AWS session from the standard sources, with `region` in place of theirs when given. Its
// CA bundle comes from AWS_CA_BUNDLE or the profile.
[[nodiscard]] Result<std::unique_ptr<aws::Session>> OpenAwsSession(
    const env::Environment& environment, timeutil::Clock& clock, std::optional<std::string> region);

// The Snowflake driver of a run, on one transport that every handle shares, so that a run
// keeps one connection to each Snowflake host. SSL_CERT_FILE names a further CA file, as for
// other OpenSSL programs. When the transport cannot be made, every Open fails with the reason,
// so that the run reports it where it first needs Snowflake.
class SnowflakeClient {
 public:
  SnowflakeClient(const env::Environment& environment, timeutil::Clock& clock);
  [[nodiscard]] sfclient::Driver& Driver() { return *driver_; }

 private:
  std::optional<http::CurlTransport> transport_;
  std::unique_ptr<sfclient::Driver> driver_;
};

}  // namespace opstools
