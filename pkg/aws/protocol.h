// One service's calls over the wire: endpoint, signing, retries, and the JSON 1.1 (KMS,
// Secrets Manager) and Query (STS) protocols.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/aws/credentials/credentials.h"
#include "pkg/aws/endpoints.h"
#include "pkg/aws/retry.h"
#include "pkg/http/transport.h"
#include "pkg/timeutil/clock.h"

namespace aws {

// The Query API version that every STS call names.
inline constexpr std::string_view kStsVersion = "2011-06-15";

// What a client takes from its session.
struct ClientOptions {
  std::string region;
  EndpointSettings endpoint;
  std::shared_ptr<http::Transport> transport;
  timeutil::Clock* clock = nullptr;
  std::shared_ptr<credentials::Provider> credentials;  // nullptr: requests go unsigned
  int maxAttempts = 3;
  RetryMode retryMode = RetryMode::kStandard;
  // How far the services' clock is ahead of ours, in milliseconds: learnt from a request
  // refused for clock skew (then retried once at once) and used to sign every later request.
  // Shared by a session's clients; nullptr: the client keeps its own.
  std::shared_ptr<std::atomic<int64_t>> clockOffset;
  Jitter jitter;                                    // empty: DefaultJitter()
  std::chrono::milliseconds attemptTimeout{60000};  // per attempt
};

struct QueryReply {
  std::shared_ptr<pugi::xml_document> doc;
  pugi::xml_node result;  // <OperationResult>; empty when the answer has none
};

class ServiceClient {
 public:
  // `limitExceededIsQuota`: LimitExceededException is a hard limit, never retried.
  ServiceClient(const ServiceInfo& service, ClientOptions options, bool limitExceededIsQuota);

  // POST / with X-Amz-Target "<targetPrefix>.<operation>" and `input` as the body; the
  // answer's JSON object (an empty body and null read as {}). Errors: the service's error (kind
  // AwsServiceError) after the retries; otherwise "<service> <operation>: " and the cause
  // (no region, no credentials, the transport). Texts never quote a request or a reply body.
  // `once`: a write without an idempotency token (KMS CreateKey), sent again only after an
  // attempt that certainly did nothing (throttled, or never sent): a second attempt after one
  // that may have been carried out could make a second resource.
  [[nodiscard]] Result<nlohmann::json> CallJson(const context::Context& ctx,
                                                std::string_view targetPrefix,
                                                std::string_view operation,
                                                const nlohmann::json& input, bool once = false);

  // POST / with the form "Action=<operation>&Version=<version>&<params>" percent-encoded.
  [[nodiscard]] Result<QueryReply> CallQuery(
      const context::Context& ctx, std::string_view operation, std::string_view version,
      const std::vector<std::pair<std::string, std::string>>& params);

  // A REST request for the IAM Identity Center services (unsigned when the options carry no
  // credentials): `method`, path and query after the endpoint, extra headers, and a JSON body
  // unless empty; the answer's JSON object.
  [[nodiscard]] Result<nlohmann::json> RestJson(const context::Context& ctx,
                                                std::string_view operation, std::string method,
                                                const std::string& pathAndQuery,
                                                std::vector<http::Header> headers,
                                                std::string body = "");

  [[nodiscard]] const std::string& Region() const { return options_.region; }

 private:
  using ErrorParser = errors::Error (*)(const http::Response&);
  [[nodiscard]] Result<http::Response> Send(const context::Context& ctx, std::string_view operation,
                                            http::Request request, ErrorParser parseError,
                                            bool once = false);

  const ServiceInfo& service_;
  ClientOptions options_;
  bool limitExceededIsQuota_;
  RetryQuota quota_;
};

// Writing JSON requests: unset members are left out.
template <typename T>
void JsonPut(nlohmann::json& obj, const char* key, const std::optional<T>& value) {
  if (value) obj[key] = *value;
}

// Reading JSON replies: absent members and nulls read as absent, as do members of the
// wrong type.
[[nodiscard]] std::optional<std::string> JsonString(const nlohmann::json& obj,
                                                    std::string_view key);
[[nodiscard]] std::optional<bool> JsonBool(const nlohmann::json& obj, std::string_view key);
[[nodiscard]] std::optional<int64_t> JsonInt(const nlohmann::json& obj, std::string_view key);
// Epoch seconds, possibly fractional.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> JsonTime(
    const nlohmann::json& obj, std::string_view key);

}  // namespace aws
