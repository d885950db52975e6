// work_dir.h: following the folder the Claude CLI really works in.
//
// The CLI is always started in the session's project folder, but it reports the folder it
// works in when it starts ("system" "init" `cwd`) and can move into a git work tree and back
// (its EnterWorktree and ExitWorktree tools). The tracker reads those from the CLI's output
// and moves the session's work tree, so the views of the session's files look where the
// CLI works (Session::WorkPath). Sub-agents' events never move it.
//
//   WorkDirTracker tracker;                         // one per CLI process
//   tracker.note(session, type, subtype, event);    // every decoded output line
#pragma once

#include <boost/json/object.hpp>

#include <map>
#include <string>
#include <string_view>

namespace vantle::core {
class Hub;
class Session;
}  // namespace vantle::core

namespace vantle::claude {

// WorkDirTracker: the work-tree tool calls of one CLI process whose results are awaited.
class WorkDirTracker {
 public:
  // hub: where the session list goes; null means the session's own.
  explicit WorkDirTracker(core::Hub* hub = nullptr) : hub_(hub) {}

  // note: one output line of the CLI (not a control request, cancellation or keep-alive).
  // When the session's work tree changes, asks for a debounced save and broadcasts the
  // session list.
  void note(core::Session& session, std::string_view type, std::string_view subtype,
            const boost::json::object& event);

  size_t pending() const { return pending_.size(); }

 private:
  core::Hub* hub_ = nullptr;
  std::map<std::string, std::string, std::less<>> pending_;  // tool-use ID -> tool name
};

// followWorkDir: makes `folder` the session's work folder: no work tree when it is the
// project folder, else {folder cleaned, `branch`, or git's branch there when empty}.
// Whether the work tree changed. Takes mu only to read and to swap.
bool followWorkDir(core::Session& session, const std::string& folder, const std::string& branch);

// sameDir: whether two paths name the same folder: equal once cleaned, or equal once every
// link is resolved (a path that cannot be resolved is different).
bool sameDir(const std::string& a, const std::string& b);

// gitBranchAt: `git rev-parse --abbrev-ref HEAD` in `folder`, trimmed; "" when git gives
// nothing (no repository, no git, time-out).
std::string gitBranchAt(const std::string& folder);

}  // namespace vantle::claude
