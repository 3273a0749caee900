// The parts of an absolute URL that signing and endpoints need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace aws {

struct Url {
  std::string scheme;  // lower case: "https" or "http"
  std::string host;    // lower case; an IPv6 literal without its brackets
  std::optional<int> port;
  std::string path;   // as written, already percent-encoded; "/" when empty
  std::string query;  // after "?", without it

  // The Host header: the host, in brackets when IPv6, with ":port" unless the scheme's default.
  [[nodiscard]] std::string HostHeader() const;
  // scheme://host[:port]path[?query]
  [[nodiscard]] std::string String() const;
};

// Accepts only http and https URLs with a host; a user part or a fragment is an error.
[[nodiscard]] Result<Url> ParseUrl(std::string_view text);

// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ and outside `keep`, upper-case hex.
[[nodiscard]] std::string UriEncode(std::string_view text, std::string_view keep = "");

// ASCII letters to lower case; host names, schemes and header names are compared this way.
[[nodiscard]] std::string AsciiLower(std::string_view s);

}  // namespace aws
