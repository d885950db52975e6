// cursor_backend.h: the "cursor" backend: each session's turns run on a Cursor agent
// process of its own, spoken to over the Agent Client Protocol.
//
// A session's process is started on first use and kept for its later turns. It is bound to
// one Cursor session: a new one ("session/new") for a session without a cliSessionId, else
// the existing one ("session/load", whose replay rebuilds the session's history in memory,
// cursor_transcript.h, and emits nothing). Each queued message is one
// "session/prompt"; what the agent reports meanwhile (chunks, tool calls, plans, to-dos,
// usage) becomes "stream" live events shaped like the other backends' (cursor_updates.h),
// and the prompt's reply ends the turn. Before every prompt the session's permission mode,
// model and effort are applied (CursorSettings). A prompt silent for the idle limit is
// cancelled and its process closed; when a tool was running, the turn is retried once on a
// new process with a prompt that forbids tools. Stop sends "session/cancel", which the
// agent answers by ending the prompt as "cancelled"; an agent that has not done so within
// 3 s is closed. Once a stopped prompt has ended, the processes below the agent that were
// not there when it began are ended (the agent and its earlier helpers stay). The agent's own permission, question and plan requests are the phone's
// prompts (cursor_requests.h); those still open when a prompt ends, on stop and on close
// are answered as cancelled.
//
// Lock order: a client's mu, then the session's mu. mu_ guards only the client map. No lock
// is held across a call to the agent.
//
//   auto cursor = std::make_shared<CursorBackend>(cursorOptionsFrom(cursorProgram(config.file), kVersion));
//   registry->Register(cursor);
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cursor/cursor_registration.h"
#include "agent/core/config/cli_version.h"
#include "agent/core/turn/delay_queue.h"
#include "agent/core/store/history.h"
#include "agent/core/turn/backend.h"
#include "agent/cursor/cursor_connection.h"
#include "agent/cursor/cursor_models.h"
#include "agent/cursor/cursor_provider.h"

namespace vantle::core {
class Session;
struct Config;
}  // namespace vantle::core

