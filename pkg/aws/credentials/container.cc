// ECS task roles and EKS Pod Identity: the container credentials endpoint.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "pkg/aws/credentials/providers.h"
#include "pkg/aws/credentials/shared_config.h"
#include "pkg/http/curl_parts.h"

namespace credentials {
namespace {

// With the timeout and the pause below, a dead endpoint holds the caller for about 8 seconds:
// three attempts of 2 s and two pauses of 1 s.
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kTimeout{2000};
constexpr std::chrono::milliseconds kPause{1000};

// The host of an absolute URL, without brackets or port.
std::string HostOf(std::string_view url) {
  auto start = url.find("://");
  // The empty host of a URL without a scheme matches nothing in AllowedHttpHost and is refused
  // there.
  if (start == std::string_view::npos) return {};
  url.remove_prefix(start + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

// Plain HTTP is allowed only to the loopback and to the link-local container agents.
bool AllowedHttpHost(const std::string& host) {
  if (host == "localhost" || host == "169.254.170.2" || host == "169.254.170.23") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // Compared in binary form, so that another spelling of the same IPv6 address matches too.
    in6_addr agent{};
    ::inet_pton(AF_INET6, "fd00:ec2::23", &agent);
    return IN6_IS_ADDR_LOOPBACK(&v6) || std::memcmp(&v6, &agent, sizeof v6) == 0;
  }
  // Names other than "localhost" are refused without being resolved.
  return false;
}

// The URL as errors may show it: no user information, query or fragment.
std::string Shown(const std::string& url) {
  return http::RedactedUrl(url).value_or("<malformed URL>");
}

}  // namespace

Result<std::optional<ContainerSettings>> ContainerFromEnvironment(const env::Environment& env) {
  ContainerSettings s;
  if (const std::string rel = env.Value("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    s.url = "http://169.254.170.2" + (rel.starts_with('/') ? rel : "/" + rel);
  } else if (const std::string full = env.Value("AWS_CONTAINER_CREDENTIALS_FULL_URI");
             !full.empty()) {
    const bool https = full.starts_with("https://");
    if (!https && !(full.starts_with("http://") && AllowedHttpHost(HostOf(full)))) {
      return Fail(errors::Error(fmt::format(
          "AWS_CONTAINER_CREDENTIALS_FULL_URI {} is not allowed: plain HTTP only to a loopback "
          "address or the container agent",
          Shown(full))));
    }
    s.url = full;
  } else {
    // Neither variable set is no error: the empty optional says that no container endpoint is
    // configured.
    return std::optional<ContainerSettings>();
  }
  s.authToken = env.Value("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  s.authTokenFile = env.Value("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  return std::optional<ContainerSettings>(std::move(s));
}

Result<Credentials> ContainerProvider::Retrieve(const context::Context& ctx) {
  const std::string where =
      fmt::format("cannot get container credentials from {}", Shown(settings_.url));
  http::Request req;
  req.method = "GET";
  req.url = settings_.url;
  req.timeout = kTimeout;
  req.headers.push_back({"Accept", "application/json"});
  std::string token = settings_.authToken;
  // The token file wins over the token variable and is read again on each call, so a token
  // replaced on disk is picked up.
  if (!settings_.authTokenFile.empty()) {
    auto text = ReadFileIfExists(settings_.authTokenFile);
    if (!text) return Fail(errors::Wrap(text.error(), where));
    if (!*text) {
      return Fail(errors::Error(
          fmt::format("{}: the token file {} does not exist", where, settings_.authTokenFile)));
    }
    token = std::move(**text);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  }
  // A line break inside a header value would end the header early. Trailing ones were stripped
  // only from the file's text, so a token variable that ends in one fails here.
  if (token.find_first_of("\r\n") != std::string::npos) {
    return Fail(errors::Error(where + ": the authorization token holds a line break"));
  }
  if (!token.empty()) req.headers.push_back({"Authorization", token});

  Result<http::Response> resp = Fail(errors::Error("no attempt"));
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) clock_.Sleep(kPause);
    resp = transport_.Send(ctx, req);
    // Transport errors and 5xx answers are tried again; an answer such as 403 ends the loop, as do
    // the credentials themselves. A 5xx on the last attempt is reported by the status check below.
    if (resp && resp->status < 500) break;
  }
  if (!resp) return Fail(errors::Wrap(resp.error(), where));
  if (resp->status != 200) {
    // Error answers may carry {"code", "message"}; they hold no credentials.
    std::string detail;
    // With exceptions off, a body that is not JSON yields a discarded value, which is no object,
    // and the message then carries the status alone.
    const auto doc = nlohmann::json::parse(resp->body, nullptr, false);
    if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) {
      detail = ": " + doc["message"].get<std::string>();
    }
    return Fail(errors::Error(fmt::format("{}: HTTP status {}{}", where, resp->status, detail)));
  }
  return ParseCredentialsDocument(resp->body, "Token", "container credentials");
}

}  // namespace credentials
