// test_support.h: test-only helpers shared by the unit tests of every folder: a temporary
// folder, scoped environment changes, a log capture, a counting request body, a large
// generated one and a bounded wait for a condition.
// Header-only; no library includes it.
//
//   vantle::testing::TempDir dir;            // removed with everything in it at the end
//   vantle::testing::ScopedEnv env;
//   env.set("HOME", dir / "home");           // restored at the end of the scope
//   vantle::testing::LogCapture log;
//   logf("hello");
//   EXPECT_TRUE(log.contains("hello"));
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/platform/error.h"
#include "agent/platform/fs.h"
#include "agent/platform/net/http_types.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"

namespace vantle::testing {

// TempDir: a fresh folder under $TMPDIR (or /tmp), removed with everything in it, without
// following links, at the end. A failure to create it fails the current test and leaves
// path() empty.
class TempDir {
 public:
  TempDir() {
    std::string pattern = joinPath(tempDir(), "vantle-test-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
      return;
    }
    path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) (void)removeAllNoFollow(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return joinPath(path_, rel); }

 private:
  std::string path_;
};

// ScopedEnv: setenv/unsetenv that are undone, in reverse order, at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // set: `value` nullopt unsets the variable; "" defines it empty.
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// LogCapture: collects every log line written while it lives (from any thread), then
// restores the previous sink.
class LogCapture {
 public:
  LogCapture() {
    previous_ = setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { setLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // text: everything captured so far, lines with their endings.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

  // contains: whether the captured text holds `s` anywhere.
  bool contains(std::string_view s) const {
    std::lock_guard lock(mu_);
    return text_.find(s) != std::string::npos;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  LogSink previous_;
};

// CountingReader: a request body over `data` that adds every byte taken from it to
// *consumed; with `failAtEnd` the read after the last byte fails instead of ending.
class CountingReader : public BodyReader {
 public:
  CountingReader(std::string data, size_t* consumed, bool failAtEnd = false)
      : data_(std::move(data)), consumed_(consumed), failAtEnd_(failAtEnd) {}
  Result<size_t> read(char* out, size_t size) override {
    if (pos_ == data_.size() && failAtEnd_) return fail("connection reset");
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    *consumed_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t* consumed_;
  bool failAtEnd_;
};

// PatternReader: a body of `size` bytes 'z', made on the fly, for large bodies.
class PatternReader : public BodyReader {
 public:
  explicit PatternReader(size_t size) : left_(size) {}
  Result<size_t> read(char* data, size_t size) override {
    size_t n = std::min(size, left_);
    std::memset(data, 'z', n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

// waitUntil: polls `cond` every 10 ms for up to `limit` (generous: tests share a loaded
// machine); gives its last value.
template <class F>
bool waitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// residentKiB: this process's resident memory (VmRSS), for tests that show memory stays flat.
inline size_t residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

}  // namespace vantle::testing
