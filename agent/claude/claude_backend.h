// claude_backend.h: the "claude" backend: one Claude Code CLI process per turn.
//
// RunTurn starts `claude --print ... --input-format stream-json` in the project folder,
// opening (--session-id) or continuing (--resume) the conversation under the session's
// ID, writes the user message to its standard input and relays its output through the
// stream (stream_output.h) until the output ends. The CLI runs over the transport every
// CLI child uses (core/turn/cli_transport.h), so its output, its error stream and its end
// are read and bounded as theirs are. Steer writes a further user message into the
// running CLI; Stop writes an interrupt and kills the CLI when it has not ended 3 s later;
// Shutdown kills every running CLI. A CLI whose module is missing (an update in progress)
// is tried up to three times.
//
//   auto claude = std::make_shared<ClaudeBackend>(
//       claudeOptionsFrom(config, claudeProgram(config.file), &hub, rateLimits));
//   backends().Register(claude);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/claude/ask_rules.h"
#include "agent/claude/claude_listings.h"
#include "agent/claude/claude_models.h"
#include "agent/claude/mcp_files.h"
#include "agent/claude/rate_limit.h"
#include "agent/claude/stream_output.h"
#include "agent/claude/workflow_watch.h"
#include "agent/core/config/cli_version.h"
#include "agent/core/turn/backend.h"
#include "agent/core/turn/backend_capabilities.h"
#include "agent/platform/process.h"

namespace vantle::core {
class CliTransport;
class Hub;
struct Config;
}  // namespace vantle::core

