/*
 * Wipes the secret strings of a credentials value at its destruction, and turns AWS timestamps
 * into UTC time points. The parser reads a fixed-width date and time, then an optional fraction
 * and zone, and returns nothing for text it cannot read, so the caller decides what that means.
 */
#include "pkg/aws/credentials/credentials.h"

#include <ctime>

#include "pkg/crypto/crypto.h"
#include "pkg/timeutil/clock.h"

namespace credentials {

Credentials::~Credentials() {
  crypto::Wipe(secretAccessKey);
  crypto::Wipe(sessionToken);
}

std::optional<TimePoint> ParseIsoTime(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  const std::string s(text);
  // %n stores how many characters were read. Requiring 19 refuses shortened fields and keeps
  // substr(19) below within the text.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {  // fractional seconds: dropped
    size_t i = 1;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    rest.remove_prefix(i);
  }
  long offset = 0;
  if (rest == "Z" || rest == "UTC" || rest == "+00:00" || rest.empty()) {
    offset = 0;
  } else if ((rest.size() == 6 && rest[3] == ':') || rest.size() == 5) {
    if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
    // Takes "+05:30" and "+0530" alike: both give "0530", hence (5 * 60 + 30) * 60 = 19800
    // seconds.
    const std::string digits =
        std::string(rest.substr(1, 2)) + std::string(rest.substr(rest.size() - 2));
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    offset = (std::stol(digits.substr(0, 2)) * 60 + std::stol(digits.substr(2))) * 60;
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  // Local time minus its offset is UTC: 02:00 at +02:00 becomes 00:00.
  return timeutil::SinceEpoch(std::chrono::seconds(t - offset));
}

}  // namespace credentials
