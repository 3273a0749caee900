/*
 * Derives two names from one account identifier, the host to connect to and the account name a
 * login sends, and recognises loopback hosts. Both derivations split the identifier at its first
 * dot and compare regions and suffixes without regard to case. Nothing is kept between calls.
 */
#include "pkg/sfclient/host.h"

#include <algorithm>
#include <cctype>

namespace sfclient {
namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters of b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsFold(s.substr(0, prefix.size()), prefix);
}

constexpr std::string_view kDefaultRegion = "us-west-2";

}  // namespace

std::string_view ServiceDomain() { return SNOWFLAKE_SERVICE_DOMAIN; }

std::string FormHost(std::string_view account, std::string_view region,
                     std::string_view domain) {
  std::string name(account);
  std::string_view regionForDomain = region;
  if (const auto dot = account.find('.'); dot != std::string_view::npos) {
    // The account carries its own region (and maybe cloud or privatelink) after the dot.
    const std::string_view suffix = account.substr(dot + 1);
    if (EqualsFold(suffix, kDefaultRegion)) name.resize(dot);
    // A suffix in the account wins: the region argument is then ignored, for the name and for the
    // "cn-" test below.
    regionForDomain = suffix;
  } else if (!region.empty() && !EqualsFold(region, kDefaultRegion)) {
    name += '.';
    name += region;
  }
  std::string host = name + "." + std::string(domain);
  // Account "ab1" with region "cn-x" and domain "d.com" gives "ab1.cn-x.d.cn"; a domain with
  // another ending is kept.
  if (StartsWithFold(regionForDomain, "cn-") && host.ends_with(".com")) {
    host.replace(host.size() - 4, 4, ".cn");
  }
  return host;
}

std::string LoginAccountName(std::string_view account) {
  const auto dot = account.find('.');
  std::string_view name = account.substr(0, dot);
  if (dot != std::string_view::npos) {
    const std::string_view rest = account.substr(dot + 1);
    const bool global = EqualsFold(rest.substr(0, rest.find('.')), "global");
    if (const auto dash = name.rfind('-'); global && dash != std::string_view::npos) {
      name = name.substr(0, dash);
    }
  }
  return std::string(name);
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualsFold(host, "localhost") || host == "[::1]") return true;
  // A dotted quad in 127.0.0.0/8.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  // The bound is inclusive so that a trailing dot yields one more, empty part and "127.0.0.1." is
  // refused.
  while (i <= host.size()) {
    const size_t end = std::min(host.find('.', i), host.size());
    const std::string_view part = host.substr(i, end - i);
    // The length and digit checks run before std::stoi, which would throw on empty, non-numeric or
    // huge text.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

}  // namespace sfclient
