/*
 * Renders flat lists of string and boolean members as JSON text. Compact and Indented differ only
 * in layout: both send names to Quote and values to ValueText, which quotes strings and writes
 * bools bare. Quote walks its input one code point at a time with DecodeRune and copies through
 * what needs no escape, so its output is valid UTF-8 even when the input is not.
 */
#include "pkg/jsontext/jsontext.h"

namespace jsontext {
namespace {

std::string ValueText(const Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return Quote(std::get<std::string>(v));
}

}  // namespace

// Needs i < s.size(), since the first byte is read before any length check. `rune` may hold a
// partial value when 0 is returned.
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = byte(0);
  size_t len;
  char32_t min;
  if (c < 0x80) {
    rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, rune = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, rune = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, rune = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of `s` is refused here, before the loop would read past it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (byte(k) & 0x3F);
  }
  // The bytes C0 80 decode to 0, below the two-byte minimum of 0x80, so this overlong form is
  // refused.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    const size_t len = DecodeRune(text, i, r);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (r < 0x20) {
          out += "\\u00";
          out += kHex[r >> 4];
          out += kHex[r & 0xF];
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Compact(const Members& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += Quote(members[i].first) + ":" + ValueText(members[i].second);
  }
  return out + "}";
}

std::string Indented(const Members& members) {
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out += "\t" + Quote(members[i].first) + ": " + ValueText(members[i].second);
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + "}";
}

}  // namespace jsontext
