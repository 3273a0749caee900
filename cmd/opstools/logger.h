// The console logger: one line per call on a file descriptor (standard error in the tools),
// "<local time>\t<coloured level>\t<message>", written at once with a single write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/log/log.h"
#include "pkg/timeutil/clock.h"

namespace opstools {

enum class Level { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// The text of one argument of a log template.
inline std::string ArgText(std::string_view s) { return std::string(s); }
inline std::string ArgText(const errors::Error& e) { return e.String(); }
// Templates, so that a string literal never decays to a pointer and converts to bool.
template <typename T>
requires std::is_same_v<T, bool> std::string ArgText(T b) { return b ? "true" : "false"; }
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) std::string ArgText(T n) {
  return std::to_string(n);
}

class ConsoleLogger {
 public:
  // Writes lines at or above `threshold` to `fd`, timed by `clock`.
  ConsoleLogger(Level threshold, int fd, std::shared_ptr<const timeutil::Clock> clock);

  // The message is the Go-style template formatted with the arguments; an empty template
  // gives the arguments one after another. After a fatal line the process exits with status 1;
  // after a dpanic or panic line it ends with status 2.
  void Log(Level level, std::string_view tmpl, const std::vector<std::string>& args);

  template <typename... A>
  void Debugf(std::string_view tmpl, const A&... args) {
    Log(Level::kDebug, tmpl, {ArgText(args)...});
  }
  template <typename... A>
  void Infof(std::string_view tmpl, const A&... args) {
    Log(Level::kInfo, tmpl, {ArgText(args)...});
  }
  template <typename... A>
  void Warnf(std::string_view tmpl, const A&... args) {
    Log(Level::kWarn, tmpl, {ArgText(args)...});
  }
  template <typename... A>
  void Errorf(std::string_view tmpl, const A&... args) {
    Log(Level::kError, tmpl, {ArgText(args)...});
  }
  template <typename... A>
  void DPanicf(std::string_view tmpl, const A&... args) {
    Log(Level::kDPanic, tmpl, {ArgText(args)...});
  }
  template <typename... A>
  void Panicf(std::string_view tmpl, const A&... args) {
    Log(Level::kPanic, tmpl, {ArgText(args)...});
  }
  template <typename... A>
  void Fatalf(std::string_view tmpl, const A&... args) {
    Log(Level::kFatal, tmpl, {ArgText(args)...});
  }

  // The line that Log writes, line feed included.
  [[nodiscard]] std::string FormatLine(Level level, std::string_view message) const;

 private:
  Level threshold_;
  int fd_;
  std::shared_ptr<const timeutil::Clock> clock_;
  std::unique_ptr<std::mutex> mutex_;  // serialises writes; a pointer keeps the logger movable
};

// One record of the process-wide logger as a console message: the record's message, then
// " name=value" for each field, texts and errors in double quotes.
[[nodiscard]] std::string RecordMessage(const logging::Record& record);

// Writes records of the process-wide logger as console lines at the records' levels: with
// `everything` (-verbose) all of them, so that the rotation and the clients show the work;
// otherwise the audit trail (info records) and warnings, which say what no final line says (the
// errors among the records are summed up by the tool's last line).
class ConsoleSink final : public logging::Sink {
 public:
  ConsoleSink(ConsoleLogger logger, bool everything)
      : logger_(std::move(logger)), everything_(everything) {}
  void Write(const logging::Record& record) override;

 private:
  ConsoleLogger logger_;
  bool everything_;
};

// A logger on `fd`, or an error when `fd` cannot be written to.
[[nodiscard]] Result<ConsoleLogger> BuildLogger(bool verbose, int fd,
                                                std::shared_ptr<const timeutil::Clock> clock);

// "2021/05/14 09:30:00 failed to build logger: <cause>\n" in local time.
[[nodiscard]] std::string FallbackLine(std::chrono::system_clock::time_point now,
                                       const errors::Error& cause);

}  // namespace opstools
