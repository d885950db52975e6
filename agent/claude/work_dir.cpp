/*
 * Keeps a session's stored work tree in step with the folder its CLI reports. The tracker takes a
 * folder from an init event, or from a tool result matched by ID to a call seen in an earlier
 * assistant event. followWorkDir then compares that folder with the project and swaps the stored
 * work tree, and only a real change leads to a save and a broadcast.
 */
#include "agent/claude/work_dir.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include "agent/core/events/hub.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/process.h"

namespace vantle::claude {

namespace json = boost::json;

namespace {

constexpr auto kGitLimit = std::chrono::seconds(10);
constexpr size_t kBranchOutputCap = 4096;

constexpr std::string_view kEnter = "EnterWorktree";
constexpr std::string_view kExit = "ExitWorktree";

std::string trimmed(std::string_view s) {
  const char* space = " \t\r\n\v\f";
  size_t from = s.find_first_not_of(space);
  if (from == std::string_view::npos) return {};
  size_t to = s.find_last_not_of(space);
  return std::string(s.substr(from, to - from + 1));
}

// Gives "" when the path cannot be resolved, so callers must test for empty before comparing: two
// missing folders would otherwise look equal.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

// On a detached HEAD git prints the word "HEAD", which is then returned as the branch.
std::string gitBranchAt(const std::string& folder) {
  auto out = runWithTimeout({.argv = {"git", "rev-parse", "--abbrev-ref", "HEAD"}, .dir = folder},
                            kGitLimit);
  if (!out || out->timedOut || out->exitCode != 0) return {};
  return trimmed(std::string_view(out->out).substr(0, kBranchOutputCap));
}

bool sameDir(const std::string& a, const std::string& b) {
  if (cleanPath(a) == cleanPath(b)) return true;
  std::string ra = resolved(a), rb = resolved(b);
  return !ra.empty() && !rb.empty() && ra == rb;
}

bool followWorkDir(core::Session& s, const std::string& folder, const std::string& branch) {
  std::string project;
  std::shared_ptr<const core::WorktreeInfo> current;
  {
    // The lock ends with this block because the steps below touch the disk and may run git for up
    // to 10 seconds.
    std::lock_guard lock(s.mu);
    project = s.ProjectPath();
    current = s.worktree.load();
  }
  std::shared_ptr<const core::WorktreeInfo> next;
  if (!sameDir(folder, project)) {
    next = std::make_shared<const core::WorktreeInfo>(core::WorktreeInfo{
        .path = cleanPath(folder), .branch = branch.empty() ? gitBranchAt(folder) : branch});
  }
  // Null stands for "in the project folder", so two nulls are no change; two work trees are
  // compared by value, as `next` is always a new object.
  if (!current && !next) return false;
  if (current && next && *current == *next) return false;
  std::lock_guard lock(s.mu);
  s.worktree.store(std::move(next));
  return true;
}

void WorkDirTracker::note(core::Session& s, std::string_view type, std::string_view subtype,
                          const json::object& event) {
  // Returning before pending_ is touched keeps a call awaited when a sub-agent's event carries its
  // ID.
  if (!jsonString(event, "parent_tool_use_id").empty()) return;  // a sub-agent's
  std::string folder, branch;
  if (type == "system") {
    if (subtype != "init") return;
    folder = jsonString(event, "cwd");
  } else if (type == "assistant") {
    const json::object* message = jsonObject(event, "message");
    const json::array* content = message ? jsonArray(*message, "content") : nullptr;
    if (!content) return;
    for (const json::value& v : *content) {
      if (!v.is_object()) continue;
      const json::object& block = v.as_object();
      std::string id = jsonString(block, "id");
      std::string name = jsonString(block, "name");
      if (jsonString(block, "type") == "tool_use" && !id.empty() && (name == kEnter || name == kExit)) {
        pending_[id] = name;
      }
    }
    return;
  } else if (type == "user") {
    const json::object* result = jsonObject(event, "tool_use_result");
    if (!result || pending_.empty()) return;
    const json::object* message = jsonObject(event, "message");
    const json::array* content = message ? jsonArray(*message, "content") : nullptr;
    std::string tool;
    if (content) {
      for (const json::value& v : *content) {
        if (!v.is_object()) continue;
        std::string id = jsonString(v.as_object(), "tool_use_id");
        if (id.empty()) continue;
        // The call is forgotten once its result arrives, even if that result names no folder.
        if (auto it = pending_.find(id); it != pending_.end()) {
          tool = it->second;
          pending_.erase(it);
        }
      }
    }
    if (tool == kExit) {
      folder = jsonString(*result, "restoredCwd");
      // With restoredCwd "" and originalCwd "/p", the folder is "/p"; if that is the project,
      // followWorkDir clears the work tree.
      if (folder.empty()) folder = jsonString(*result, "originalCwd");
    } else if (tool == kEnter) {
      folder = jsonString(*result, "worktreePath");
      branch = jsonString(*result, "worktreeBranch");
    }
  } else {
    return;
  }
  // A user event that matched no awaited call leaves the folder empty and ends here.
  if (folder.empty() || !followWorkDir(s, folder, branch)) return;
  if (s.manager) s.manager->SaveDebounced(s.id);
  if (core::Hub* hub = hub_ ? hub_ : s.services().hub) hub->BroadcastSessionList();
}

}  // namespace vantle::claude
