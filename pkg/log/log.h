// The process-wide structured logger. It discards every record unless a sink is installed;
// the tools install one that shows the info records (the audit trail) and warnings, and
// everything with -verbose. Tests install a recording sink.
// The namespace is "logging" because "log" is taken by <cmath>.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"

namespace logging {

enum class Level { kDebug, kInfo, kWarn, kError };

struct Field {
  std::string name;
  std::variant<std::string, int64_t, errors::Error> value;
};

struct Record {
  Level level;
  std::string message;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& record) = 0;
};

// Installs `sink` process-wide and returns the one it replaces; nullptr restores discarding.
std::shared_ptr<Sink> Install(std::shared_ptr<Sink> sink);

void Write(Level level, std::string message, std::vector<Field> fields = {});
inline void Debug(std::string message, std::vector<Field> fields = {}) {
  Write(Level::kDebug, std::move(message), std::move(fields));
}
// A debug record of a formatted message without fields: the steps that -verbose shows.
template <typename... A>
void Debugf(fmt::format_string<A...> format, A&&... args) {
  Write(Level::kDebug, fmt::format(format, std::forward<A>(args)...));
}
// The audit trail a run leaves at the default level: what it did, one record per thing done.
inline void Info(std::string message, std::vector<Field> fields = {}) {
  Write(Level::kInfo, std::move(message), std::move(fields));
}
inline void Warn(std::string message, std::vector<Field> fields = {}) {
  Write(Level::kWarn, std::move(message), std::move(fields));
}
inline void Error(std::string message, std::vector<Field> fields = {}) {
  Write(Level::kError, std::move(message), std::move(fields));
}

// Keeps every record; for tests.
class RecordingSink final : public Sink {
 public:
  void Write(const Record& record) override { records.push_back(record); }
  std::vector<Record> records;
};

// Installs a sink for the lifetime of the guard, then puts the previous one back.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(Install(std::move(sink))) {}
  ~ScopedSink() { Install(previous_); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
};

}  // namespace logging
