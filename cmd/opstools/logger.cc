/*
 * Formats console lines and writes them to a file descriptor. Log drops what lies below the
 * threshold, expands the template, and passes the line from FormatLine to WriteAll under the
 * mutex; the fatal and panic levels then end the process. ConsoleSink feeds records of the
 * process-wide logger into the same path, flattened by RecordMessage. BuildLogger checks the
 * descriptor before it hands out a logger, and FallbackLine gives a line that needs no logger.
 */
#include "cmd/opstools/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmd/opstools/gofmt.h"

namespace opstools {
namespace {

struct LevelStyle {
  const char* text;
  int colour;
};

LevelStyle StyleOf(Level level) {
  switch (level) {
    case Level::kDebug:
      return {"DEBUG", 35};
    case Level::kInfo:
      return {"INFO", 34};
    case Level::kWarn:
      return {"WARN", 33};
    case Level::kError:
      return {"ERROR", 31};
    case Level::kDPanic:
      return {"DPANIC", 31};
    case Level::kPanic:
      return {"PANIC", 31};
    case Level::kFatal:
      return {"FATAL", 31};
  }
  // Reached only by a value outside the enumerators, which is then shown as an error.
  return {"ERROR", 31};
}

// Writes all of `text` with as few writes as the kernel allows (one for a console line).
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A signal that arrives before any byte is written makes write fail with EINTR; the same bytes
    // are tried again. Any other failure drops the rest of the text silently.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ConsoleLogger::ConsoleLogger(Level threshold, int fd, std::shared_ptr<const timeutil::Clock> clock)
    : threshold_(threshold),
      fd_(fd),
      clock_(std::move(clock)),
      mutex_(std::make_unique<std::mutex>()) {}

std::string ConsoleLogger::FormatLine(Level level, std::string_view message) const {
  const timeutil::LocalTime t = timeutil::ToLocal(clock_->Now());
  std::string zone = "Z";
  if (t.utcOffsetSeconds != 0) {
    // The sign is printed apart, so the division works on the absolute offset: -25200 s gives 7 h
    // 0 min and "-0700", 19800 s gives 5 h 30 min and "+0530". An offset of zero stays "Z".
    const long off = t.utcOffsetSeconds < 0 ? -t.utcOffsetSeconds : t.utcOffsetSeconds;
    zone = fmt::format("{}{:02}{:02}", t.utcOffsetSeconds < 0 ? '-' : '+', off / 3600,
                       (off % 3600) / 60);
  }
  const LevelStyle style = StyleOf(level);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}\t\x1b[{}m{}\x1b[0m\t{}\n", t.year,
                     t.month, t.day, t.hour, t.minute, t.second, t.millisecond, zone, style.colour,
                     style.text, message);
}

void ConsoleLogger::Log(Level level, std::string_view tmpl, const std::vector<std::string>& args) {
  if (level < threshold_) return;
  std::string message;
  // Without a template the arguments are joined with nothing between them, and percent signs in
  // them are not read as verbs.
  if (tmpl.empty()) {
    for (const auto& a : args) message += a;
  } else {
    message = Sprintf(tmpl, args);
  }
  {
    // The inner block releases the mutex before the process may end below, so code run by exit can
    // still log through this logger.
    std::lock_guard lock(*mutex_);
    WriteAll(fd_, FormatLine(level, message));
  }
  if (level == Level::kFatal) std::exit(1);
  // Unlike exit above, _Exit runs no static destructors and no atexit handlers.
  if (level == Level::kDPanic || level == Level::kPanic) std::_Exit(2);
}

std::string RecordMessage(const logging::Record& record) {
  std::string message = record.message;
  for (const logging::Field& field : record.fields) {
    std::string value;
    if (const auto* text = std::get_if<std::string>(&field.value)) value = Quote(*text);
    if (const auto* number = std::get_if<int64_t>(&field.value)) value = std::to_string(*number);
    if (const auto* error = std::get_if<errors::Error>(&field.value))
      value = Quote(error->String());
    message += " " + field.name + "=" + value;
  }
  return message;
}

void ConsoleSink::Write(const logging::Record& record) {
  // Without everything_, debug and error records stop here; the logger's own threshold still
  // applies to those that pass.
  if (!everything_ && record.level != logging::Level::kWarn &&
      record.level != logging::Level::kInfo) {
    return;
  }
  Level level = Level::kError;
  switch (record.level) {
    case logging::Level::kDebug:
      level = Level::kDebug;
      break;
    case logging::Level::kInfo:
      level = Level::kInfo;
      break;
    case logging::Level::kWarn:
      level = Level::kWarn;
      break;
    case logging::Level::kError:
      level = Level::kError;
      break;
  }
  // The record goes in as an argument with an empty template, so a percent sign in its message or
  // fields is printed as it is.
  logger_.Log(level, "", {RecordMessage(record)});
}

Result<ConsoleLogger> BuildLogger(bool verbose, int fd,
                                  std::shared_ptr<const timeutil::Clock> clock) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return Fail(errors::Error(fmt::format("open stderr: {}", std::strerror(errno))));
  }
  // O_RDONLY is an access mode and not a bit of its own, so the mode must be masked out and
  // compared.
  if ((flags & O_ACCMODE) == O_RDONLY) {
    return Fail(errors::Error("open stderr: not open for writing"));
  }
  return ConsoleLogger(verbose ? Level::kDebug : Level::kInfo, fd, std::move(clock));
}

std::string FallbackLine(std::chrono::system_clock::time_point now, const errors::Error& cause) {
  const timeutil::LocalTime t = timeutil::ToLocal(now);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} failed to build logger: {}\n", t.year,
                     t.month, t.day, t.hour, t.minute, t.second, cause.String());
}

}  // namespace opstools
