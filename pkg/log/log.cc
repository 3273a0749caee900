/*
 * Keeps one process-wide sink behind a mutex that Install and Write share.
 */
#include "pkg/log/log.h"

#include <mutex>

namespace logging {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Sink>& CurrentSink() {
  static std::shared_ptr<Sink> sink;
  return sink;
}

}  // namespace

std::shared_ptr<Sink> Install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(SinkMutex());
  std::swap(CurrentSink(), sink);
  return sink;
}

void Write(Level level, std::string message, std::vector<Field> fields) {
  // Only the pointer is copied under the lock. The copy keeps a replaced sink alive until its call
  // ends, and a sink that logs in turn does not deadlock.
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = CurrentSink();
  }
  if (sink) sink->Write(Record{level, std::move(message), std::move(fields)});
}

}  // namespace logging
