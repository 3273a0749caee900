// Sends requests through CurlTransport and prints what came back, for the process tests.
//
//   http_probe [--cacert FILE] [--connect-timeout-ms N] [--timeout-ms N] [--user-agent TEXT]
//
// Reads one JSON request a line from standard input:
//   {"method": "POST", "url": "...", "headers": [["Name", "value"]], "body": "...",
//    "timeout_ms": 500, "deadline_ms": 200, "slow_after_ms": 300}
// and writes one JSON line for each: {"status", "headers", "body", "elapsed_ms"} or
// {"error", "reason", "elapsed_ms"}, with "slow_ms" (when the request was told slow) for each
// time the transport said so. All requests share one transport, as in the tools.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/http/curl_transport.h"

namespace {

std::string_view ReasonName(errors::TransportError::Reason reason) {
  using Reason = errors::TransportError::Reason;
  switch (reason) {
    case Reason::kConnect:
      return "connect";
    case Reason::kTls:
      return "tls";
    case Reason::kTimeout:
      return "timeout";
    case Reason::kSend:
      return "send";
    case Reason::kReceive:
      return "receive";
    case Reason::kCancelled:
      return "cancelled";
    case Reason::kProxy:
      return "proxy";
    case Reason::kOther:
      return "other";
  }
  return "other";
}

nlohmann::json Exchange(http::Transport& transport, const nlohmann::json& in) {
  http::Request request;
  request.method = in.value("method", "GET");
  request.url = in.at("url").get<std::string>();
  request.body = in.value("body", "");
  request.timeout = std::chrono::milliseconds(in.value("timeout_ms", 0));
  for (const auto& h : in.value("headers", nlohmann::json::array())) {
    request.headers.push_back({h.at(0).get<std::string>(), h.at(1).get<std::string>()});
  }
  const auto ctx = in.contains("deadline_ms")
                       ? context::Context::WithTimeout(
                             std::chrono::milliseconds(in["deadline_ms"].get<int64_t>()))
                       : context::Context::Background();

  const auto start = std::chrono::steady_clock::now();
  const auto since = [&start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  nlohmann::json out;
  request.slowAfter = std::chrono::milliseconds(in.value("slow_after_ms", 0));
  request.onSlow = [&] { out["slow_ms"].push_back(since()); };
  auto response = transport.Send(ctx, request);
  out["elapsed_ms"] = since();
  if (!response) {
    out["error"] = response.error().String();
    const auto* kind = errors::As<errors::TransportError>(response.error());
    out["reason"] = kind != nullptr ? ReasonName(kind->reason) : "none";
    return out;
  }
  out["status"] = response->status;
  out["body"] = response->body;
  out["headers"] = nlohmann::json::array();
  for (const auto& h : response->headers) out["headers"].push_back({h.name, h.value});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  http::CurlOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--cacert") {
      options.caFile = value;
    } else if (flag == "--connect-timeout-ms") {
      options.connectTimeout = std::chrono::milliseconds(std::stoll(value));
    } else if (flag == "--timeout-ms") {
      options.timeout = std::chrono::milliseconds(std::stoll(value));
    } else if (flag == "--user-agent") {
      options.userAgent = value;
    } else {
      std::cerr << "http_probe: unknown flag " << flag << "\n";
      return 2;
    }
  }
  auto transport = http::CurlTransport::New(options);
  if (!transport) {
    std::cerr << "http_probe: " << transport.error().String() << "\n";
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << Exchange(*transport, nlohmann::json::parse(line)).dump() << std::endl;
  }
  return 0;
}
