#include "agent/server/run.h"

#include <string>

#include "agent/core/config.h"
#include "agent/core/identity.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"
#include "agent/platform/process.h"

namespace vantle::server {

namespace {

std::string describeCLI(const std::string& bin, const std::string& version) {
  if (bin.empty()) return "not found";
  if (version.empty()) return bin + " (no version reported)";
  return bin + " (version " + version + ")";
}

std::string onOff(bool on) { return on ? "on" : "off"; }

void logConfig(const core::Config& c) {
  logf("configuration: {}", core::configFilePath());
  logf("port {}, projects folder {}, data folder {}", c.port, c.projectsDir, c.dataDir);
  logf("claude: {}", describeCLI(c.claudeBin, c.claudeVersion));
  logf("codex: {}", describeCLI(c.codexBin, c.codexVersion));
  logf("cursor: {}", describeCLI(c.cursorBin, c.cursorVersion));
  logf("gateway: {}", c.gatewayURL.empty() ? "off" : c.gatewayURL);
  logf("agent name \"{}\", end-to-end encryption {}, auto-update {}, telemetry {}",
       c.agentName, onOff(c.e2e), onOff(c.autoUpdate), onOff(c.telemetry));
}

}  // namespace

int runServer() {
  ignoreSigpipe();
  const core::Config config = core::loadConfig();
  logConfig(config);

  if (auto st = mkdirAll(config.dataDir, 0700); !st) {
    logf("warning: could not create data folder: {}", st.error().message());
  }
  auto token = core::loadOrCreateToken(config.dataDir);
  if (!token) {
    logLine("failed to generate token:" + token.error().message());
    return 1;
  }
  logf("access token ready in {}", joinPath(config.dataDir, core::kTokenFileName));
  std::string agentID = core::loadOrCreateAgentID(config.dataDir);
  logf("agent ID {}", agentID);
  return 0;
}

}  // namespace vantle::server
