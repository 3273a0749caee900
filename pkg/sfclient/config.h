// Connection settings of a Snowflake database handle, and where they point.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/crypto/crypto.h"
#include "pkg/errors/error.h"

namespace sfclient {

enum class Authenticator {
  kSnowflake,     // "SNOWFLAKE": user name and password
  kSnowflakeJwt,  // "SNOWFLAKE_JWT": key pair, an RS256 JWT signed with PrivateKey
};

// "SNOWFLAKE" or "SNOWFLAKE_JWT".
[[nodiscard]] std::string_view AuthenticatorName(Authenticator a);

inline constexpr std::chrono::seconds kDefaultLoginTimeout{300};
inline constexpr std::chrono::seconds kDefaultRequestTimeout{300};
inline constexpr std::chrono::seconds kDefaultJwtLifetime{60};
// Snowflake refuses key-pair tokens that live longer than an hour.
inline constexpr std::chrono::seconds kMaxJwtLifetime{3600};

struct Config {
  std::string Account;   // account identifier: "myorg-myaccount", "xy12345.us-east-1"
  std::string User;      // login name, sent as written
  std::string Password;  // password authentication only
  std::string Database;  // optional defaults of the session
  std::string Schema;
  std::string Warehouse;
  std::string Role;
  std::string Region;    // deprecated separate region; only used to form the host
  std::string Protocol;  // "https" (default) or "http" (loopback hosts only)
  std::string Host;      // empty: formed from Account and Region
  int64_t Port = 0;      // 0 means 443
  sfclient::Authenticator Authenticator = sfclient::Authenticator::kSnowflake;
  crypto::RsaKey PrivateKey;  // key-pair authentication only
  // Session parameters sent at login, e.g. {"TIMEZONE", "UTC"}; names are upper-cased.
  std::map<std::string, std::string> Params;
  std::string Application;  // reported to Snowflake; our own client name when empty
  // Zero means the default above. The login time-out bounds a login with its retries; the
  // request time-out bounds one statement, retries, polling and renewal included.
  std::chrono::milliseconds LoginTimeout{0};
  std::chrono::milliseconds RequestTimeout{0};
  std::chrono::seconds JWTExpireTimeout{0};  // at most kMaxJwtLifetime
  // Limit of one HTTP attempt, after which the attempt is retried; zero means
  // kDefaultAttemptTimeout (retry.h).
  std::chrono::milliseconds AttemptTimeout{0};
};

// Where a handle's requests go.
struct Endpoint {
  std::string protocol;  // "https" or "http"
  std::string host;
  int64_t port = 443;

  // "https://host:443"
  [[nodiscard]] std::string BaseUrl() const;
};

// Checks the settings as opening a handle does, without contacting Snowflake: account, user
// and (under password authentication) password must not be blank; key-pair authentication
// needs an RSA key; a JWT may live at most an hour; the host must be a plain host name; plain
// http only to a loopback host.
// Returns the endpoint the settings point at.
[[nodiscard]] Result<Endpoint> ResolveEndpoint(const Config& config);

}  // namespace sfclient
