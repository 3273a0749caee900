#include "pkg/sfclient/sqltext.h"

namespace sfclient {
namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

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

}  // namespace sfclient
