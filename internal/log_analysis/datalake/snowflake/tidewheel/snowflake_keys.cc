/*
 * Sets both of a user's key slots in one statement and works out what became of it when the answer
 * is unclear. SetUserKeys falls back on DescribeUserKeys, then compares the fingerprints shown
 * with those computed from the keys it sent. An unset slot is an empty string on both sides, so
 * the two can be compared directly.
 */
#include "internal/log_analysis/datalake/snowflake/tidewheel/snowflake_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "internal/log_analysis/datalake/snowflake/snowutils/shared.h"
#include "pkg/log/log.h"
#include "pkg/sfclient/sqltext.h"
#include "pkg/sfclient/text.h"

namespace tidewheel {
namespace {

// Column and property names, whatever their case.
bool sameWord(std::string_view a, std::string_view b) {
  return sfclient::AsciiLower(a) == sfclient::AsciiLower(b);
}

// Finds a column by name, because the position is not assumed; the first match wins.
std::optional<size_t> column(const sfclient::QueryResult& result, std::string_view name) {
  for (size_t i = 0; i < result.columnNames.size(); ++i) {
    if (sameWord(result.columnNames[i], name)) return i;
  }
  return std::nullopt;
}

// The fingerprint DESC USER would show for a stored key text; empty for none.
std::string fingerprintOf(const std::string& key) {
  return key.empty() ? std::string() : snowutils::PublicKeyFingerprint(key);
}

}  // namespace

Result<UserKeyFingerprints> DescribeUserKeys(const context::Context& ctx, sfclient::Conn& conn,
                                             const std::string& user) {
  auto described = conn.Query(ctx, "DESC USER " + user);
  if (!described) return Fail(described.error());
  const auto property = column(*described, "property");
  const auto value = column(*described, "value");
  if (!property || !value) {
    return Fail(errors::Error("DESC USER answered without property and value columns"));
  }
  UserKeyFingerprints out;
  for (const sfclient::Row& row : described->rows) {
    // Both cells must exist before they are read. With property at 0 and value at 3, a row needs
    // at least four cells; shorter rows and rows with a null property name are skipped.
    if (row.size() <= std::max(*property, *value) || !row[*property]) continue;
    const std::string& name = *row[*property];
    std::string shown = row[*value].value_or("");
    // An unset property may come as a JSON null or as the word.
    if (shown == "null") shown.clear();
    // If neither property is listed, both fields stay empty, which reads the same as two unset
    // slots.
    if (sameWord(name, "RSA_PUBLIC_KEY_FP")) out.key1 = shown;
    if (sameWord(name, "RSA_PUBLIC_KEY_2_FP")) out.key2 = shown;
  }
  return out;
}

errors::Written SetUserKeys(const context::Context& ctx, const context::Context& settle,
                            sfclient::Conn& conn, const std::string& user, const std::string& key1,
                            const std::string& key2, const std::string& failure) {
  using errors::Outcome;
  using errors::Written;
  // The user name goes in unquoted, which is why it must be a plain identifier; only the keys are
  // quoted as literals.
  const std::string statement =
      fmt::format("ALTER USER {} SET RSA_PUBLIC_KEY = {} RSA_PUBLIC_KEY_2 = {}", user,
                  sfclient::QuoteLiteral(key1), sfclient::QuoteLiteral(key2));
  auto set = conn.Exec(ctx, statement);
  if (set) return Written::Applied();
  const errors::Error& cause = set.error();
  // Never sent, or refused by Snowflake itself: nothing changed.
  if (errors::NotSent(cause) ||
      (!errors::OutcomeUnknown(cause) && errors::Is<errors::SnowflakeError>(cause))) {
    // An error that is neither of these kinds, such as one with a known outcome that is not
    // Snowflake's own, goes on to the read-back instead.
    return Written::Failed(Outcome::kNotApplied, errors::Wrap(cause, failure));
  }
  // Any other failure may have set the keys: the user read back says. What was found is said
  // before the cause, whose words only know that the answer was lost.
  const std::string check = "DESC USER " + user;
  // Runs on `settle` because `ctx` may already be cancelled, and that may be the very reason the
  // answer was lost.
  auto shown = DescribeUserKeys(settle, conn, user);
  if (!shown) {
    // The outermost wrap is read first: `failure`, then the note on the read-back, then the cause.
    // `check` gives the operator the statement to run by hand.
    return Written::Failed(
        Outcome::kUnknown,
        errors::Wrap(errors::Wrap(cause, fmt::format("reading the user back failed too ({}), so "
                                                     "whether the keys were set is unknown",
                                                     shown.error().String())),
                     failure),
        check);
  }
  // Both slots must match. This shows that the user has these keys, not that this statement put
  // them there: keys that were already set count as applied too.
  if (shown->key1 == fingerprintOf(key1) && shown->key2 == fingerprintOf(key2)) {
    logging::Debugf("{}: its answer was lost, but DESC USER shows the keys set", user);
    return Written::Applied();
  }
  return Written::Failed(
      Outcome::kNotApplied,
      errors::Wrap(
          errors::Wrap(cause, fmt::format("DESC USER shows other keys ({}, {}), so they were not "
                                          "set; a statement Snowflake could not abort may still "
                                          "set them, and the next run checks the keys",
                                          shown->key1.empty() ? "none" : shown->key1,
                                          shown->key2.empty() ? "none" : shown->key2)),
          failure));
}

}  // namespace tidewheel
