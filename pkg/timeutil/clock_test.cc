#include "pkg/timeutil/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace timeutil {
namespace {

// Sets TZ for one test; POSIX zone strings need no zone database.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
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

TEST(ClockTest, Rfc3339LocalUsesZOnlyForZeroOffset) {
  const auto t = std::chrono::sys_days{std::chrono::year{2021} / 5 / 14} + std::chrono::hours{16} +
                 std::chrono::minutes{30} + std::chrono::milliseconds{999};
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(Rfc3339Local(t), "2021-05-14T16:30:00Z");
  }
  {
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
