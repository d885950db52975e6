// config_test_support.h: test-only helpers for the configuration and identity tests: a
// sandboxed home and file helpers, plus the shared temporary folder, scoped environment
// and log capture from agent/platform/test_support.h.
//
//   HomeSandbox sandbox;                    // HOME, XDG_*, PATH point into a temp folder
//   sandbox.env.set("VANTLE_PORT", "4000");
//   LogCapture log;
//   Config c = loadConfig({});
//   EXPECT_THAT(log.text(), HasSubstr("warning"));
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::core::testing {

// The platform-level helpers, under the names these tests use.
using ::vantle::testing::LogCapture;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;

// kVantleVariables: every variable start-up reads (loadConfig and the backends' CLI lookups).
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

// firstStartConfigText: the configuration file the first start writes in `sandbox` when
// `claudeBin` is the claude binary it found.
inline std::string firstStartConfigText(const HomeSandbox& sandbox, const std::string& claudeBin) {
  return "{\n"
         "  \"projectsDir\": \"" + sandbox.home() + "/projects\",\n"
         "  \"port\": 3847,\n"
         "  \"claudeBin\": \"" + claudeBin + "\"\n"
         "}\n";
}

}  // namespace vantle::core::testing
