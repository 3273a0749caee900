#include "cmd/opstools/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace opstools {
namespace {

std::atomic<int> gSignal{0};
// Allocated once, before the handlers are installed, and never freed: no static destructor can
// take it away from a handler that runs while the process exits.
context::Cancellation* gCancellation = nullptr;
// What the handler writes while a step it does not cut short is in flight; see
// SetInterruptNotices.
std::atomic<const char*> gOnFirst{nullptr};
std::atomic<const char*> gOnSecond{nullptr};

// write(2) of `text`, as a signal handler may: no allocation, no stdio. nullptr writes nothing.
void WriteNotice(const char* text) {
  if (text == nullptr) return;
  size_t length = 0;
  while (text[length] != '\0') ++length;
  while (length > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void OnSignal(int signo) {
  const int savedErrno = errno;  // the handler may interrupt code that is about to read errno
  int none = 0;
  if (!gSignal.compare_exchange_strong(none, signo)) {
    WriteNotice(gOnSecond.load());
    _exit(128 + signo);
  }
  gCancellation->Cancel(signo == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM");
  WriteNotice(gOnFirst.load());
  errno = savedErrno;
}

// Installs OnSignal for `signo` unless the signal was ignored when the process started: a
// background job of a non-interactive shell starts with SIGINT ignored, so that a Ctrl-C meant
// for the foreground spares it.
void HandleUnlessIgnored(int signo) {
  struct sigaction inherited {};
  if (sigaction(signo, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signo, &action, nullptr);
}

}  // namespace

std::shared_ptr<context::Cancellation> CancelOnInterrupt() {
  static context::Cancellation* const kCancellation = [] {
    auto* cancellation = new context::Cancellation();
    gCancellation = cancellation;
    HandleUnlessIgnored(SIGINT);
    HandleUnlessIgnored(SIGTERM);
    return cancellation;
  }();
  // Shared without an owner: nothing ever deletes it.
  return std::shared_ptr<context::Cancellation>(kCancellation, [](context::Cancellation*) {});
}

void SetInterruptNotices(const char* onFirst, const char* onSecond) noexcept {
  gOnFirst.store(onFirst);
  gOnSecond.store(onSecond);
}

int InterruptStatus() {
  const int signo = gSignal.load();
  return signo == 0 ? 0 : 128 + signo;
}

}  // namespace opstools
