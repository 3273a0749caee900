#include "pkg/context/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace context {

Cancellation::Cancellation() {
  // Non-blocking both ways: the handler's write never blocks, and a reader never waits.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

Cancellation::~Cancellation() {
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void Cancellation::Cancel(const char* reason) noexcept {
  // The steady clock reads clock_gettime(CLOCK_MONOTONIC), which a signal handler may call.
  // Never 0 in practice; stored first so that a cancelled switch always has its time.
  std::chrono::steady_clock::rep unset = 0;
  cancelledAt_.compare_exchange_strong(unset,
                                       std::chrono::steady_clock::now().time_since_epoch().count());
  const char* none = nullptr;
  if (!reason_.compare_exchange_strong(none, reason)) return;
  // One byte that nobody reads: the descriptor stays readable for every later wait.
  if (pipe_[1] >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(pipe_[1], "x", 1);
  }
}

std::optional<std::chrono::steady_clock::time_point> Cancellation::CancelledAt() const noexcept {
  if (!Cancelled()) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelledAt_.load()));
}

Context Context::SeeThrough(Clock::duration limit, Clock::duration grace) const {
  Clock::time_point deadline = Clock::now() + limit;
  if (cancellation_) {
    if (const auto at = cancellation_->CancelledAt()) deadline = std::min(deadline, *at + grace);
  }
  return WithDeadline(deadline);
}

}  // namespace context
