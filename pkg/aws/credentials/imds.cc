// EC2 instance metadata (IMDSv2, with the v1 fallback where allowed).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/aws/credentials/providers.h"

namespace credentials {
namespace {

// Six hours, asked for in the token request and used to date the cached token.
constexpr std::chrono::seconds kTokenTtl{21600};
// The path as it stands lists the role; with the role's name appended it gives that role's
// credentials, so the trailing slash is needed.
constexpr const char* kRolePath = "/latest/meta-data/iam/security-credentials/";

}  // namespace

// Callers pass only a path in request.url; the endpoint is put in front here. A response of any
// status counts as success, even a 5xx after the last attempt, so callers must check the status
// themselves.
Result<http::Response> ImdsProvider::Get(const context::Context& ctx, http::Request request) {
  request.url = settings_.endpoint + request.url;
  request.timeout = settings_.timeout;
  Result<http::Response> resp = Fail(errors::Error("no attempt"));
  // A setting of zero or less still makes one attempt.
  for (int attempt = 1; attempt <= std::max(1, settings_.attempts); ++attempt) {
    resp = transport_.Send(ctx, request);
    if (resp && resp->status < 500) break;
  }
  return resp;
}

// An empty string on success means "go on without a token", that is, with version 1. It is not
// cached, so the next call asks for a token again.
Result<std::string> ImdsProvider::Token(const context::Context& ctx) {
  if (!token_.empty() && clock_.Now() < tokenExpiry_) return token_;
  http::Request put;
  put.method = "PUT";
  put.url = "/latest/api/token";
  put.headers.push_back(
      {"x-aws-ec2-metadata-token-ttl-seconds", std::to_string(kTokenTtl.count())});
  auto resp = Get(ctx, std::move(put));
  if (!resp) {
    // A token answer that never arrives is what a container sees behind the instance's hop
    // limit of 1: only the token reply is held to that limit, so version 1 may still answer.
    const auto* t = errors::As<errors::TransportError>(resp.error());
    // Only a timeout or a failed receive counts as a lost reply. Other transport errors fail even
    // where version 1 is allowed.
    const bool lost = t != nullptr && (t->reason == errors::TransportError::Reason::kTimeout ||
                                       t->reason == errors::TransportError::Reason::kReceive);
    if (lost && !settings_.v1Disabled) return std::string();
    return Fail(resp.error());
  }
  if (resp->status == 200 && !resp->body.empty()) {
    token_ = resp->body;
    // Five seconds short of the full lifetime, so that a token is renewed before it runs out on
    // the service's side: 21600 - 5 = 21595 seconds.
    tokenExpiry_ = clock_.Now() + kTokenTtl - std::chrono::seconds(5);
    return token_;
  }
  // Only these answers say "this metadata service speaks v1 only".
  const bool v1Only = resp->status == 403 || resp->status == 404 || resp->status == 405;
  if (v1Only && !settings_.v1Disabled) return std::string();
  return Fail(errors::Error(
      fmt::format("the metadata token request answered HTTP status {}", resp->status)));
}

Result<Credentials> ImdsProvider::Retrieve(const context::Context& ctx) {
  const std::string where =
      fmt::format("cannot get credentials from EC2 instance metadata at {}", settings_.endpoint);
  auto token = Token(ctx);
  if (!token) return Fail(errors::Wrap(token.error(), where));
  // Both requests below use the token fetched above; with an empty one the header is left out.
  auto get = [&](std::string path) {
    http::Request req;
    req.url = std::move(path);
    if (!token->empty()) req.headers.push_back({"x-aws-ec2-metadata-token", *token});
    return Get(ctx, std::move(req));
  };
  auto roles = get(kRolePath);
  if (!roles) return Fail(errors::Wrap(roles.error(), where));
  if (roles->status == 404) return Fail(errors::Error(where + ": the instance has no IAM role"));
  if (roles->status != 200) {
    return Fail(errors::Error(fmt::format("{}: HTTP status {}", where, roles->status)));
  }
  // Only the first line is used: "role-a\nrole-b" gives "role-a". Without a line break the whole
  // body is the name.
  const std::string role = roles->body.substr(0, roles->body.find_first_of("\r\n"));
  if (role.empty()) return Fail(errors::Error(where + ": the instance has no IAM role"));
  auto doc = get(kRolePath + role);
  if (!doc) return Fail(errors::Wrap(doc.error(), where));
  if (doc->status != 200) {
    return Fail(
        errors::Error(fmt::format("{}: HTTP status {} for role {}", where, doc->status, role)));
  }
  const auto parsed = nlohmann::json::parse(doc->body, nullptr, false);
  // The service can answer 200 with a failure code in the document. Checking it first reports that
  // code instead of missing keys. A document without Code, or one that is not JSON, is left to
  // ParseCredentialsDocument.
  if (parsed.is_object() && parsed.contains("Code") && parsed["Code"] != "Success") {
    return Fail(errors::Error(
        fmt::format("{}: the role's credentials are not available ({})", where,
                    parsed["Code"].is_string() ? parsed["Code"].get<std::string>() : "")));
  }
  return ParseCredentialsDocument(doc->body, "Token", "EC2 instance metadata");
}

}  // namespace credentials
