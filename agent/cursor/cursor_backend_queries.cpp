// cursor_backend_queries.cpp: what the core asks of a Cursor session beyond its turns:
// the conversation lives in the agent under its own ID, which a resumed session keeps as
// its cliSessionId beside an ID of our own.
#include "agent/core/config/cli_version.h"
#include "agent/core/config/config.h"
#include "agent/core/session/session.h"
#include "agent/cursor/cursor_backend.h"
#include "agent/platform/crypto.h"

namespace vantle::cursor {

namespace {

// kMaxThreadIdBytes: the longest Cursor session ID a phone may ask to resume.
constexpr size_t kMaxThreadIdBytes = 512;

constexpr std::string_view kNotFound = "Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN";

}  // namespace

std::string CursorBackend::ResumeCommand(std::string_view cliSessionId) const {
  return "agent --resume " + std::string(cliSessionId);
}

core::Backend::ThreadIds CursorBackend::ThreadIdsFor(std::string_view threadId) const {
  // The agent's IDs need not be plain file names, so the session's files get a UUID.
  return {.sessionId = newUUID(), .cliSessionId = std::string(threadId)};
}

std::optional<std::string> CursorBackend::AcceptThreadId(std::string_view id) const {
  if (id.empty() || id.size() > kMaxThreadIdBytes) return std::nullopt;
  return std::string(id);
}

std::string CursorBackend::UnavailableReason(const core::Config&) const {
  if (core::cliFound(options_.bin)) return {};
  return std::string(kNotFound);
}

core::BackendInfo CursorBackend::Info(const core::Config&) const {
  core::BackendInfo info{.id = Name(), .status = "ok", .version = options_.cliVersion};
  if (!core::cliFound(options_.bin)) {
    info.status = "not_found";
    info.detail = kNotFound;
  }
  info.models = options_.agents->cursorModels(options_.bin);
  return info;
}

}  // namespace vantle::cursor
