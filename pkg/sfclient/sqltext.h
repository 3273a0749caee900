// Pieces of SQL text made from outside input: plain identifiers and string literals.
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

}  // namespace sfclient
