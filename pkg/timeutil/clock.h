// The clock seam: wall time for log lines and signatures, monotonic time for deadlines, sleeping
// for back-off.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace timeutil {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::system_clock::time_point Now() const = 0;
  // Time that never jumps when the wall clock is set: what deadlines are measured in.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point Monotonic() const {
    return std::chrono::steady_clock::now();
  }
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // Sleeps for `duration`, or less when `wakeFd` (ignored when -1) becomes readable first: a
  // back-off that an interrupt must be able to cut short.
  virtual void SleepUnlessWoken(std::chrono::milliseconds duration, int /*wakeFd*/) {
    Sleep(duration);
  }
};

class RealClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point Now() const override;
  void Sleep(std::chrono::milliseconds duration) override;
  void SleepUnlessWoken(std::chrono::milliseconds duration, int wakeFd) override;
};

// The time `since` after the Unix epoch when it lies between late 1823 and early 2116, else
// nullopt. The system clock counts nanoseconds, which reach only from 1677 to 2262; within half
// that range, the difference of two times never overflows either. Times read from outside go
// through here, so that an absurd year is refused instead of wrapping around.
template <typename Rep, typename Period>
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> SinceEpoch(
    std::chrono::duration<Rep, Period> since) {
  using std::chrono::seconds;
  constexpr seconds kLimit{
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::duration::max()).count() / 2};
  if (!(since < kLimit && since > -kLimit)) return std::nullopt;  // NaN fails too
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// Broken-down local time (the TZ of the process) with its offset from UTC in seconds.
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  long utcOffsetSeconds;
};
[[nodiscard]] LocalTime ToLocal(std::chrono::system_clock::time_point t);

// "2021-05-14T09:30:00-07:00", or "...Z" when the local offset is zero (RFC 3339, whole seconds).
[[nodiscard]] std::string Rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace timeutil
