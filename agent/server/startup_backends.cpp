#include "agent/server/startup_backends.h"

#include <utility>

#include "agent/claude/claude_listings.h"
#include "agent/claude/claude_program.h"
#include "agent/claude/discovery.h"
#include "agent/claude/mcp_files.h"
#include "agent/claude/rate_limit.h"
#include "agent/claude/transcript_find.h"
#include "agent/codex/codex_program.h"
#include "agent/cursor/cursor_program.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"

namespace vantle::server {

BackendPrograms backendPrograms(const core::ConfigFile& file) {
  return {.claude = claude::claudeProgram(file),
          .codex = codex::codexProgram(file),
          .cursor = cursor::cursorProgram(file)};
}

void fillBackendDefaults(core::ConfigFile& file) { claude::fillClaudeDefaults(file); }

void logBackendPrograms(const BackendPrograms& programs) {
  logf("claude: {}", core::describeDetectedCli(programs.claude, claude::kClaudeBinVariable));
  logf("codex: {}", core::describeDetectedCli(programs.codex, codex::kCodexBinVariable));
  logf("cursor: {}", core::describeDetectedCli(programs.cursor, cursor::kCursorBinVariable));
}

StartupBackends startupBackends(claude::ClaudeOptions claudeOptions, codex::CodexOptions codexOptions,
                                cursor::CursorOptions cursorOptions) {
  // The throw-away Cursor agents (thread listing, model discovery) introduce themselves
  // with this build's stamp, which the Codex options carry too.
  if (cursorOptions.version.empty()) cursorOptions.version = codexOptions.agentVersion;
  StartupBackends b{.claude = std::make_shared<claude::ClaudeBackend>(std::move(claudeOptions)),
                    .codex = std::make_shared<codex::CodexBackend>(std::move(codexOptions)),
                    .cursor = std::make_shared<cursor::CursorBackend>(std::move(cursorOptions)),
                    .registry = std::make_shared<core::BackendRegistry>()};
  b.registry->Register(b.claude);
  b.registry->Register(b.codex);
  b.registry->Register(b.cursor);
  return b;
}

ServerBackends serverBackends(const core::Config& config, const BackendPrograms& programs, core::Hub* hub,
                              const std::string& version) {
  // The last rate-limit state the Claude CLI reported, kept in the data folder.
  auto rateLimits = std::make_shared<claude::RateLimitState>(
      claude::RateLimitState::Options{.dataDir = config.dataDir});
  return {.backends = startupBackends(claude::claudeOptionsFrom(config, programs.claude, hub, rateLimits),
                                      codex::codexOptionsFrom(config, programs.codex, version),
                                      cursor::cursorOptionsFrom(programs.cursor, version)),
          .lastRateLimit = [rateLimits] { return rateLimits->lastRateLimit(); },
          .usageLimits = [rateLimits]() -> std::optional<boost::json::value> {
            auto limits = rateLimits->claudeLimits();
            if (!limits) return std::nullopt;
            return boost::json::value(claude::toJSON(*limits));
          },
          .mcpServerNames = [] { return claude::mcpServers(""); }};
}

void startBackends(const ServerBackends& backends, core::Hub& hub) {
  backends.backends.cursor->WarmModels();
  claude::mcpFiles().setOnChange([&hub] { hub.BroadcastSessionList(); });
  (void)claude::mcpServers("", {}, claude::MCPRead::kLastRead);
}

DiscoveryContext discoveryListings(const core::Config& config, const core::SessionManager& manager) {
  // The home folder and the CLI's projects root are looked up at each request.
  auto places = [dir = config.projectsDir] {
    return claude::ListingPlaces{.root = claude::claudeProjectsRoot(), .home = homeDir(), .projectsDir = dir};
  };
  claude::KnownSession known = [&manager](std::string_view id) { return manager.Get(id) != nullptr; };
  return {.projects = [places] { return claude::projectsListing(places()); },
          .conversations = [places, known](std::string_view project) {
            return claude::claudeSessionsListing(places(), project, known);
          },
          .allConversations = [places, known] { return claude::allClaudeSessionsListing(places(), known); }};
}

}  // namespace vantle::server
