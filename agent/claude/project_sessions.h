// project_sessions.h: the Claude conversations of one project, as the phone lists them
// before resuming one.
//
// The CLI keeps one folder per project under "~/.claude/projects", named after the
// project's absolute path (claudeProjectFolderName; a name over 200 characters is cut by
// the CLI and found by its first 200). Each "<session id>.jsonl" in it with an ID of at
// least 32 characters is one conversation; only the head of each is read.
//
//   auto rows = claudeProjectSessions("/home/u/projects/app", "app", agentSessionIds);
//   writeJSON(w, toJSON(rows));
#pragma once

#include <boost/json/array.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::claude {

// claudeProjectFolderName: the name the CLI gives a project's folder: every character
// outside A-Z, a-z and 0-9 becomes "-".
std::string claudeProjectFolderName(std::string_view projectPath);

// claudeSession: one row. JSON keys in field order, every key always written.
struct claudeSession {
  std::string id{};
  std::string project{};   // the project as asked
  std::string firstMsg{};  // the first 120 bytes of the first user text
  std::string model{};     // of the first assistant line that names one
  std::string modTime{};   // the file's modification time, RFC 3339 UTC, whole seconds
  bool exists = false;     // the agent has a session with this ID

  bool operator==(const claudeSession&) const = default;
};

boost::json::array toJSON(const std::vector<claudeSession>& rows);

// claudeProjectSessions: the conversations of the project at `projectPath` (absolute),
// newest first, at most 50; `project` is what the rows name. Missing folders or files
// give fewer rows, never an error. Reads the first 50 lines of each transcript, stopping
// at a line over 256 KiB.
std::vector<claudeSession> claudeProjectSessions(const std::string& projectPath,
                                                 std::string_view project,
                                                 const std::set<std::string, std::less<>>& agentSessionIds);

}  // namespace vantle::claude
