#include "cmd/opstools/interrupt.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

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
std::atomic<std::int64_t> gBoundSeconds{0};

// The forced-stop texts, double-buffered: a setter fills the slot the handler does not read and
// then publishes it, so the handler always finds one whole text.
struct Text {
  char bytes[kForcedStopTextMax];
  size_t size;
};
struct ForcedStop {
  Text toStderr;
  Text toStdout;
};
ForcedStop gForcedStop[2];
std::atomic<int> gForcedStopSlot{0};
// Set by the SIGQUIT handler before it picks its slot: a setter that sees it leaves both slots
// alone, so the slot being written out is never refilled under it (from another thread).
std::atomic<bool> gQuitting{false};
// Two setters on different threads would fill the same slot.
std::mutex gForcedStopSetter;

// write(2) of the whole of `bytes`, as a signal handler may: no allocation, no stdio.
void WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

size_t Length(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

// A line assembled in a fixed buffer, for the handler; what does not fit is dropped.
class Line {
 public:
  void Add(const char* text, size_t size) {
    size = std::min(size, sizeof(bytes_) - size_);
    std::memcpy(bytes_ + size_, text, size);
    size_ += size;
  }
  void Add(const char* text) { Add(text, Length(text)); }
  void AddNumber(std::int64_t value) {
    char digits[24];
    size_t n = 0;
    do {
      digits[sizeof(digits) - 1 - n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < sizeof(digits));
    Add(digits + sizeof(digits) - n, n);
  }
  // Written whole, still ending its line when a long text filled the buffer.
  void WriteTo(int fd) {
    if (size_ == sizeof(bytes_)) bytes_[size_ - 1] = '\n';
    WriteAll(fd, bytes_, size_);
  }

 private:
  char bytes_[1024];
  size_t size_ = 0;
};

// Whole seconds left of the clean-up bound, counted from the first signal; -1 when no bound is
// set. The steady clock the cancellation stamps reads CLOCK_MONOTONIC, as this does.
std::int64_t SecondsLeft() {
  const std::int64_t bound = gBoundSeconds.load();
  if (bound <= 0 || gCancellation == nullptr) return -1;
  const auto at = gCancellation->CancelledAt();
  if (!at) return bound;
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
  const std::int64_t nowNs = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  const std::int64_t atNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
  const std::int64_t leftNs = bound * 1'000'000'000 - (nowNs - atNs);
  return leftNs <= 0 ? 0 : (leftNs + 999'999'999) / 1'000'000'000;  // "at most": rounded up
}

// "<what is finishing>; at most N s left; SIGQUIT (Ctrl-\) stops at once, <at what risk>".
void WriteSecondNotice() {
  Line line;
  const char* onSecond = gOnSecond.load();
  if (onSecond != nullptr) {
    size_t size = Length(onSecond);
    if (size > 0 && onSecond[size - 1] == '\n') --size;
    line.Add(onSecond, size);
  } else {
    line.Add(program_invocation_short_name);
    line.Add(": already interrupted; still finishing what the first signal left in flight");
  }
  if (const std::int64_t left = SecondsLeft(); left >= 0) {
    line.Add("; at most ");
    line.AddNumber(left);
    line.Add(" s left");
  }
  line.Add(onSecond != nullptr
               ? "; SIGQUIT (Ctrl-\\) stops at once, at that risk\n"
               : "; SIGQUIT (Ctrl-\\) stops at once, leaving what is in flight unsettled\n");
  line.WriteTo(STDERR_FILENO);
}

void OnInterrupt(int signo) {
  const int savedErrno = errno;  // the handler may interrupt code that is about to read errno
  int none = 0;
  if (gSignal.compare_exchange_strong(none, signo)) {
    gCancellation->Cancel(signo == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM");
    const char* onFirst = gOnFirst.load();
    WriteAll(STDERR_FILENO, onFirst, Length(onFirst));
  } else {
    WriteSecondNotice();
  }
  errno = savedErrno;
}

void OnQuit(int) {
  gQuitting.store(true);
  const ForcedStop& text = gForcedStop[gForcedStopSlot.load()];
  if (text.toStderr.size == 0 && text.toStdout.size == 0) {
    Line line;
    line.Add(program_invocation_short_name);
    line.Add(": stopped by SIGQUIT\n");
    line.WriteTo(STDERR_FILENO);
  }
  WriteAll(STDOUT_FILENO, text.toStdout.bytes, text.toStdout.size);
  WriteAll(STDERR_FILENO, text.toStderr.bytes, text.toStderr.size);
  // _exit, not the default action: the status a shell shows for SIGQUIT, without a core file.
  _exit(128 + SIGQUIT);
}

// Installs `handler` for `signo` unless the signal was ignored when the process started: a
// background job of a non-interactive shell starts with SIGINT ignored, so that a Ctrl-C meant
// for the foreground spares it. No handler interrupts another, so their lines never interleave.
void HandleUnlessIgnored(int signo, void (*handler)(int)) {
  struct sigaction inherited {};
  if (sigaction(signo, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGQUIT);
  action.sa_flags = SA_RESTART;
  sigaction(signo, &action, nullptr);
}

void CopyCut(std::string_view from, Text& to) {
  const size_t size = std::min(from.size(), sizeof(to.bytes));
  // An empty view may hold no pointer at all, which memcpy must not be given.
  if (size > 0) std::memcpy(to.bytes, from.data(), size);
  if (size < from.size() && from.back() == '\n') to.bytes[size - 1] = '\n';
  to.size = size;
}

}  // namespace

std::shared_ptr<context::Cancellation> CancelOnInterrupt() {
  static context::Cancellation* const kCancellation = [] {
    auto* cancellation = new context::Cancellation();
    gCancellation = cancellation;
    HandleUnlessIgnored(SIGINT, OnInterrupt);
    HandleUnlessIgnored(SIGTERM, OnInterrupt);
    HandleUnlessIgnored(SIGQUIT, OnQuit);
    return cancellation;
  }();
  // Shared without an owner: nothing ever deletes it.
  return std::shared_ptr<context::Cancellation>(kCancellation, [](context::Cancellation*) {});
}

void SetCleanupBound(std::chrono::seconds bound) noexcept { gBoundSeconds.store(bound.count()); }

void SetInterruptNotices(const char* onFirst, const char* onSecond) noexcept {
  gOnFirst.store(onFirst);
  gOnSecond.store(onSecond);
}

void SetForcedStopText(std::string_view toStderr, std::string_view toStdout) noexcept {
  const std::lock_guard lock(gForcedStopSetter);
  if (gQuitting.load()) return;
  const int next = 1 - gForcedStopSlot.load();
  CopyCut(toStderr, gForcedStop[next].toStderr);
  CopyCut(toStdout, gForcedStop[next].toStdout);
  gForcedStopSlot.store(next);
}

int InterruptStatus() {
  const int signo = gSignal.load();
  return signo == 0 ? 0 : 128 + signo;
}

}  // namespace opstools
