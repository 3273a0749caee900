// Credentials printed by an external command (credential_process).
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "pkg/aws/credentials/providers.h"
#include "pkg/crypto/crypto.h"

// POSIX leaves this declaration to the program. It stands outside the namespace because it names
// the C library's variable.
extern char** environ;

namespace credentials {
namespace {

// 1048576 bytes. The size is tested after each read has been appended, so the buffer can pass this
// by just under one 4096-byte chunk before the helper is stopped.
constexpr size_t kMaxOutput = 1 << 20;
constexpr std::chrono::seconds kDefaultTimeout{60};

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a later Close or the destructor does nothing, even if the system has since
    // given the same number to another file.
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::vector<std::string>> SplitCommandLine(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: "tool ''" gives two words, the second empty.
  bool inWord = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
      inWord = false;
      continue;
    }
    // Quotes do not end a word, so neighbouring pieces join: a'b c'd is the single word "ab cd".
    inWord = true;
    if (c == '\\') {
      if (++i == command.size()) return Fail(errors::Error("no escaped character"));
      word += command[i];
    } else if (c == '\'') {
      const auto end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return Fail(errors::Error("no closing quotation"));
      word += command.substr(i + 1, end - i - 1);
      // Leaves i on the closing quote; the loop's own increment steps past it.
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == command.size()) return Fail(errors::Error("no closing quotation"));
        if (command[i] == '"') break;
        // Inside double quotes a backslash escapes only these, as in a POSIX shell.
        if (command[i] == '\\' && i + 1 < command.size() &&
            std::string_view("\\\"$`").find(command[i + 1]) != std::string_view::npos) {
          // Skips the backslash and keeps the character after it. Before other characters the
          // backslash stays: "a\n" in the command remains a, backslash, n.
          ++i;
        }
        word += command[i];
      }
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

Result<Credentials> ParseProcessOutput(std::string_view output, std::string source) {
  const auto doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(errors::Error(source + ": the output is not a JSON object"));
  }
  const auto version = doc.find("Version");
  // The version must be a JSON integer; the string "1" and the number 1.0 are refused.
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return Fail(errors::Error(source + ": the output's Version is not 1"));
  }
  return ParseCredentialsDocument(output, "SessionToken", std::move(source));
}

Result<Credentials> ProcessProvider::Retrieve(const context::Context& ctx) {
  const std::string where = fmt::format("credential_process of profile \"{}\"", profile_);
  auto fail = [&](std::string why) { return Fail(errors::Error(where + ": " + why)); };
  // An interrupted run starts no helper.
  if (const char* interrupted = ctx.CancelReason()) return fail(interrupted);
  // The words go straight to the program with no shell between, so variables, wildcards and pipes
  // in the command are not interpreted.
  auto argv = SplitCommandLine(command_);
  if (!argv) return Fail(errors::Wrap(argv.error(), where + ": cannot split the command line"));
  if (argv->empty()) return fail("the command line is empty");

  int fds[2];
  // Both ends close on exec. The helper keeps only the copy that dup2 makes as its standard
  // output, which does not inherit that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn returns.
  // The null pointer ends the list, as exec requires.
  for (auto& a : *argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // Standard error stays the tool's own, so the command's own messages reach the operator.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return fail(fmt::format("cannot run {}: {}", (*argv)[0], std::strerror(rc)));
  // While this process held a write end, reading would never see the end of the output.
  writeEnd.Close();
  // Readable once the helper has ended, so that waiting for its exit watches the interrupt
  // too; -1 where the kernel has no pidfd (the wait then blocks as waitpid does).
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  auto deadline = context::Context::Clock::now() + kDefaultTimeout;
  // The earlier of the context's deadline and the default 60 seconds applies to reading and to the
  // wait for the exit together.
  if (ctx.Deadline() && *ctx.Deadline() < deadline) deadline = *ctx.Deadline();
  std::string output;
  enum class End { kExited, kTimedOut, kTooLong, kInterrupted } end = End::kExited;
  bool reading = true;
  char buf[4096];
  for (;;) {
    if (output.size() > kMaxOutput) {
      end = End::kTooLong;
      break;
    }
    // Reading until the output ends, then waiting for the exit.
    const int watched = reading ? readEnd.get() : exited.get();
    // Reached with no pidfd once the output has ended; the waitpid below then does the waiting.
    if (watched < 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - context::Context::Clock::now());
    // The cast drops fractions, so less than one millisecond left counts as timed out.
    if (left.count() <= 0) {
      end = End::kTimedOut;
      break;
    }
    pollfd p[2] = {{watched, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    const int ready = ::poll(p, ctx.WakeFd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Tested before the poll result is used, so an interrupt wins over output that is ready at the
    // same moment.
    if (ctx.Cancelled()) {
      end = End::kInterrupted;
      break;
    }
    if (ready < 0) break;
    if (ready == 0) continue;  // the deadline is checked above
    if (!reading) break;       // the helper has ended
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the output is not the end of the helper: it may close standard output and run
      // on, so the loop now watches its exit under the same deadline.
      reading = false;
      continue;
    }
    output.append(buf, static_cast<size_t>(n));
  }
  readEnd.Close();
  // A helper that is not let finish is ended here and reaped, never left running.
  if (end != End::kExited) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Wipes the raw output, which holds the secret, on each return below, after ParseProcessOutput
  // has finished with it.
  struct Wiper {
    std::string& s;
    ~Wiper() { crypto::Wipe(s); }
  } wiper{output};
  switch (end) {
    case End::kInterrupted:
      return fail(ctx.CancelReason());
    case End::kTimedOut:
      return fail("timed out");
    case End::kTooLong:
      return fail("the output is too long");
    case End::kExited:
      break;
  }
  // The status is judged only for a helper that was left to finish; the switch has already
  // returned for one killed here.
  if (!WIFEXITED(status)) return fail("ended by a signal");
  if (WEXITSTATUS(status) != 0)
    return fail(fmt::format("exited with status {}", WEXITSTATUS(status)));
  return ParseProcessOutput(output, where);
}

}  // namespace credentials
