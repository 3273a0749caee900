// Pieces of SQL text made from outside input (plain identifiers and string literals), and what
// the logs may say of a statement.
#pragma once

#include <string>
#include <string_view>

namespace sfclient {

// Whether `s` is a plain unquoted Snowflake identifier: 1 to 255 characters, the first an ASCII
// letter or underscore, the others letters, digits, underscores or dollar signs. Only such a
// name may be written into a statement as it is.
[[nodiscard]] bool IsPlainIdentifier(std::string_view s);

// `s` as a single-quoted literal with every quote and backslash doubled.
[[nodiscard]] std::string QuoteLiteral(std::string_view s);

// What logs call a statement: its first words, at most two, upper-cased ("USE ROLE", "ALTER
// USER", "SELECT 1"). A word counts only when it is made of ASCII letters and underscores, or is
// a single digit, so no literal, quoted name, key or password is ever part of it; the kind ends
// before the first word that does not count. "statement" when not even the first word counts.
[[nodiscard]] std::string StatementKind(std::string_view sql);

}  // namespace sfclient
