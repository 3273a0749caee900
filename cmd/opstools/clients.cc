/*
 * Connects a tool to AWS and Snowflake over curl transports and writes text straight to a
 * descriptor. A transport that cannot be made is an error on both sides: the AWS factory hands it
 * back to the session code, while the Snowflake constructor keeps it in a driver that returns it
 * from Open.
 */
#include "cmd/opstools/clients.h"

#include <unistd.h>

namespace opstools {
namespace {

class UnavailableDriver final : public sfclient::Driver {
 public:
  explicit UnavailableDriver(errors::Error cause) : cause_(std::move(cause)) {}
  Result<std::shared_ptr<sfclient::Database>> Open(const sfclient::Config&) override {
    return Fail(cause_);
  }

 private:
  errors::Error cause_;
};

}  // namespace

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    // A write may take only part of the text: when 3 of 10 bytes go out, the loop goes on with the
    // other 7.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Result<std::unique_ptr<aws::Session>> OpenAwsSession(const env::Environment& environment,
                                                     timeutil::Clock& clock,
                                                     std::optional<std::string> region) {
  return aws::OpenSession(
      environment, clock,
      [](const std::string& caFile) -> Result<std::unique_ptr<http::Transport>> {
        auto transport = http::CurlTransport::New({.caFile = caFile});
        if (!transport) return Fail(transport.error());
        return std::make_unique<http::CurlTransport>(std::move(*transport));
      },
      std::move(region));
}

SnowflakeClient::SnowflakeClient(const env::Environment& environment, timeutil::Clock& clock) {
  auto transport = http::CurlTransport::New({.caFile = environment.Value("SSL_CERT_FILE")});
  if (!transport) {
    driver_ = std::make_unique<UnavailableDriver>(transport.error());
    return;
  }
  // Moved into the member first, so that the driver is built on the transport the client keeps and
  // not on the local one.
  transport_.emplace(std::move(*transport));
  driver_ = std::make_unique<sfclient::RealDriver>(*transport_, clock);
}

}  // namespace opstools
