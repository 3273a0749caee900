#include "cmd/opstools/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace opstools {
namespace {

std::atomic<int> gSignal{0};
// Set before the handlers are installed and never freed, so the handler may always use it.
context::Cancellation* gCancellation = nullptr;

void OnSignal(int signo) {
  int none = 0;
  if (!gSignal.compare_exchange_strong(none, signo)) _exit(128 + signo);
  gCancellation->Cancel(signo == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM");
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

int InterruptStatus() {
  const int signo = gSignal.load();
  return signo == 0 ? 0 : 128 + signo;
}

}  // namespace opstools
