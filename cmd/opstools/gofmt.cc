/*
 * Formats text as Go does, for messages that should read like those of a Go program. Quote walks
 * the text rune by rune and either copies the original bytes or writes an escape. Sprintf walks
 * the template, takes one argument for each verb, and calls Quote for %q. Neither fails on bad
 * input: invalid bytes and mismatched arguments show up in the result.
 */
#include "cmd/opstools/gofmt.h"

#include <fmt/format.h>

#include "pkg/jsontext/jsontext.h"

namespace opstools {
namespace {

// The characters above ASCII that Go does not print as they are: C1 controls, the soft hyphen,
// line and paragraph separators, the byte order mark, private-use and non-characters.
bool IsPrintableAboveAscii(char32_t r) {
  if (r < 0xA0 || r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // Covers the last two planes, which hold private-use characters and non-characters; U+F0000
  // comes out as \U000f0000.
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // No step in the loop header, because a rune may span several bytes.
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    const size_t len = jsontext::DecodeRune(text, i, r);
    // A length of zero marks a byte that starts no valid rune. Only that byte is escaped, and
    // decoding resumes at the next one, so FF C3 becomes \xff\xc3.
    if (len == 0) {
      // The cast matters where char is signed: a byte above 7F would otherwise be negative.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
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
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x80 || IsPrintableAboveAscii(r)) {
          // Copies the bytes as they came, so a printable rune needs no encoding back to UTF-8.
          out.append(text.substr(i, len));
        } else if (r <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Sprintf(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A percent sign that ends the template has no verb and is copied as it is.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Checked after "%%", which needs no argument. With one argument "a", "%s %s" gives "a
    // %!s(MISSING)".
    if (next == args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const std::string& arg = args[next++];
    switch (verb) {
      case 's':
      case 'v':
      case 'd':
        out += arg;
        break;
      case 'q':
        out += Quote(arg);
        break;
      default:
        // An unknown verb still uses up its argument: %x with "a" gives "%!x(string=a)".
        out += fmt::format("%!{}(string={})", verb, arg);
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += "string=" + args[k];
    }
    out += ")";
  }
  return out;
}

}  // namespace opstools
