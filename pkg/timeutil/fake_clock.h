// A clock for tests: time stands still unless a test or a Sleep moves it.
#pragma once

#include <vector>

#include "pkg/timeutil/clock.h"

namespace timeutil {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point now = {}) : now_(now) {}
  [[nodiscard]] std::chrono::system_clock::time_point Now() const override { return now_; }
  // Moves with Sleep and Advance only, as the wall time does; Set leaves it.
  [[nodiscard]] std::chrono::steady_clock::time_point Monotonic() const override {
    return monotonic_;
  }
  void Sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    now_ += d;
    monotonic_ += d;
  }
  void Advance(std::chrono::milliseconds d) {
    now_ += d;
    monotonic_ += d;
  }
  void Set(std::chrono::system_clock::time_point t) { now_ = t; }

  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point monotonic_{};
};

}  // namespace timeutil
