// startup_backends_test_util.h: the three backends start-up registers, made from options a
// test chooses (a fake CLI, a home folder of its own) rather than from config.json, and
// registered as start-up registers them.
#pragma once

#include <memory>
#include <utility>

#include "agent/claude/claude_backend.h"
#include "agent/codex/codex_backend.h"
#include "agent/core/turn/backend.h"
#include "agent/cursor/cursor_backend.h"

namespace vantle::server {

// StartupBackends: the backends and the registry that holds them under their names.
struct StartupBackends {
  std::shared_ptr<claude::ClaudeBackend> claude;
  std::shared_ptr<codex::CodexBackend> codex;
  std::shared_ptr<cursor::CursorBackend> cursor;
  std::shared_ptr<core::BackendRegistry> registry;
};

// startupBackends: the three backends with these options and their registry.
inline StartupBackends startupBackends(claude::ClaudeOptions claudeOptions, codex::CodexOptions codexOptions,
                                       cursor::CursorOptions cursorOptions = {}) {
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

}  // namespace vantle::server
