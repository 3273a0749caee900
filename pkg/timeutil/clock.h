// The clock seam: wall time for log lines and signatures, monotonic time for deadlines, sleeping
// for back-off.
#pragma once

#include <chrono>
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
};

class RealClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point Now() const override;
  void Sleep(std::chrono::milliseconds duration) override;
};

// Broken-down local time (the TZ of the process) with its offset from UTC in seconds.
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  long utcOffsetSeconds;
};
[[nodiscard]] LocalTime ToLocal(std::chrono::system_clock::time_point t);

// "2021-05-14T09:30:00-07:00", or "...Z" when the local offset is zero (RFC 3339, whole seconds).
[[nodiscard]] std::string Rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace timeutil
