#include "cmd/opstools/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace opstools {
namespace {

std::atomic<int> gSignal{0};
// Set before the handlers are installed and never freed, so the handler may always use it.
context::Cancellation* gCancellation = nullptr;

std::atomic<const char*> gOnFirst{nullptr};
std::atomic<const char*> gOnSecond{nullptr};

// Only write(2), which is async-signal-safe; errno is the interrupted code's.
void WriteNotice(const char* text) {
  if (text == nullptr) return;
  const int saved = errno;
  size_t left = 0;
  while (text[left] != '\0') ++left;
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text += n;
    left -= static_cast<size_t>(n);
  }
  errno = saved;
}

void OnSignal(int signo) {
  int none = 0;
  if (!gSignal.compare_exchange_strong(none, signo)) {
    WriteNotice(gOnSecond.load());
    _exit(128 + signo);
  }
  gCancellation->Cancel(signo == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM");
  WriteNotice(gOnFirst.load());
}

}  // namespace

std::shared_ptr<context::Cancellation> CancelOnInterrupt() {
  static const std::shared_ptr<context::Cancellation> kCancellation = [] {
    auto cancellation = std::make_shared<context::Cancellation>();
    gCancellation = cancellation.get();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return cancellation;
  }();
  return kCancellation;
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
