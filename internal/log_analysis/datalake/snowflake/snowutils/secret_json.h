// The one reader of connection-secret JSON, shared by every part of the rotation tool that reads
// a secret, so that all of them take the same objects.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/errors/error.h"

namespace snowutils {

// A field of a record and the JSON key it is read from: a text, or a whole number.
struct SecretField {
  std::string_view key;
  std::variant<std::string*, int64_t*> target;
};

// Reads `text`, which must be one JSON object, into `fields`:
// - a key is looked up exactly among the fields' keys first, then without regard to ASCII case;
// - a key that matches no field is skipped with its value, whatever its type;
// - a text field's value must be a string, a number field's a whole number that fits 64 bits;
//   null reads as empty text or 0; any other value makes the whole object unreadable;
// - when a key occurs twice, the later value wins;
// - anything but white space after the object makes it unreadable.
// Bytes that are not valid UTF-8 inside a string read as U+FFFD. On failure the error says what
// is wrong and at which byte offset, and names a field only by its own key: it never holds any
// part of the text, which carries private keys and passwords. The fields may then be partly
// filled; callers drop the record.
[[nodiscard]] Result<void> ReadSecretObject(std::string_view text,
                                            std::span<const SecretField> fields);

}  // namespace snowutils
