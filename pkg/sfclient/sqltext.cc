#include "pkg/sfclient/sqltext.h"

namespace sfclient {
namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A keyword-shaped word, or the single digit of "SELECT 1".
bool isShownWord(std::string_view w) {
  if (w.size() == 1 && isDigit(w[0])) return true;
  if (w.empty()) return false;
  for (char c : w) {
    if (!isAsciiLetter(c) && c != '_') return false;
  }
  return true;
}

}  // namespace

bool IsPlainIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (!isAsciiLetter(s[0]) && s[0] != '_') return false;
  for (char c : s.substr(1)) {
    if (!isAsciiLetter(c) && !isDigit(c) && c != '_' && c != '$') return false;
  }
  return true;
}

std::string QuoteLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

std::string StatementKind(std::string_view sql) {
  constexpr int kWords = 2;
  std::string kind;
  size_t at = 0;
  for (int n = 0; n < kWords; ++n) {
    while (at < sql.size() && isBlank(sql[at])) ++at;
    size_t end = at;
    while (end < sql.size() && !isBlank(sql[end]) && sql[end] != ';') ++end;
    const std::string_view word = sql.substr(at, end - at);
    if (!isShownWord(word)) break;
    if (!kind.empty()) kind += ' ';
    for (char c : word) kind += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // A word cut by ';' ends the statement.
    if (end < sql.size() && sql[end] == ';') break;
    at = end;
  }
  return kind.empty() ? std::string("statement") : kind;
}

}  // namespace sfclient
