#include "agent/platform/log.h"
#include "agent/platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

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

// Rotation: the log file and how much it may hold; `size` counts what this process wrote
// since the last look at the file (other processes may append too).
struct Rotation {
  std::string path;
  uint64_t maxBytes = 0;
  int keep = 0;
  uint64_t size = 0;
  bool stdoutToo = false;
};

Rotation& rotation() {
  static Rotation r;
  return r;
}

bool sameFile(int fd, const struct stat& file) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

// rotateIfFull: called under the log mutex after each write to standard error.
void rotateIfFull(size_t written) {
  Rotation& r = rotation();
  if (r.path.empty()) return;
  r.size += written;
  if (r.size < r.maxBytes) return;
  struct stat st{};
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  r.size = static_cast<uint64_t>(st.st_size);
  if (r.size < r.maxBytes) return;
  for (int i = r.keep - 1; i >= 1; --i) {
    (void)std::rename(fmt::format("{}.{}", r.path, i).c_str(),
                      fmt::format("{}.{}", r.path, i + 1).c_str());
  }
  if (r.keep >= 1) (void)std::rename(r.path.c_str(), (r.path + ".1").c_str());
  else (void)::unlink(r.path.c_str());
  int fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {  // keep writing to the moved file rather than lose lines
    r.path.clear();
    return;
  }
  (void)::dup2(fd, STDERR_FILENO);
  if (r.stdoutToo) (void)::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  r.size = 0;
}

// bounded: `text` cut to kMaxLogLineBytes, not inside a UTF-8 sequence.
std::string_view bounded(std::string_view text, std::string& note) {
  if (text.size() <= kMaxLogLineBytes) return text;
  size_t end = kMaxLogLineBytes;
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i)
    --end;
  note = fmt::format(" ... ({} bytes cut)", text.size() - end);
  return text.substr(0, end);
}

}  // namespace

void rotateLogAt(std::string path, uint64_t maxBytes, int keep) {
  std::lock_guard lock(logMutex());
  Rotation& r = rotation();
  r = Rotation{};
  struct stat file{};
  if (path.empty() || ::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return;
  if (!sameFile(STDERR_FILENO, file)) return;
  r.path = std::move(path);
  r.maxBytes = maxBytes;
  r.keep = keep;
  r.stdoutToo = sameFile(STDOUT_FILENO, file);
  r.size = static_cast<uint64_t>(file.st_size);
  rotateIfFull(0);
}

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
  std::string note;
  text = bounded(text, note);
  std::string line = logTimestamp();
  line += ' ';
  line += text;
  line += note;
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
  rotateIfFull(line.size());
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  LogSink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

}  // namespace vantle
