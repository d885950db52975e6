// claude_backend_queries.cpp: what the core and the server ask of a Claude Code session
// beyond its turns. The conversation is the CLI's transcript, named after the session's
// own ID; prompts are answered on the running CLI's input.
#include <cctype>
#include <mutex>

#include <boost/json/object.hpp>

#include "agent/claude/claude_backend.h"
#include "agent/claude/claude_listings.h"
#include "agent/claude/control_request.h"
#include "agent/claude/discovery.h"
#include "agent/claude/transcript.h"
#include "agent/claude/transcript_find.h"
#include "agent/claude/transcript_follow.h"
#include "agent/core/config/cli_version.h"
#include "agent/core/config/config.h"
#include "agent/core/events/hub.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/message_store.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"

namespace vantle::claude {

namespace json = boost::json;

namespace {

constexpr std::string_view kPlanTool = "ExitPlanModeV2";

// workPath: the session's live work tree, else its project folder.
std::string workPath(const core::Session& s) {
  if (auto wt = s.liveWorktree()) return wt->path;
  return s.ProjectPath();
}

// savePlan: writes a plan the user edited as PLAN.md; best effort.
void savePlan(const core::Session& s, const json::value* updatedInput) {
  if (!updatedInput || !updatedInput->is_object()) return;
  std::string plan = jsonString(updatedInput->as_object(), "plan");
  if (plan.empty()) return;
  const std::string path = joinPath(workPath(s), kPlanFileName);
  // Atomic: a symbolic link named PLAN.md is replaced, never followed.
  if (auto st = writeAtomicFile(path, plan, 0644); !st) {
    logf("[{}] failed to write PLAN.md: {}", s.id, st.error().message());
  }
}

bool isPlanTool(std::string_view tool) { return tool == "ExitPlanMode" || tool == kPlanTool; }

// leavePlanMode: after an approved plan the CLI has left plan mode for its default one; the
// session follows, back to the mode it had before plan mode, so that the next turn acts on
// the plan instead of planning again. The running CLI is told that mode too.
void leavePlanMode(core::Session& s, core::CliInputWriter& input) {
  std::string mode;
  {
    std::lock_guard lock(s.mu);
    if (s.permissionMode != "plan") return;
    mode = s.modeBeforePlan.empty() || s.modeBeforePlan == "plan" ? "default" : s.modeBeforePlan;
    s.permissionMode = mode;
    s.modeBeforePlan.clear();
  }
  logf("[{}] plan approved: permission mode {}", s.id, mode);
  json::object request{
      {"request", json::object{{"mode", claudeCliPermissionMode(mode)}, {"subtype", "set_permission_mode"}}},
      {"request_id", newUUID()},
      {"type", "control_request"}};
  if (auto st = input.writeJSON(request); !st) {
    logf("[{}] set_permission_mode write failed: {}", s.id, st.error().message());
  }
  if (s.manager) (void)s.manager->Save(s.id);
}

// writeControl: one control request to the running CLI; a failure is only logged.
void writeControl(core::Session& s, std::string_view subtype, json::object request) {
  request.emplace("subtype", subtype);
  json::object line{{"type", "control_request"}, {"request_id", newUUID()}, {"request", std::move(request)}};
  if (auto st = s.currentStdin->writeJSON(line); !st) {
    logf("[{}] {} write failed: {}", s.id, subtype, st.error().message());
  }
}

}  // namespace

void ClaudeBackend::Shutdown() {
  // The turn queue has killed each turn's CLI; its reader is stopped too, as a process the
  // CLI started may hold its output open. The workflow watchers read their sessions.
  live_.killAll();
  workflows_.stopAll();
}

std::string ClaudeBackend::CliVersion() const { return options_.claudeVersion; }

core::BackendInfo ClaudeBackend::Info(const core::Config&) const {
  core::BackendInfo info{.id = Name(), .status = "ok", .version = options_.claudeVersion};
  info.models.assign(options_.models.begin(), options_.models.end());
  if (!core::cliFound(options_.claudeBin)) {
    info.status = "not_found";
    info.detail = "Claude CLI not found at " + jsonQuote(options_.claudeBin, JsonEscape::kRaw);
  }
  return info;
}

std::string ClaudeBackend::UnavailableReason(const core::Config&) const {
  // A missing CLI shows at the first turn, as the info endpoint already says.
  return {};
}

std::string ClaudeBackend::ResumeCommand(std::string_view) const {
  // The phone resumes a Claude conversation under the session itself.
  return {};
}

void ClaudeBackend::SettingsChanged(const core::Config&, core::Session& s, std::string_view model,
                                    std::string_view mode) {
  // Under mu: the turn runner writes to the same CLI input under it too.
  std::lock_guard lock(s.mu);
  if (!s.currentStdin) return;
  if (!model.empty() && core::isSafeCliWord(model) && core::cliVersionAtLeast(options_.claudeVersion, 2, 1, 269)) {
    writeControl(s, "set_model", {{"model", model}});
  }
  if (!mode.empty()) writeControl(s, "set_permission_mode", {{"mode", claudeCliPermissionMode(mode)}});
}

Result<core::HistoryBlob> ClaudeBackend::ReadBlob(const std::string& sessionId, std::string_view blobId) {
  const std::string root = projectsRoot();
  std::string path = root.empty() ? std::string() : findClaudeSessionFileIn(root, sessionId).transcriptPath;
  if (path.empty()) return core::HistoryBlob{};
  auto blob = ExtractCLIBlob(path, blobId);
  if (!blob) return fail(blob.error());
  return core::HistoryBlob{.mediaType = std::move(blob->mediaType), .data = std::move(blob->data)};
}

void ClaudeBackend::TurnStarting(const std::shared_ptr<core::Session>& session) {
  workflows_.startWorkflowWatch(session);
}

std::vector<std::string> ClaudeBackend::McpServers(const std::string& project) const {
  return mcpServersIn(*options_.mcpFiles, home(), options_.projectsDir, project, MCPRead::kLastRead);
}

std::vector<std::string> ClaudeBackend::UserMcpServers() const { return mcpServers(*options_.mcpFiles, ""); }

ListingPlaces ClaudeBackend::listingPlaces() const {
  // The home folder is looked up at each listing.
  return {.root = projectsRoot(), .home = home(), .projectsDir = options_.projectsDir};
}

json::array ClaudeBackend::ProjectsListing() const { return projectsListing(*options_.mcpFiles, listingPlaces()); }

json::array ClaudeBackend::ConversationsListing(std::string_view project, const core::SessionManager& manager) const {
  return claudeSessionsListing(listingPlaces(), project,
                               [&manager](std::string_view id) { return manager.Get(id) != nullptr; });
}

json::array ClaudeBackend::AllConversationsListing(const core::SessionManager& manager) const {
  return allClaudeSessionsListing(listingPlaces(),
                                  [&manager](std::string_view id) { return manager.Get(id) != nullptr; });
}

std::optional<std::string> ClaudeBackend::LastRateLimit() const {
  if (!options_.rateLimits) return std::nullopt;
  return options_.rateLimits->lastRateLimit();
}

std::optional<boost::json::value> ClaudeBackend::UsageLimits() const {
  if (!options_.rateLimits) return std::nullopt;
  auto limits = options_.rateLimits->claudeLimits();
  if (!limits) return std::nullopt;
  return boost::json::value(toJSON(*limits));
}

core::Backend::ThreadIds ClaudeBackend::ThreadIdsFor(std::string_view threadId) const {
  return {.sessionId = std::string(threadId)};
}

std::optional<std::string> ClaudeBackend::AcceptThreadId(std::string_view id) const {
  if (!isUUIDText(id)) return std::nullopt;
  // The CLI names its transcripts in lower case.
  std::string lower(id);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

Result<json::array> ClaudeBackend::ListThreads(const core::Config& config, core::SessionManager& manager,
                                               const core::ThreadQuery& query) {
  ListingPlaces at{.root = claudeProjectsRoot(), .home = homeDir(), .projectsDir = config.projectsDir};
  return claudeSessionsListing(at, query.project,
                               [&manager](std::string_view id) { return manager.Get(id) != nullptr; });
}

std::vector<core::StoredConversation> ClaudeBackend::StoredConversations(int limit) const {
  const std::string root = projectsRoot();
  if (root.empty()) return {};
  std::vector<core::StoredConversation> out;
  for (CliSessionEntry& e : scanCLISessionsIn(root, limit)) {
    out.push_back({.id = std::move(e.id), .project = std::move(e.project), .title = std::move(e.title),
                   .modTime = e.modTime});
  }
  return out;
}

void ClaudeBackend::ForgetSession(core::Session&) {
  // The transcript is the CLI's; a deleted session leaves it for the CLI's own listing.
}

std::string ClaudeBackend::ThreadProject(std::string_view threadId) const {
  const std::string root = projectsRoot();
  return root.empty() ? std::string() : findClaudeSessionFileIn(root, threadId).projectPath;
}

core::HistorySource ClaudeBackend::ReadHistory(const std::string& sessionId, core::Session*) {
  // The CLI appends to the transcript, so a follower parses only the lines added since.
  const std::string root = projectsRoot();
  return core::TranscriptFile{
      .path = root.empty() ? std::string() : findClaudeSessionFileIn(root, sessionId).transcriptPath,
      .newReader = transcriptReader};
}

core::Backend::PromptAnswer ClaudeBackend::AnswerPrompt(core::Session& s, const std::string& shownId,
                                                        std::string_view behavior, std::string_view message,
                                                        const json::value* updatedInput) {
  std::shared_ptr<core::CliInputWriter> input;
  std::string record;
  {
    std::lock_guard lock(s.mu);
    if (s.currentStdin && s.pendingPermission) {
      if (s.pendingPermission->requestId != shownId) return PromptAnswer::kChanged;
      input = s.currentStdin;
      record = s.pendingPermission->record;
    }
  }
  if (!input) return PromptAnswer::kNoPending;

  json::object shown;
  if (auto v = jsonParse(record); v && v->is_object()) shown = std::move(v->as_object());
  const std::string tool = jsonString(shown, "toolName");
  const std::string requestId = jsonString(shown, "requestId");
  const std::string toolUseId = jsonString(shown, "toolUseId");
  const json::value* storedInput = jsonField(shown, "toolInput");

  json::object response;
  if (behavior == "deny") {
    if (tool == kPlanTool) savePlan(s, updatedInput);
    std::string text = message.empty() ? "User denied this action" : std::string(message);
    if (tool == kPlanTool && updatedInput) text += kPlanEditedNote;
    response = denyResponse(requestId, text, toolUseId);
  } else {
    const json::value input_ = updatedInput ? *updatedInput : (storedInput ? *storedInput : json::value());
    response = allowResponse(requestId, input_, toolUseId);
  }

  // An "always" is noted before the answer goes out: the CLI may ask for the tool again
  // as soon as it reads the answer. It is taken back when the answer does not get there.
  bool noted = false;
  if (behavior == "allowAlways") {
    std::lock_guard lock(s.mu);
    noted = s.allowedTools.insert(tool).second;
  }
  // Written with no lock held, like every record for the CLI (the writer keeps records
  // whole): the write holds up no new prompt, cancellation or stop.
  if (auto st = input->writeJSON(response); !st) {
    logf("[{}] failed to write permission response: {}", s.id, st.error().message());
    if (noted) {
      std::lock_guard lock(s.mu);
      s.allowedTools.erase(tool);
    }
    return PromptAnswer::kNotDelivered;
  }
  const bool planApproved = behavior != "deny" && isPlanTool(tool);
  if (planApproved) leavePlanMode(s, *input);
  {
    std::lock_guard permission(s.permissionMu);
    core::resolvePermissionID(s, requestId);
  }
  if (planApproved) {
    if (core::Hub* hub = s.services().hub) hub->BroadcastSessionList();
  }
  return PromptAnswer::kAnswered;
}

}  // namespace vantle::claude
