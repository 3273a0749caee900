// How account identifiers become host names and the account names Snowflake expects.
#pragma once

#include <string>
#include <string_view>

namespace sfclient {

// The Snowflake service domain, a build setting ("snowflakecomputing.com" by default).
[[nodiscard]] std::string_view ServiceDomain();

// The host of an account when none is given: "<account>[.<region>].<domain>". The default
// region us-west-2 is dropped, whether given apart or as the account's suffix; regions starting
// with "cn-" use the domain's ".cn" twin. `domain` is ServiceDomain() outside tests.
[[nodiscard]] std::string FormHost(std::string_view account, std::string_view region,
                                   std::string_view domain);

// ACCOUNT_NAME of a login: the account cut at its first dot, case kept; for a ".global"
// identifier also cut at the last dash of its first part ("myorg-acct-group.global" -> "myorg-acct").
[[nodiscard]] std::string LoginAccountName(std::string_view account);

// "localhost", "127.x.y.z" or "[::1]": hosts that plain http may reach.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

}  // namespace sfclient
