#include "pkg/context/context.h"

#include <fcntl.h>
#include <unistd.h>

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
  const char* none = nullptr;
  if (!reason_.compare_exchange_strong(none, reason)) return;
  // One byte that nobody reads: the descriptor stays readable for every later wait.
  if (pipe_[1] >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(pipe_[1], "x", 1);
  }
}

}  // namespace context
