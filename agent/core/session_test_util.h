// session_test_util.h: fixtures shared by the session tests: a scratch folder, a log
// capture and hooks that record what the session manager calls.
#pragma once

#include <stdlib.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/backend_hooks.h"
#include "agent/core/session.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"

namespace vantle::core::testing {

// ScratchDir: a fresh folder removed (without following links) when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = joinPath(tempDir(), "vantle-test-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() { (void)removeAllNoFollow(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return joinPath(path_, name); }

 private:
  std::string path_;
};

// LogCapture: collects every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { setLogSink(previous_); }

  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  LogSink previous_;
};

// RecordingHooks: records every call as one line ("stop <id>", "broadcast <event> <json>").
class RecordingHooks : public SessionHooks {
 public:
  void stopBackend(Session& s) override { add("stop " + s.id); }
  void clearPermissions(Session& s) override { add("clearPermissions " + s.id); }
  void broadcastAll(std::string_view event, const boost::json::object& data) override {
    add("broadcast " + std::string(event) + " " + jsonEncode(data));
  }
  void codexForgetSession(const std::string& id) override { add("codexForget " + id); }
  void cursorCloseSessionClient(const std::string& id) override { add("cursorClose " + id); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace vantle::core::testing