namespace vantle::claude {

// ClaudeTimings: the waits of a turn; tests shorten them.
struct ClaudeTimings {
  std::chrono::milliseconds interruptGrace{3'000};  // Stop: interrupt, then kill
  std::chrono::milliseconds stopPoll{50};
  std::chrono::milliseconds missingRetryPause{3'000};  // between missing-module attempts
  // exitGrace: a CLI whose output ended may take this long to exit before it is killed.
  std::chrono::milliseconds exitGrace{2'000};
  // errorsGrace: how long the turn waits, once the CLI is gone, for its error stream to
  // end (a process it started may hold it open).
  std::chrono::milliseconds errorsGrace{2'000};
  StreamTimings stream{};
};

// LiveTransports: the connection of each session's running CLI, for a stop and the
// shutdown.
class LiveTransports {
 public:
  void put(const core::Session* session, std::shared_ptr<core::CliTransport> transport);
  // drop: forgets the session's connection when it is still `transport`.
  void drop(const core::Session* session, const core::CliTransport* transport);
  std::shared_ptr<core::CliTransport> find(const core::Session* session) const;
  // killAll: kills every running CLI and stops its reader, without waiting.
  void killAll() const;

 private:
  mutable std::mutex mu_;
  std::map<const core::Session*, std::shared_ptr<core::CliTransport>> live_;
};

// ClaudeOptions: what the backend works with.
struct ClaudeOptions {
  std::string claudeBin = "claude";
  std::string claudeVersion{};  // the CLI's version as detected at start-up
  std::span<const core::ModelInfo> models = claudeModels();  // what the phone may pick
  std::string gatewayURL{};  // chooses the host hint
  std::string selfExe{};     // VANTLE_BIN for the CLI's hooks; "": selfProgramPath()
  core::Hub* hub = nullptr;  // null: the session's own (its services)
  ClaudeTimings timings{};
  AskRuleCache::Options askRules{};
  // rateLimits: where the CLI's rate-limit events are kept; null keeps none.
  std::shared_ptr<RateLimitState> rateLimits{};
  // home: the user's home folder (MCP files, the CLI's transcripts); empty function: homeDir().
  std::function<std::string()> home{};
  // projectsDir: where a session's relative project lies, for its MCP files.
  std::string projectsDir{};
  // mcpFiles: the cache the user's and the projects' MCP files are read through; null: the
  // backend makes its own.
  std::shared_ptr<MCPFileCache> mcpFiles{};
  // workflows: the watcher of the sessions' workflow journals, started with every turn.
  WorkflowWatcher::Options workflows{};
  // command: a last look at each CLI command before it starts (tests point the CLI at a
  // fake model server through its environment).
  std::function<void(SpawnOptions&)> command{};
};

// claudeOptionsFrom: the options of the running server, whose Claude CLI is `program`
// (claudeProgram, claude_program.h).
ClaudeOptions claudeOptionsFrom(const core::Config& config, const core::DetectedCli& program, core::Hub* hub,
                                std::shared_ptr<RateLimitState> rateLimits);

// ClaudeArgsInput: what decides the command line.
struct ClaudeArgsInput {
  std::string sessionId{};
  bool fresh = false;
  std::string permissionMode{};
  std::string model{};
  std::string effort{};
  std::string mcpConfigPath{};  // "" without disabled MCP servers
  std::string hostHint{};
};

// claudeCliPermissionMode: the mode a Claude CLI runs in for a session's permission mode:
// "default" for "bypassPermissions" and for none, any other mode as it stands.
std::string claudeCliPermissionMode(std::string_view sessionMode);

// claudeArgs: the CLI's arguments in their fixed order (after the program name).
std::vector<std::string> claudeArgs(const ClaudeArgsInput& in);

// claudeEnvironment: the CLI's environment: `inherited` without any DISABLE_AUTOUPDATER,
// VANTLE_BIN or turn marker (turn_processes.h) entry, then DISABLE_AUTOUPDATER=1 and
// VANTLE_BIN=<selfExe>. The turn adds its own marker.
std::vector<std::string> claudeEnvironment(const std::vector<std::string>& inherited,
                                           const std::string& selfExe);

// isClaudeCliMissing: the CLI's error output says its own module is missing.
bool isClaudeCliMissing(std::string_view text);

class ClaudeBackend : public core::Backend,
                      public core::Steering,
                      public core::TurnWatching,
                      public core::LiveSettings,
                      public core::ConversationFiles,
                      public core::McpServerList,
                      public core::ProjectListings,
                      public core::RateLimitReport {
 public:
  explicit ClaudeBackend(ClaudeOptions options);

  std::string Name() const override;
  // TurnStarting: starts the session's workflow watcher, or tells the running one.
  void TurnStarting(const std::shared_ptr<core::Session>& session) override;
  int RunTurn(core::Session& session, const core::QueuedTurn& turn, bool fresh) override;
  bool Steer(core::Session& session, const core::QueuedTurn& turn) override;
  void Stop(core::Session& session) override;
  // SettingsChanged: a running CLI is sent set_model (from 2.1.269 on) and
  // set_permission_mode control requests.
  void SettingsChanged(const core::Config& config, core::Session& session, std::string_view model,
                       std::string_view permissionMode) override;
  // ConversationExists: the CLI has a transcript of the session that names its project; a
  // CLI killed before it stored the conversation leaves none, and `--resume` would then fail.
  bool ConversationExists(const core::Session& session) const override;

  // claude_backend_queries.cpp: the conversation is the CLI's transcript under the
  // session's own ID, listed from the transcripts and followed by the message store;
  // prompts are answered on the running CLI's input.
  void Shutdown() override;
  std::string CliVersion() const override;
  core::BackendInfo Info(const core::Config& config) const override;
  std::string UnavailableReason(const core::Config& config) const override;
  std::string ResumeCommand(std::string_view cliSessionId) const override;
  // McpServers: as last read from the user's and the project's MCP files.
  std::vector<std::string> McpServers(const std::string& project) const override;
  // UserMcpServers: as read now from the user's MCP files.
  std::vector<std::string> UserMcpServers() const override;
  // ProjectsListing, ConversationsListing, AllConversationsListing: the projects of the
  // options' projectsDir and the CLI's transcripts under the home folder (claude_listings.h).
  boost::json::array ProjectsListing() const override;
  boost::json::array ConversationsListing(std::string_view project,
                                          const core::SessionManager& manager) const override;
  boost::json::array AllConversationsListing(const core::SessionManager& manager) const override;
  // mcpFiles: the cache of the MCP files (ClaudeOptions::mcpFiles), for start-up's first
  // reading and its change callback.
  MCPFileCache& mcpFiles() const { return *options_.mcpFiles; }
  // LastRateLimit, UsageLimits: from the options' rateLimits; none without.
  std::optional<std::string> LastRateLimit() const override;
  std::optional<boost::json::value> UsageLimits() const override;
  ThreadIds ThreadIdsFor(std::string_view threadId) const override;
  std::optional<std::string> AcceptThreadId(std::string_view id) const override;
  std::string ThreadProject(std::string_view threadId) const override;
  Result<boost::json::array> ListThreads(const core::Config& config, core::SessionManager& manager,
                                         const core::ThreadQuery& query) override;
  std::vector<core::StoredConversation> StoredConversations(int limit) const override;
  void ForgetSession(core::Session& session) override;
  core::HistorySource ReadHistory(const std::string& sessionId, core::Session* session) override;
  // ReadBlob: an image of the session's transcript.
  Result<core::HistoryBlob> ReadBlob(const std::string& sessionId, std::string_view blobId) override;
  PromptAnswer AnswerPrompt(core::Session& session, const std::string& requestId, std::string_view behavior,
                            std::string_view message, const boost::json::value* updatedInput) override;

 private:
  // projectsRoot: the CLI's transcripts folder under the options' home; "" without a home.
  std::string projectsRoot() const;
  // home: the options' home folder, else homeDir().
  std::string home() const;
  // listingPlaces: where the listings look: projectsRoot, home and the projects folder.
  ListingPlaces listingPlaces() const;

  ClaudeOptions options_;
  AskRuleCache askRules_;
  WorkflowWatcher workflows_;
  LiveTransports live_;
};

}  // namespace vantle::claude
