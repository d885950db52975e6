// config_test_support.h: test-only helpers for the configuration and identity tests: a
// temporary folder, scoped environment changes, a sandboxed home and a log capture.
//
//   HomeSandbox sandbox;                    // HOME, XDG_*, PATH point into a temp folder
//   sandbox.env.set("VANTLE_PORT", "4000");
//   LogCapture log;
//   Config c = loadConfig();
//   EXPECT_THAT(log.text(), HasSubstr("warning"));
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/log.h"

namespace vantle::core::testing {

// TempDir: a fresh folder under $TMPDIR or /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantle-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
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

// kVantleVariables: every variable loadConfig reads.
inline const std::vector<std::string> kVantleVariables = {
    "VANTLE_PROJECTS_DIR", "VANTLE_CLAUDE_BIN",  "VANTLE_CODEX_BIN",   "VANTLE_CURSOR_BIN",
    "VANTLE_DATA_DIR",     "VANTLE_WHISPER_MODEL", "VANTLE_PORT",      "VANTLE_GATEWAY_URL",
    "VANTLE_E2E",          "VANTLE_AUTO_UPDATE", "VANTLE_TELEMETRY"};

// writeText: creates or replaces a file with `text` and `mode`; false on failure.
inline bool writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out) return false;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

// readText: the content of `path`, or nullopt when it cannot be read.
inline std::optional<std::string> readText(const std::string& path) {
  auto r = readFile(path);
  if (!r) return std::nullopt;
  return *r;
}

// writeScript: an executable shell script `name` in `folder` (made when missing).
inline std::string writeScript(const std::string& folder, const std::string& name,
                               const std::string& body) {
  (void)mkdirAll(folder, 0755);
  std::string path = joinPath(folder, name);
  writeText(path, "#!/bin/sh\n" + body, 0755);
  return path;
}

// modeOf: the permission bits of `path`, or -1.
inline int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// HomeSandbox: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME inside a temp folder, PATH holding
// only <root>/bin (empty at first), every VANTLE_* variable unset. The umask is 022 for
// predictable folder modes.
class HomeSandbox {
 public:
  HomeSandbox() : oldUmask_(::umask(022)) {
    (void)mkdirAll(home(), 0755);
    (void)mkdirAll(bin(), 0755);
    env.set("HOME", home());
    env.set("XDG_CONFIG_HOME", dir / "config");
    env.set("XDG_DATA_HOME", dir / "data");
    env.set("PATH", bin());
    for (const std::string& name : kVantleVariables) env.set(name, std::nullopt);
  }
  ~HomeSandbox() { ::umask(oldUmask_); }

  std::string home() const { return dir / "home"; }
  std::string bin() const { return dir / "bin"; }
  std::string configDir() const { return dir / "config/vantle"; }
  std::string configFile() const { return dir / "config/vantle/config.json"; }
  std::string dataDir() const { return dir / "data/vantle"; }

  // addScript: an executable shell script `name` in `folder` (bin() when empty). Its
  // PATH is the sandbox's, so it can run only shell built-ins and what bin() holds.
  std::string addScript(const std::string& name, const std::string& body,
                        const std::string& folder = "") {
    return writeScript(folder.empty() ? bin() : folder, name, body);
  }

  TempDir dir;
  ScopedEnv env;

 private:
  mode_t oldUmask_;
};

// LogCapture: collects every log line written while it lives.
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

  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  LogSink previous_;
};

}  // namespace vantle::core::testing
