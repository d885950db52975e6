/*
 * Answers what the agent asks of the Codex backend around its turns: whether the CLI can be used,
 * what it offers, and how a thread maps to a session. Info and UnavailableReason both read
 * status(), so a refusal gives the same detail as the report. A thread's id serves as session id
 * and CLI session id alike, once AcceptThreadId has found it to be UUID text.
 */
#include "agent/codex/codex_backend.h"

#include "agent/core/events/permission_queue.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/store/message_store.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/crypto.h"

namespace vantle::codex {

std::string CodexBackend::CliVersion() const { return version(); }

std::string CodexBackend::ResumeCommand(std::string_view cliSessionId) const {
  return "codex resume " + std::string(cliSessionId);
}

core::Backend::ThreadIds CodexBackend::ThreadIdsFor(std::string_view threadId) const {
  return {.sessionId = std::string(threadId), .cliSessionId = std::string(threadId)};
}

std::optional<std::string> CodexBackend::AcceptThreadId(std::string_view id) const {
  if (!isUUIDText(id)) return std::nullopt;
  return std::string(id);
}

core::BackendInfo CodexBackend::Info(const core::Config&) const {
  CLIStatus cs = status();
  core::BackendInfo info{.id = Name(), .status = cs.status, .detail = cs.detail, .version = version()};
  // With any other status the model list stays empty and models() is not called.
  if (cs.status == "ok") info.models = models();
  return info;
}

std::string CodexBackend::UnavailableReason(const core::Config&) const {
  CLIStatus cs = status();
  // An empty string means available, so every status but "ok" needs a detail.
  return cs.status == "ok" ? std::string() : cs.detail;
}

core::Backend::PromptAnswer CodexBackend::AnswerPrompt(core::Session& session, const std::string& shownId,
                                                       std::string_view behavior, std::string_view,
                                                       const boost::json::value* updatedInput) {
  return core::answerShownPrompt(session, shownId, [&](const std::string& requestId) {
    // The callback answers with the request id it is handed, not with shownId; a null updatedInput
    // goes on as JSON null.
    return ResolvePermission(session, requestId, behavior, updatedInput ? *updatedInput : boost::json::value());
  });
}

void CodexBackend::ForgetSession(core::Session& session) { forgetSession(session.id); }

core::HistorySource CodexBackend::ReadHistory(const std::string&, core::Session* session) {
  // The thread is the app server's: read from it each time.
  return session ? core::ownHistory(Messages(*session)) : core::BackendHistory{};
}

}  // namespace vantle::codex
