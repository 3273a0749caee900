// The Snowflake side of a user's keys: the one ALTER USER that sets both slots, and DESC USER,
// which reads them back when that statement's answer never came.
#pragma once

#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/errors/outcome.h"
#include "pkg/sfclient/database.h"

namespace tidewheel {

// The fingerprints ("SHA256:...") of the user's RSA_PUBLIC_KEY and RSA_PUBLIC_KEY_2 as DESC USER
// shows them; empty for an unset slot.
struct UserKeyFingerprints {
  std::string key1;
  std::string key2;
};

// Runs DESC USER `user` on `conn` (a role that may describe the user). Fails with the
// statement's error, or when the answer has no property and value columns.
[[nodiscard]] Result<UserKeyFingerprints> DescribeUserKeys(const context::Context& ctx,
                                                           sfclient::Conn& conn,
                                                           const std::string& user);

// Sets both key slots of `user` (a plain identifier) to the public keys `key1` and `key2` (base64
// DER) in one ALTER USER on `conn`, under `ctx`. Its outcome: kApplied when Snowflake answered,
// or when a statement whose answer never came is found set by DESC USER (run on `settle`, a
// context no interrupt ends), which then also returns no error; kNotApplied when the statement
// never left, Snowflake refused it, or DESC USER shows other keys; kUnknown when DESC USER
// fails too. Errors are wrapped as `failure` ("could not set <user> new RSA 1 value").
[[nodiscard]] errors::Written SetUserKeys(const context::Context& ctx,
                                          const context::Context& settle, sfclient::Conn& conn,
                                          const std::string& user, const std::string& key1,
                                          const std::string& key2, const std::string& failure);

}  // namespace tidewheel