namespace vantle::cursor {

// CursorTimeouts: the calls' time-outs; tests shorten some.
struct CursorTimeouts {
  std::chrono::milliseconds newSession{60'000};
  std::chrono::milliseconds loadSession{120'000};
  std::chrono::milliseconds promptIdle{90'000};  // a prompt without any traffic
  std::chrono::milliseconds setting{15'000};     // session/set_mode, session/set_config_option
  std::chrono::milliseconds closeSession{5'000};
  std::chrono::milliseconds stallPause{500};  // a stalled prompt's cancel, then its process closes
  std::chrono::milliseconds stopGrace{3'000};  // a stop the agent has not honoured closes it
};

struct CursorOptions {
  std::string bin{};
  std::string cliVersion{};  // the CLI's version as detected at start-up
  std::string version{};  // clientInfo.version: this agent's build
  std::function<void(SpawnOptions&)> command{};  // tests: the child's environment
  CursorTimeouts timeouts{};
  // agents: the model discovery and the thread listing's throw-away agents; null: the
  // backend's own, made from `version` and `command`.
  std::shared_ptr<CursorAgentProvider> agents{};
};

// cursorOptionsFrom: the options of the running server, whose Cursor CLI is `program`
// (cursorProgram, cursor_program.h).
CursorOptions cursorOptionsFrom(const core::DetectedCli& program, std::string version);

class CursorBackend : public core::Backend {
 public:
  explicit CursorBackend(CursorOptions options);
  ~CursorBackend() override;

  std::string Name() const override { return std::string(kCursorName); }
  int RunTurn(core::Session& session, const core::QueuedTurn& turn, bool fresh) override;
  void Stop(core::Session& session) override;

  std::string CliVersion() const override;
  // cursor_backend_queries.cpp: a resumed conversation keeps the agent's ID as the
  // cliSessionId of a session with an ID of our own; its project is the one asked for.
  std::string ResumeCommand(std::string_view cliSessionId) const override;
  ThreadIds ThreadIdsFor(std::string_view threadId) const override;
  std::optional<std::string> AcceptThreadId(std::string_view id) const override;
  std::string UnavailableReason(const core::Config& config) const override;
  // Info: "ok" when its CLI is found (cliFound), with the discovered models.
  core::BackendInfo Info(const core::Config& config) const override;
  void ForgetSession(core::Session& session) override;
  // The conversation lives in the agent; its history is the client's transcript.
  core::HistorySource ReadHistory(const std::string& sessionId, core::Session* session) override;

  // Messages: the session's history: empty for a session without a Cursor session, else
  // the transcript of its client, which is started (and its conversation replayed) first
  // when none runs.
  Result<std::vector<core::Message>> Messages(core::Session& session);

  // The phone's answers go to the agent's open requests (ResolvePermission).
  PromptAnswer AnswerPrompt(core::Session& session, const std::string& requestId, std::string_view behavior,
                            std::string_view message, const boost::json::value* updatedInput) override;

  // ResolvePermission: answers the session's open request `requestId` ("cursor-" and the
  // agent's id) as `behavior` with the user's message and updated input (nullptr: none);
  // true when the agent got the reply.
  bool ResolvePermission(core::Session& session, const std::string& requestId, std::string_view behavior,
                         std::string_view message, const boost::json::value* updatedInput);

  // Shutdown: closes every session's process; afterwards none is started (a history read
  // after the last turn ended would otherwise start an agent that outlives the server).
  void Shutdown() override;

  // ListThreads (cursor_threads.cpp): "session/list" of a throw-away agent in the folder.
  Result<boost::json::array> ListThreads(const core::Config& config, core::SessionManager& manager,
                                         const core::ThreadQuery& query) override;

  // agents: the backend's model discovery and throw-away agents.
  const std::shared_ptr<CursorAgentProvider>& agents() const { return options_.agents; }
  // WarmModels: the agents' WarmModels with this backend's CLI.
  void WarmModels() const { options_.agents->WarmModels(options_.bin); }

 private:
  struct Client;
  // client: the session's running agent, else a new one started (and its conversation
  // loaded) and kept; another start that won the race is used instead.
  Result<std::shared_ptr<Client>> client(core::Session& session);
  Result<std::shared_ptr<Client>> runningClient(const std::string& sessionId);  // null: none
  std::shared_ptr<Client> newClient(core::Session& session);
  Status connect(const std::shared_ptr<Client>& c, core::Session& session);
  Status loadConversation(Client& c, core::Session& session);  // "session/load" of a resumed one
  Result<std::shared_ptr<Client>> keepClient(const std::string& sessionId, const std::shared_ptr<Client>& c);
  // The steps of RunTurn: a client with its session and settings (null after reporting
  // why not), the prompt's parameters, what a failed prompt leaves (a recovered client and
  // stop reason, or nothing: the turn ends), and the turn's result.
  std::shared_ptr<Client> readyClient(core::Session& session);
  boost::json::object promptParams(Client& cl, core::Session& session, const core::QueuedTurn& turn,
                                   const std::string& cursorId);
  std::optional<std::pair<std::shared_ptr<Client>, std::string>> afterFailedPrompt(
      core::Session& session, const std::shared_ptr<Client>& cl, const std::string& cursorId, const Error& error);
  void recordTurnResult(core::Session& session, Client& cl, int64_t durationMs);
  Status ensureSession(Client& c, core::Session& session);
  Status applySettings(Client& c, core::Session& session);
  // recoverIdleTurn: the one tool-free retry of a stalled prompt, on a new process; the
  // client it ran on and the prompt's stop reason.
  Result<std::pair<std::shared_ptr<Client>, std::string>> recoverIdleTurn(core::Session& session,
                                                                          const std::string& toolName);
  void closeSessionClient(const std::string& sessionId, const std::shared_ptr<Client>& only);
  void reportTurnError(core::Session& session, std::string_view message);

  CursorOptions options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  bool shutDown_ = false;  // guarded by mu_
  core::DelayQueue followUps_;  // last: its pending closes go before the clients
};

}  // namespace vantle::cursor
