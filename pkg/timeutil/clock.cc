/*
 * Waits in real time and breaks wall times down in the process's zone. SleepUnlessWoken falls back
 * to Sleep when it has no descriptor or poll fails. Rfc3339Local prints what ToLocal yields,
 * without the milliseconds.
 */
#include "pkg/timeutil/clock.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>

namespace timeutil {

std::chrono::system_clock::time_point RealClock::Now() const {
  return std::chrono::system_clock::now();
}

void RealClock::Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void RealClock::SleepUnlessWoken(std::chrono::milliseconds duration, int wakeFd) {
  if (wakeFd < 0) return Sleep(duration);
  // The deadline is fixed once, so signals and repeated polls don't lengthen the wait.
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    // Rounding up turns a last 0.4 ms into a 1 ms poll; rounding down would return early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    pollfd wake{wakeFd, POLLIN, 0};
    // poll takes an int, so long waits go in slices: 150 s becomes 60, 60 and 30 s.
    const int ready = ::poll(&wake, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) return Sleep(left);  // cannot watch: sleep it out
  }
}

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  const auto sinceEpoch = t.time_since_epoch();
  // Floor keeps the milliseconds within 0 to 999 before 1970 too: -1.5 s becomes -2 s plus 500 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - secs);
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<int>(ms.count()),
                   tm.tm_gmtoff};
}

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  const LocalTime lt = ToLocal(t);
  std::string zone = "Z";
  if (lt.utcOffsetSeconds != 0) {
    // Without its sign, -12600 splits into 3 and 30 and prints as -03:30.
    const long off = lt.utcOffsetSeconds < 0 ? -lt.utcOffsetSeconds : lt.utcOffsetSeconds;
    zone = fmt::format("{}{:02}:{:02}", lt.utcOffsetSeconds < 0 ? '-' : '+', off / 3600,
                       (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", lt.year, lt.month, lt.day, lt.hour,
                     lt.minute, lt.second, zone);
}

}  // namespace timeutil
