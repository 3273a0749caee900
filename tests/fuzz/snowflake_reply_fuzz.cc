// The Snowflake client reading the service's answers: the login, a statement's result, the
// polls of a running statement, the renewal of an expired session token, the abort and the
// close. The input is the run of replies, split at NULs; each reply's first byte picks its
// status, the rest is its body. Once the replies run out, every request fails to connect.
#include <array>
#include <chrono>

#include "pkg/http/fake_transport.h"
#include "pkg/sfclient/session.h"
#include "pkg/timeutil/fake_clock.h"
#include "tests/fuzz/fuzz_parts.h"

namespace {

using namespace std::chrono;

constexpr std::array<int64_t, 8> kStatuses{200, 200, 400, 403, 408, 429, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto replies = fuzz::SplitParts(fuzz::AsText(data, size), 16);
  size_t next = 0;
  http::FakeTransport transport;
  transport.handler = [&](const http::Request&) -> Result<http::Response> {
    if (next == replies.size()) {
      return Fail(errors::Error("connection refused",
                                errors::TransportError{errors::TransportError::Reason::kConnect}));
    }
    std::string_view reply = replies[next++];
    const int64_t status = reply.empty() ? 200 : kStatuses[uint8_t(reply[0]) % kStatuses.size()];
    if (!reply.empty()) reply.remove_prefix(1);
    return http::Response{status, {{"Content-Type", "application/json"}}, std::string(reply)};
  };

  sfclient::Config config;
  config.Account = "xy12345.us-east-1";
  config.User = "jdoe";
  config.Password = "s3cret pw";
  config.LoginTimeout = seconds(60);
  config.RequestTimeout = seconds(60);
  const sfclient::Endpoint endpoint{"https", "xy12345.us-east-1.snowflakecomputing.com", 443};
  timeutil::FakeClock clock{sys_days{2024y / 1 / 2} + 3h};
  const context::Context ctx = context::Context::Background();

  auto session = sfclient::Session::Open(ctx, transport, clock, config, endpoint);
  if (!session) return 0;
  auto result = (*session)->Query(ctx, "SELECT 1");
  if (result) (void)sfclient::FirstRowString(*result);
  (void)(*session)->Close(ctx);
  return 0;
}
