/*
 * Ties the Claude parts into one record of names and functions. The make function builds the
 * backend around its rate-limit state, and the start function then hooks that backend's MCP files
 * to the hub.
 */
#include "agent/claude/claude_registration.h"

#include <memory>
#include <utility>

#include "agent/claude/claude_backend.h"
#include "agent/claude/claude_pricing.h"
#include "agent/claude/claude_program.h"
#include "agent/claude/discovery.h"
#include "agent/claude/mcp_files.h"
#include "agent/claude/rate_limit.h"
#include "agent/core/events/hub.h"

namespace vantle::claude {
namespace {

std::shared_ptr<core::Backend> makeClaude(const core::BackendStart& start) {
  // The last rate-limit state the CLI reported, kept in the data folder.
  auto rateLimits = std::make_shared<RateLimitState>(RateLimitState::Options{.dataDir = start.config.dataDir});
  return std::make_shared<ClaudeBackend>(
      claudeOptionsFrom(start.config, start.program, start.hub, std::move(rateLimits)));
}

void startClaude(core::Backend& backend, core::Hub& hub) {
  // The function receives the base type; a backend of another type gives null here, and nothing is
  // started.
  auto* claude = dynamic_cast<ClaudeBackend*>(&backend);
  if (!claude) return;
  // The callback holds the hub by reference, so the hub has to outlive any call of it. It is set
  // before the mcpServers call below, so it is in place when that call uses the same files.
  claude->mcpFiles().setOnChange([&hub] { hub.BroadcastSessionList(); });
  (void)mcpServers(claude->mcpFiles(), "", {}, MCPRead::kLastRead);
}

}  // namespace

const core::BackendRegistration& registration() {
  // Built on the first call and shared afterwards, so callers may keep the reference.
  static const core::BackendRegistration r{.name = kClaudeName,
                                           .configKey = kClaudeConfigKey,
                                           .binVariable = kClaudeBinVariable,
                                           .findProgram = claudeProgram,
                                           .fillDefaults = fillClaudeDefaults,
                                           .make = makeClaude,
                                           .start = startClaude,
                                           .prices = claudePrices};
  return r;
}

}  // namespace vantle::claude
