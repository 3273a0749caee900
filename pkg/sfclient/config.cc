/*
 * Turns a Config into the Endpoint that requests go to, or into an error that names the first
 * setting found unusable. ResolveEndpoint checks the account, user and credentials first, then
 * settles protocol, host and port in turn. The rule on plain http comes last because it needs both
 * the final protocol and the final host. BaseUrl then joins the three parts into the URL prefix.
 */
#include "pkg/sfclient/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pkg/sfclient/host.h"
#include "pkg/sfclient/text.h"

namespace sfclient {
namespace {

// True for an empty string too, so one call covers both a missing setting and one of spaces only.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Letters, digits, dashes, dots and underscores: nothing that could reshape the URL.
bool IsHostName(std::string_view s) {
  // all_of is true for an empty range, so emptiness is ruled out separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// The size test runs first: it rejects "[]" and keeps front(), back() and the inner range valid.
bool IsBracketedIpv6(std::string_view s) {
  return s.size() > 2 && s.front() == '[' && s.back() == ']' &&
         std::all_of(s.begin() + 1, s.end() - 1, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
         });
}

}  // namespace

std::string_view AuthenticatorName(Authenticator a) {
  return a == Authenticator::kSnowflakeJwt ? "SNOWFLAKE_JWT" : "SNOWFLAKE";
}

std::string Endpoint::BaseUrl() const { return fmt::format("{}://{}:{}", protocol, host, port); }

Result<Endpoint> ResolveEndpoint(const Config& config) {
  if (IsBlank(config.Account)) return Fail(errors::Error("snowflake account is empty"));
  if (IsBlank(config.User)) return Fail(errors::Error("snowflake user is empty"));
  switch (config.Authenticator) {
    case Authenticator::kSnowflake:
      if (IsBlank(config.Password)) {
        return Fail(errors::Error("snowflake password is empty under password authentication"));
      }
      break;
    case Authenticator::kSnowflakeJwt:
      // The null test must stay first, as the key type is read through the pointer.
      if (!config.PrivateKey || EVP_PKEY_get_base_id(config.PrivateKey.get()) != EVP_PKEY_RSA) {
        return Fail(errors::Error("key-pair authentication needs an RSA private key"));
      }
      // A lifetime of exactly kMaxJwtLifetime passes.
      if (config.JWTExpireTimeout > kMaxJwtLifetime) {
        return Fail(errors::Error(fmt::format(
            "snowflake JWT lifetime of {} s is longer than the {} s that Snowflake accepts",
            config.JWTExpireTimeout.count(), kMaxJwtLifetime.count())));
      }
      break;
  }

  Endpoint ep;
  ep.protocol = config.Protocol.empty() ? "https" : AsciiLower(config.Protocol);
  if (ep.protocol != "https" && ep.protocol != "http") {
    return Fail(errors::Error(fmt::format("unknown snowflake protocol \"{}\"", config.Protocol)));
  }
  // The account and region must be fit for a host name only when the host is built from them; with
  // an explicit Host they are not checked for it.
  if (config.Host.empty()) {
    if (!IsHostName(config.Account) || !(config.Region.empty() || IsHostName(config.Region))) {
      return Fail(errors::Error(
          fmt::format("snowflake account \"{}\" cannot form a host name", config.Account)));
    }
    ep.host = FormHost(config.Account, config.Region, ServiceDomain());
  } else if (IsHostName(config.Host) || IsBracketedIpv6(config.Host)) {
    ep.host = config.Host;
  } else {
    return Fail(errors::Error(fmt::format("invalid snowflake host \"{}\"", config.Host)));
  }
  if (config.Port < 0 || config.Port > 65535) {
    return Fail(errors::Error(fmt::format("snowflake port {} is out of range", config.Port)));
  }
  // Port 0 stands for "not set" and becomes 443, under http as well as https.
  ep.port = config.Port == 0 ? 443 : config.Port;
  // Credentials and session tokens must not cross the network in the clear.
  if (ep.protocol == "http" && !IsLoopbackHost(ep.host)) {
    return Fail(errors::Error(
        fmt::format("plain http is allowed only to a loopback host, not to {}", ep.host)));
  }
  return ep;
}

}  // namespace sfclient
