#include "internal/log_analysis/datalake/snowflake/snowutils/secret_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "pkg/crypto/crypto.h"
#include "pkg/jsontext/jsontext.h"

namespace snowutils {
namespace {

// Deeper nesting can only be found in values that are skipped; the bound keeps the stack small.
constexpr int kMaxDepth = 512;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A byte that stands for itself inside a JSON string: ASCII from 0x20 up, but not '"' or '\\'.
bool isPlain(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
}

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A recursive-descent reader over the text. No error it makes quotes the text.
class Reader {
 public:
  Reader(std::string_view text, std::span<const SecretField> fields)
      : text_(text), fields_(fields) {}

  Result<void> Run() {
    skipSpace();
    if (atEnd()) return syntax("the text is empty");
    if (peek() != '{') {
      return Fail(
          errors::Error("connection secret is not readable: the text is not a JSON object"));
    }
    if (auto r = readObject(); !r) return r;
    skipSpace();
    if (!atEnd()) return syntax("unexpected text after the object");
    return {};
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  std::unexpected<errors::Error> syntax(std::string_view what) const {
    return Fail(errors::Error(
        fmt::format("connection secret is not valid JSON: {} at offset {}", what, pos_)));
  }

  const SecretField* find(std::string_view key) const {
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const auto& f : fields_) {
      if (equalsFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  Result<void> readObject() {
    ++pos_;  // '{'
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skipSpace();
      if (peek() != '"') return syntax("expected a key");
      std::string key;
      if (auto r = readString(key); !r) return r;
      skipSpace();
      if (peek() != ':') return syntax("expected a colon after a key");
      ++pos_;
      skipSpace();
      if (const SecretField* field = find(key)) {
        if (auto r = readField(*field); !r) return r;
      } else if (auto r = skipValue(1); !r) {
        return r;
      }
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return syntax("expected a comma or the end of the object");
    }
  }

  Result<void> readField(const SecretField& field) {
    const size_t at = pos_;
    const char c = peek();
    if (text_.substr(pos_, 4) == "null") {
      pos_ += 4;
      if (auto* const* text = std::get_if<std::string*>(&field.target)) {
        crypto::Wipe(**text);
      } else {
        *std::get<int64_t*>(field.target) = 0;
      }
      return {};
    }
    if (auto* const* text = std::get_if<std::string*>(&field.target)) {
      if (c == '"') {
        std::string value;
        if (auto r = readString(value); !r) {
          crypto::Wipe(value);
          return r;
        }
        crypto::Wipe(**text);
        (*text)->swap(value);
        return {};
      }
    } else if (c == '-' || isDigit(c)) {
      if (auto r = skipNumber(); !r) return r;
      int64_t value = 0;
      const std::string_view number = text_.substr(at, pos_ - at);
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec != std::errc() || end != number.data() + number.size()) {
        return Fail(errors::Error(fmt::format(
            "connection secret is not readable: the value of \"{}\" at offset {} is not a whole "
            "number that fits 64 bits",
            field.key, at)));
      }
      *std::get<int64_t*>(field.target) = value;
      return {};
    }
    const std::string_view kind = c == '"'                 ? "a string"
                                  : c == '{'               ? "an object"
                                  : c == '['               ? "an array"
                                  : (c == 't' || c == 'f') ? "a boolean"
                                                           : "a number";
    // A broken value is reported as broken JSON rather than as the wrong type.
    if (auto r = skipValue(1); !r) return r;
    return Fail(errors::Error(fmt::format(
        "connection secret is not readable: the value of \"{}\" at offset {} is {}, not {}",
        field.key, at, kind,
        std::holds_alternative<std::string*>(field.target) ? "a string" : "a number")));
  }

  // Decodes the string at pos_ into `out`. Sized up front so that no copy of a secret value is
  // left behind by a reallocation.
  Result<void> readString(std::string& out) {
    ++pos_;  // '"'
    size_t rawEnd = pos_;
    while (rawEnd < text_.size() && text_[rawEnd] != '"') rawEnd += text_[rawEnd] == '\\' ? 2 : 1;
    // A raw byte becomes at most three (U+FFFD), an escape no more than it takes.
    out.reserve(3 * (std::min(rawEnd, text_.size()) - pos_));
    while (true) {
      if (atEnd()) return syntax("unexpected end of text in a string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) return syntax("control character in a string");
      if (c == '\\') {
        if (auto r = readEscape(out); !r) return r;
        continue;
      }
      // Plain ASCII, nearly all of a key's text, is copied a run at a time.
      size_t plainEnd = pos_;
      while (plainEnd < text_.size() && isPlain(text_[plainEnd])) ++plainEnd;
      if (plainEnd > pos_) {
        out.append(text_.substr(pos_, plainEnd - pos_));
        pos_ = plainEnd;
        continue;
      }
      char32_t rune = 0;
      const size_t len = jsontext::DecodeRune(text_, pos_, rune);
      if (len == 0) {
        out += kReplacement;
        ++pos_;
      } else {
        out.append(text_.substr(pos_, len));
        pos_ += len;
      }
    }
  }

  Result<void> readEscape(std::string& out) {
    ++pos_;  // '\'
    const char c = peek();
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        ++pos_;
        auto unit = readHex4();
        if (!unit) return Fail(unit.error());
        char32_t rune = *unit;
        if (rune >= 0xD800 && rune < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
          // A high surrogate pairs with a following low one; a lone one reads as U+FFFD.
          const size_t save = pos_;
          pos_ += 2;
          auto low = readHex4();
          if (!low) return Fail(low.error());
          if (*low >= 0xDC00 && *low < 0xE000) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
          } else {
            pos_ = save;
          }
        }
        if (rune >= 0xD800 && rune < 0xE000) {
          out += kReplacement;
        } else {
          appendUtf8(out, rune);
        }
        return {};
      }
      default:
        return syntax("invalid escape in a string");
    }
    ++pos_;
    return {};
  }

