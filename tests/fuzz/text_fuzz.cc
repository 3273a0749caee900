// The text primitives under every message and stored secret: the UTF-8 decoder, Go's quoting,
// the Go-style JSON string writer and the printf-style formatter. The first part (up to a NUL)
// is the text or the format; further parts are the formatter's arguments.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/opstools/gofmt.h"
#include "pkg/jsontext/jsontext.h"
#include "tests/fuzz/fuzz_parts.h"

namespace {

std::string Encode(char32_t r) {
  std::string out;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
  return out;
}

// `text` with each byte that starts no valid sequence replaced by U+FFFD, checking on the way
// that every sequence decoded is the shortest encoding of a scalar value.
std::string Repaired(std::string_view text, bool& valid) {
  std::string out;
  valid = true;
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const size_t n = jsontext::DecodeRune(text, i, rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      valid = false;
      ++i;
      continue;
    }
    FUZZ_CHECK(rune <= 0x10FFFF && !(rune >= 0xD800 && rune <= 0xDFFF));
    FUZZ_CHECK(Encode(rune) == text.substr(i, n));
    out += text.substr(i, n);
    i += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 8);
  const std::string_view text = parts.front();

  bool valid = false;
  const std::string repaired = Repaired(text, valid);

  // The JSON writer's string reads back as the text, invalid bytes as U+FFFD.
  const std::string quoted = jsontext::Quote(text);
  const auto parsed = nlohmann::json::parse(quoted, nullptr, false);
  FUZZ_CHECK(parsed.is_string());
  FUZZ_CHECK(parsed.get<std::string>() == repaired);
  FUZZ_CHECK(quoted.find_first_of("<>&") == std::string::npos);

  // Go's quoting gives one line of valid UTF-8 between double quotes.
  const std::string goQuoted = opstools::Quote(text);
  FUZZ_CHECK(goQuoted.size() >= 2 && goQuoted.front() == '"' && goQuoted.back() == '"');
  bool goValid = false;
  (void)Repaired(goQuoted, goValid);
  FUZZ_CHECK(goValid);
  for (const char c : goQuoted) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);

  const std::vector<std::string> args(parts.begin() + 1, parts.end());
  (void)opstools::Sprintf(text, args);
  return 0;
}
