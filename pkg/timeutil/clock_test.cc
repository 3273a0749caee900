/*
 * Checks the range SinceEpoch accepts and the zone suffix Rfc3339Local prints. TZ belongs to the
 * whole process, so each ScopedTz lives in its own block and restores the old value before the
 * next.
 */
#include "pkg/timeutil/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace timeutil {
namespace {

// Sets TZ for one test; POSIX zone strings need no zone database.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself.
    tzset();
  }
  ~ScopedTz() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(ClockTest, SinceEpochRefusesWhatTheClockCannotHold) {
  using namespace std::chrono;
  EXPECT_EQ(SinceEpoch(seconds(0)), system_clock::time_point{});
  EXPECT_EQ(SinceEpoch(milliseconds(1704168000000)), sys_days{2024y / 1 / 2} + 4h);
  EXPECT_EQ(SinceEpoch(duration<double>(-1.5)), system_clock::time_point{} - 1500ms);
  // Half the nanosecond range is about 146 years around 1970, so the limits fall inside 1823 and
  // 2116.
  EXPECT_EQ(SinceEpoch(sys_days{2116y / 1 / 1}.time_since_epoch()), sys_days{2116y / 1 / 1});
  EXPECT_EQ(SinceEpoch(sys_days{2117y / 1 / 1}.time_since_epoch()), std::nullopt);
  EXPECT_EQ(SinceEpoch(sys_days{1823y / 1 / 1}.time_since_epoch()), std::nullopt);
  EXPECT_EQ(SinceEpoch(milliseconds::max()), std::nullopt);
  EXPECT_EQ(SinceEpoch(milliseconds::min()), std::nullopt);
  EXPECT_EQ(SinceEpoch(duration<double>(std::nan(""))), std::nullopt);
}

TEST(ClockTest, Rfc3339LocalUsesZOnlyForZeroOffset) {
  const auto t = std::chrono::sys_days{std::chrono::year{2021} / 5 / 14} + std::chrono::hours{16} +
                 std::chrono::minutes{30} + std::chrono::milliseconds{999};
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(Rfc3339Local(t), "2021-05-14T16:30:00Z");
  }
  {
    // POSIX offsets count westward: +7 means seven hours behind UTC, so 16:30 prints as
    // 09:30-07:00. The 999 ms are dropped, not rounded up.
    ScopedTz tz("PDT+7");
    EXPECT_EQ(Rfc3339Local(t), "2021-05-14T09:30:00-07:00");
  }
  {
    ScopedTz tz("IST-5:30");
    EXPECT_EQ(Rfc3339Local(t), "2021-05-14T22:00:00+05:30");
  }
}

}  // namespace
}  // namespace timeutil
