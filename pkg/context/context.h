// The context handed down every call that may reach the network: an optional deadline, and an
// optional cancellation (an operator's interrupt).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace context {

// A one-way switch, set at most once, that may be set from a signal handler. Whoever waits on
// the network or sleeps watches WakeFd(), which becomes readable when the switch is set.
class Cancellation {
 public:
  // Makes the self-pipe; WakeFd() is -1 when it could not be made (the switch still works, the
  // waits just do not end early).
  Cancellation();
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Async-signal-safe. `reason` must live for the whole process (a string literal); it becomes
  // the text of the errors of the calls that the cancellation ends. The first call wins.
  void Cancel(const char* reason) noexcept;
  [[nodiscard]] bool Cancelled() const noexcept { return reason_.load() != nullptr; }
  // nullptr while not cancelled.
  [[nodiscard]] const char* Reason() const noexcept { return reason_.load(); }
  // When Cancel was first called (steady clock); nullopt while not cancelled.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> CancelledAt() const noexcept;
  [[nodiscard]] int WakeFd() const noexcept { return pipe_[0]; }

 private:
  std::atomic<const char*> reason_{nullptr};
  std::atomic<std::chrono::steady_clock::rep> cancelledAt_{0};  // 0: not cancelled
  int pipe_[2] = {-1, -1};
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline and never cancelled.
  static Context Background() { return Context(); }
  static Context WithDeadline(Clock::time_point deadline) {
    Context c;
    c.deadline_ = deadline;
    return c;
  }
  static Context WithTimeout(Clock::duration timeout) {
    return WithDeadline(Clock::now() + timeout);
  }
  // No deadline; ends when `cancellation` is set.
  static Context WithCancellation(std::shared_ptr<const Cancellation> cancellation) {
    Context c;
    c.cancellation_ = std::move(cancellation);
    return c;
  }

  [[nodiscard]] const std::optional<Clock::time_point>& Deadline() const { return deadline_; }
  [[nodiscard]] bool Cancelled() const { return cancellation_ && cancellation_->Cancelled(); }
  // Why the context was cancelled ("interrupted by SIGTERM"); nullptr while it is not.
  [[nodiscard]] const char* CancelReason() const {
    return cancellation_ ? cancellation_->Reason() : nullptr;
  }
  // Readable once the context is cancelled; -1 for a context that cannot be.
  [[nodiscard]] int WakeFd() const { return cancellation_ ? cancellation_->WakeFd() : -1; }

  // For a step that an interrupt must not cut short: a context that no cancellation ends, with
  // a deadline `limit` from now, but no later than `grace` after this context was cancelled, so
  // that every step seen through after an interrupt ends within `grace` of it.
  [[nodiscard]] Context SeeThrough(Clock::duration limit, Clock::duration grace) const;

 private:
  Context() = default;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const Cancellation> cancellation_;
};

}  // namespace context