  Result<char32_t> readHex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(peek());
      if (h < 0) return syntax("invalid \\u escape in a string");
      value = value * 16 + static_cast<char32_t>(h);
      ++pos_;
    }
    return value;
  }

  Result<void> skipValue(int depth) {
    if (depth > kMaxDepth) return syntax("values nested too deeply");
    const char c = peek();
    if (c == '"') {
      std::string ignored;
      auto r = readString(ignored);
      crypto::Wipe(ignored);
      return r;
    }
    if (c == '{') return skipContainer(depth, '}', true);
    if (c == '[') return skipContainer(depth, ']', false);
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return {};
      }
    }
    if (c == '-' || isDigit(c)) return skipNumber();
    return atEnd() ? syntax("unexpected end of text") : syntax("unexpected character");
  }

  Result<void> skipContainer(int depth, char close, bool keyed) {
    ++pos_;
    skipSpace();
    if (peek() == close) {
      ++pos_;
      return {};
    }
    while (true) {
      skipSpace();
      if (keyed) {
        if (peek() != '"') return syntax("expected a key");
        std::string ignored;
        if (auto r = readString(ignored); !r) return r;
        skipSpace();
        if (peek() != ':') return syntax("expected a colon after a key");
        ++pos_;
        skipSpace();
      }
      if (auto r = skipValue(depth + 1); !r) return r;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == close) {
        ++pos_;
        return {};
      }
      return syntax(keyed ? "expected a comma or the end of the object"
                          : "expected a comma or the end of the array");
    }
  }

  Result<void> skipNumber() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++pos_;
    } else {
      return syntax("invalid number");
    }
    if (peek() == '.') {
      ++pos_;
      if (!isDigit(peek())) return syntax("invalid number");
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) return syntax("invalid number");
      while (isDigit(peek())) ++pos_;
    }
    return {};
  }

  std::string_view text_;
  std::span<const SecretField> fields_;
  size_t pos_ = 0;
};

}  // namespace

Result<void> ReadSecretObject(std::string_view text, std::span<const SecretField> fields) {
  return Reader(text, fields).Run();
}

}  // namespace snowutils
