#include "agent/platform/log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace vantle {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

}  // namespace

std::string logTimestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void logLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line = logTimestamp();
  line += ' ';
  line += text;
  line += '\n';
  std::lock_guard lock(logMutex());
  if (auto& sink = currentSink()) {
    sink(line);
    return;
  }
  // One write call per line keeps lines whole when other processes share the file.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  LogSink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

}  // namespace vantle
