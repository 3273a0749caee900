/*
 * Splits an absolute http or https URL into its parts, joins the parts again as a URL or a Host
 * header, and percent-encodes text. Parsing goes from left to right: the scheme comes off first,
 * then the authority up to the first "/" or "?", and the remainder becomes path and query. Hosts
 * are stored without brackets, so both printing methods put them back when the host holds a colon.
 */
#include "pkg/aws/url.h"

#include <fmt/format.h>

#include <charconv>

namespace aws {
namespace {

// The URL as an error may show it: a user part, which may hold a password, is left out.
std::string Shown(std::string_view text) {
  const auto schemeEnd = text.find("://");
  const size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  // Only an '@' inside the authority ends a user part, and the last one counts, so a password with
  // its own '@' is hidden whole: "u:p@q@h/x@y" is shown as "<user>@h/x@y".
  const auto authorityEnd = text.find_first_of("/?#", start);
  const auto at = text.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + "<user>" + std::string(text.substr(at));
}

}  // namespace

std::string UriEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The shift and mask below need an unsigned value to stay within the table: byte 0xC3 picks
    // digits 12 and 3, giving "%C3".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(errors::Error(fmt::format("invalid URL \"{}\": {}", Shown(text), why)));
  };
  Url url;
  const auto schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return bad("no scheme");
  url.scheme = AsciiLower(text.substr(0, schemeEnd));
  if (url.scheme != "http" && url.scheme != "https") return bad("the scheme is not http or https");
  std::string_view rest = text.substr(schemeEnd + 3);
  if (rest.find('#') != std::string_view::npos) return bad("it has a fragment");
  const auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return bad("it has a user part");
  std::string_view portText;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed '['");
    // For "[a:b]:81" the bracket closes at index 4, so three characters make the host and ":81" is
    // left for the port.
    url.host = AsciiLower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return bad("junk after ']'");
    if (!after.empty()) portText = after.substr(1);
  } else {
    const auto colon = authority.find(':');
    url.host = AsciiLower(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (url.host.empty()) return bad("no host");
  for (const char c : url.host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':')) {
      return bad("the host has characters a host name cannot have");
    }
  }
  // A colon with nothing after it leaves the port unset, just as no colon does.
  if (!portText.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Parsing stops at the first character that is not a digit, so the check on end is what
    // rejects "80x" and "80:90"; a number too large for int is reported through ec.
    if (ec != std::errc() || end != portText.data() + portText.size() || port <= 0 ||
        port > 65535) {
      return bad("invalid port");
    }
    url.port = port;
  }
  // The delimiter was left in rest, so "h?a=1" arrives here as "?a=1": the path comes out empty
  // and turns into "/", and the query is "a=1".
  const auto q = rest.find('?');
  url.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) url.query = std::string(rest.substr(q + 1));
  if (url.path.empty()) url.path = "/";
  return url;
}

std::string Url::HostHeader() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const int defaultPort = scheme == "https" ? 443 : 80;
  if (port && *port != defaultPort) out += ":" + std::to_string(*port);
  return out;
}

// Unlike the Host header, this prints a port that was given even when it is the scheme's default.
// An empty query loses its "?".
std::string Url::String() const {
  std::string out =
      scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace aws
