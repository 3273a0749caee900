// JSON text written byte for byte as Go's encoding/json writes it (the stored secrets and the
// provisioning tool's result are read by tools that expect exactly this form).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace jsontext {

// `text` as a JSON string: '"' and '\' escaped, \n \r \t, other controls as \u00xx, '<' '>' '&'
// as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, each byte of invalid UTF-8 as
// \ufffd; everything else, non-ASCII included, as it is.
[[nodiscard]] std::string Quote(std::string_view text);

// The length of the valid UTF-8 sequence that starts at s[i], with its code point in `rune`;
// 0 when none starts there (a stray byte, an overlong form, a surrogate, a cut sequence).
[[nodiscard]] size_t DecodeRune(std::string_view s, size_t i, char32_t& rune);

using Value = std::variant<std::string, bool>;
using Members = std::vector<std::pair<std::string, Value>>;

// {"a":"x","b":true}: no white space, members in the given order.
[[nodiscard]] std::string Compact(const Members& members);

// "{\n\t\"a\": \"x\",\n\t\"b\": true\n}": one member a line, tab-indented, no final line feed.
[[nodiscard]] std::string Indented(const Members& members);

}  // namespace jsontext
