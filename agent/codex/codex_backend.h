// codex_backend.h: the "codex" backend: every Codex session's turns run on one shared
// `codex app-server` process, the daemon.
//
// `client` starts the daemon on demand in the projects folder and shakes hands with it
// ("initialize", then "initialized"); a daemon whose output has ended is replaced at the
// next call. Each app-server event runs under the dispatch lock and only when it comes
// from the installed daemon, so events of a replaced one never reach a session. A session
// is bound to one Codex thread (its cliSessionId), started or resumed once per daemon;
// each queued message is one turn on it. A turn that fails because the daemon's sign-in
// went stale replaces the daemon and runs once more.
//
// Lock order: dispatchMu_, then mu_, then the session's mu. No lock of the backend is
// held while a call waits for the app server.
//
//   auto codex = std::make_shared<CodexBackend>(codexOptionsFrom(config, codexProgram(config.file), kVersion));
//   registry->Register(codex);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/codex/codex_registration.h"
#include "agent/codex/codex_items.h"
#include "agent/codex/codex_rpc.h"
#include "agent/core/turn/delay_queue.h"
#include "agent/codex/codex_turn.h"
#include "agent/codex/model_list.h"
#include "agent/core/config/cli_version.h"
#include "agent/core/store/history.h"
#include "agent/core/turn/backend.h"

namespace vantle::core {
class Session;
class SessionManager;
struct Config;
}  // namespace vantle::core

