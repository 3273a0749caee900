// The context handed down every call that may reach the network: an optional deadline.
#pragma once

#include <chrono>
#include <optional>

namespace context {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline and never cancelled: what the entries pass.
  static Context Background() { return Context(); }
  static Context WithDeadline(Clock::time_point deadline) {
    Context c;
    c.deadline_ = deadline;
    return c;
  }
  static Context WithTimeout(Clock::duration timeout) {
    return WithDeadline(Clock::now() + timeout);
  }

  [[nodiscard]] const std::optional<Clock::time_point>& Deadline() const { return deadline_; }

 private:
  Context() = default;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace context