namespace vantle::codex {

// CLIStatus: a status and its human-readable detail ("" when the status is "ok").
struct CLIStatus {
  std::string status{};
  std::string detail{};
};

// codexStatus: "not_found" without a Codex CLI path or when it names no program,
// "unsupported" when the detected version is below 0.152.0, else "ok" (an unknown version
// too: a slow `codex --version` tells nothing, and the handshake decides).
CLIStatus codexStatus(const core::DetectedCli& program);

// CodexTimeouts: the time-outs of the app-server calls; tests shorten some.
struct CodexTimeouts {
  std::chrono::milliseconds initialize{30'000};
  std::chrono::milliseconds thread{60'000};
  std::chrono::milliseconds turnStart{60'000};
  std::chrono::milliseconds steer{15'000};
  std::chrono::milliseconds interrupt{10'000};
  // interrupted: how long a turn whose interrupt was taken may go on before it ends anyway.
  std::chrono::milliseconds interrupted{10'000};
  std::chrono::milliseconds modelList{30'000};
  std::chrono::milliseconds history{60'000};    // each "thread/items/list" page
  std::chrono::milliseconds turnTimes{30'000};  // each "thread/turns/list" page
};

struct CodexOptions {
  std::string codexBin{};
  // codexVersion: the CLI's version as detected at start-up; when it reported none, the
  // backend asks again in the background, less and less often, until it does.
  std::string codexVersion{};
  std::string projectsDir{};
  std::string gatewayURL{};    // chooses the host hint given as developer instructions
  std::string agentVersion{};  // clientInfo.version of "initialize"
  std::string selfExe{};       // VANTLE_BIN; "" = this executable
  std::string tempDir{};       // the app server's own TMPDIR, when needed (CodexRPCOptions)
  std::function<void(SpawnOptions&)> command{};  // tests: the daemon's environment
  std::chrono::milliseconds closeGrace{2'000};
  CodexTimeouts timeouts{};
  std::chrono::seconds modelListMaxAge{600};
};

// codexOptionsFrom: the options of the running server, whose Codex CLI is `program`
// (codexProgram, codex_program.h).
CodexOptions codexOptionsFrom(const core::Config& config, const core::DetectedCli& program, std::string agentVersion);

// CodexCutReply: an agent message cut short by a steer, and the client ID of the steered
// user message that follows it ("" when a new reply cut it); or (`completed`) a finished
// reply the thread may not have saved yet: Codex writes a stopped turn's items a moment
// after it reports the stop, so a history read then would miss them.
struct CodexCutReply {
  std::string itemId;
  std::string text;
  std::string beforeClientId;
  int64_t ts = 0;
  bool completed = false;
};

class CodexBackend : public core::Backend,
                     public core::Steering,
                     public std::enable_shared_from_this<CodexBackend> {
 public:
  explicit CodexBackend(CodexOptions options);
  ~CodexBackend() override;

  std::string Name() const override { return std::string(kCodexName); }
  int RunTurn(core::Session& session, const core::QueuedTurn& turn, bool fresh) override;
  bool Steer(core::Session& session, const core::QueuedTurn& turn) override;
  // Stop: interrupts the session's turn and ends the commands that it still runs.
  void Stop(core::Session& session) override;

  // What the core asks of a Codex session (codex_backend_queries.cpp): the conversation
  // is a thread of the app server, under its own ID, with its history, prompts, state
  // and status reached through the Codex hooks and provider of the services.
  std::string CliVersion() const override;
  // Info: the status of the configured CLI, with the cached models when it is "ok".
  core::BackendInfo Info(const core::Config& config) const override;
  std::string UnavailableReason(const core::Config& config) const override;
  std::string ResumeCommand(std::string_view cliSessionId) const override;
  ThreadIds ThreadIdsFor(std::string_view threadId) const override;
  std::optional<std::string> AcceptThreadId(std::string_view id) const override;
  // ListThreads (codex_threads.cpp): the app server's "thread/list" for the folder.
  Result<boost::json::array> ListThreads(const core::Config& config, core::SessionManager& manager,
                                         const core::ThreadQuery& query) override;
  void ForgetSession(core::Session& session) override;
  core::HistorySource ReadHistory(const std::string& sessionId, core::Session* session) override;
  PromptAnswer AnswerPrompt(core::Session& session, const std::string& requestId, std::string_view behavior,
                            std::string_view message, const boost::json::value* updatedInput) override;

  // forgetSession: a deleted session's turn is ended and its threads forgotten.
  void forgetSession(const std::string& sessionId);

  // Shutdown: detaches and closes the daemon, and any app server still in its handshake;
  // a later `client` may start a new one.
  void Shutdown() override;

  // Client: the live daemon and its generation (1 for the first one).
  struct Client {
    std::shared_ptr<CodexRPC> rpc;
    uint64_t gen = 0;
  };
  // client: the live daemon, started and initialised when none runs.
  Result<Client> client();

  // replaceDaemon: detaches and closes the daemon, only when it is still of generation
  // `gen`.
  void replaceDaemon(uint64_t gen);

  // version: the CLI's version, "" while it reported none.
  std::string version() const;

  // status: codexStatus of the CLI of the options; models: the cached model list
  // (refreshed in the background when older than modelListMaxAge; empty unless the
  // status is "ok").
  CLIStatus status() const;
  std::vector<core::ModelInfo> models() const;

  // reportTurnError: shows `text` as the turn's error event once (a stale sign-in marks
  // the turn for a second run instead).
  void reportTurnError(core::Session& session, std::string_view text);
  // reportRunError: reportTurnError of an error that Codex's thread does not record (the
  // app server gone mid-turn); the history keeps it.
  void reportRunError(core::Session& session, std::string_view text);
  // reportStartError: the app server could not be reached, or did not start the thread or
  // the turn of this send: Codex never got it, so it keeps its place in the history with
  // `text` after it (failTurnStart).
  void reportStartError(core::Session& session, std::string_view text);

  // sessionForThread: the live session bound to a Codex thread, or null.
  std::shared_ptr<core::Session> sessionForThread(std::string_view threadId);

  // ResolvePermission: answers the session's open request `requestId` ("codex-" and its
  // id) with the phone's behavior ("allow", "allowAlways", "deny") and edited input (null:
  // none). True once the reply was written, on the connection the request came from; each
  // request is answered once.
  bool ResolvePermission(core::Session& session, const std::string& requestId, std::string_view behavior,
                         const boost::json::value& updatedInput);

  // dropStaleApprovals: refuses and forgets every open request of the session (its turn
  // ended, or it was deleted).
  void dropStaleApprovals(const std::string& sessionId);

  // Messages: the session's history, read from its Codex thread ("thread/items/list",
  // with the failed turns of "thread/turns/list"); empty without a thread.
  Result<std::vector<core::Message>> Messages(core::Session& session);
  // awaitShownItems: waits, a few seconds at most, until the thread lists the turn's
  // shownItems, so that a history read once the turn is over holds all of it.
  void awaitShownItems(CodexRPC& rpc, const std::string& sessionId, const CodexTurn& turn);

 private:
  // The steps of client: the app server started, its handshake (the initialize reply),
  // and its connection installed unless another start won the race.
  Result<std::shared_ptr<CodexRPC>> startDaemon();
  Result<boost::json::value> handshake(CodexRPC& rpc);
  Client install(const std::shared_ptr<CodexRPC>& rpc, const boost::json::value& hello);
  struct RunResult {
    int code = 1;
    bool stale = false;
  };
  RunResult runTurn(core::Session& session, const core::QueuedTurn& turn, bool fresh, bool isRetry);
  Result<std::string> ensureThread(CodexRPC& rpc, uint64_t gen, core::Session& session, bool fresh);
  bool markAuthStale(const std::string& sessionId);
  void retireTurnLocked(CodexTurn& turn);
  void cleanupTurn(const std::string& sessionId, const std::shared_ptr<CodexTurn>& turn);
  // runningCommands: takes the turn's running commands, item ID -> process; the processes
  // that no event named yet are looked up in the thread's background terminals.
  std::map<std::string, std::string> runningCommands(const std::string& sessionId, CodexRPC& rpc, CodexTurn& turn);
  // endCommands: ends `commands` (after the turn's interrupt, which lets them run on).
  void endCommands(const std::string& sessionId, CodexRPC& rpc, const CodexTurn& turn,
                   const std::map<std::string, std::string>& commands);
  // trackCommandLocked (mu_ held): the turn runs command `itemId` (seen in its item, its
  // approval or its output), of process `processId` when known; an ended one stays ended.
  void trackCommandLocked(CodexTurn& turn, const std::string& itemId, const std::string& processId);

  // Event handling (on the daemon's reader task, under dispatchMu_).
  void onNotify(const std::string& method, const std::string& params);
  void onRequest(CodexRPC& rpc, const std::string& id, const std::string& method,
                 const std::string& params);
  // acceptEvent: the running turn an event of `turnId` belongs to, or null; `startsTurn`:
  // the event is a "turn/started".
  std::shared_ptr<CodexTurn> acceptEvent(const std::string& sessionId, const std::string& turnId, bool startsTurn);
  int64_t blockIndex(const std::string& sessionId, const std::string& id);
  void onTurnCompleted(core::Session& session, const boost::json::object& params);
  void onItemStarted(core::Session& session, CodexTurn& turn, const CodexItem& item, const std::string& model);
  void onItemCompleted(core::Session& session, CodexTurn& turn, CodexItem item, const boost::json::object& rawItem,
                       const std::string& model);
  void onTokenUsage(core::Session& session, const boost::json::object& params);
  // closeCutReply: the agent message that was streaming when a steered message (client
  // ID `steeredClientId`) or a new reply began: Codex never completes it, so it is closed
  // with the text that came and kept for the history, before that message.
  // keepReplyLocked (under mu_): keeps `reply` for the history, the oldest going past a bound.
  void keepReplyLocked(const std::string& sessionId, CodexCutReply reply);
  void closeCutReply(core::Session& session, CodexTurn& turn, const std::string& model,
                     const std::string& steeredClientId);
  // withKeptReplies: `messages` with the session's kept cut replies, and the finished
  // replies the thread has not saved yet, in their places, and each turn's usage on its
  // last reply (the thread keeps neither).
  std::vector<core::Message> withKeptReplies(const std::string& sessionId, std::vector<core::Message> messages);
  void emitCompaction(core::Session& session);

  // Command output: the streamed tail of each running command, flushed at most every
  // 250 ms; the completed item's whole output wins over it.
  void onCommandOutput(core::Session& session, const boost::json::object& params);
  void flushOutput(const std::string& sessionId, const std::weak_ptr<CodexTurn>& turn, const std::string& itemId,
                   uint64_t timer);
  void finishCommandOutput(core::Session& session, CodexItem& item);
  static void stopCodexOutput(CodexTurn& turn);  // mu_ held

  // Approvals (open server requests) and the started items they name.
  struct CodexApproval {
    std::string rpcID;      // the raw id, as it came
    std::string sessionID;
    std::string kind;       // the request's method
    boost::json::object params;
    uint64_t gen = 0;       // the daemon it came from
  };
  bool answer(uint64_t gen, const std::string& rpcID, const boost::json::object& result);
  void rememberItem(const CodexItem& item);
  std::optional<CodexItem> itemByID(const std::string& id);

  CodexOptions options_;
  mutable CodexModelCache modelCache_;

  std::mutex dispatchMu_;
  mutable std::mutex mu_;
  std::shared_ptr<CodexRPC> rpc_;
  std::set<std::shared_ptr<CodexRPC>> starting_;  // app servers in their handshake
  bool shutDown_ = false;  // set by Shutdown: an app server started after it is closed at once
  uint64_t gen_ = 0;
  std::set<std::string> live_;
  std::set<std::string> retiredTurns_;
  std::map<std::string, std::string, std::less<>> threadSession_;
  std::map<std::string, std::shared_ptr<CodexTurn>> turns_;
  core::SessionManager* manager_ = nullptr;  // of the sessions seen; routes thread events
  std::map<std::string, CodexApproval> approvals_;  // "codex-<id>" -> the open request
  std::map<std::string, CodexItem> items_;          // item ID -> the item as it started
  // cutReplies_: session ID -> the replies a steer cut short, which the thread does not keep,
  // and finished replies until the thread shows them.
  std::map<std::string, std::vector<CodexCutReply>> cutReplies_;
  // replyUsage_: session ID -> the last reply item of each turn -> the turn's token counts.
  std::map<std::string, std::map<std::string, core::Usage>> replyUsage_;
  uint64_t nextTimer_ = 0;
  core::DelayQueue flushes_;  // its worker ends before the state its actions read

  mutable std::mutex versionMu_;
  std::string version_;  // under versionMu_
  std::condition_variable_any reprobeWake_;
  std::jthread reprobe_;  // last: asks the CLI its version again until it tells (reprobeVersion)
  void reprobeVersion(std::stop_token stop);
};

}  // namespace vantle::codex
