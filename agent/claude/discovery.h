// discovery.h: the Claude CLI's conversations on disk and the MCP servers a project sees.
//
// Every call reads the file system again; nothing is cached and nothing of the CLI's is
// written. A large projects root is read by a few threads at once (transcript_walk.h).
//
//   for (const CliSessionEntry& e : scanCLISessions(200)) ...
//   ClaudeSessionFile f = findClaudeSessionFile(sessionId);  // both empty when none
//
// The functions without a root read "~/.claude/projects" of the user's home folder; the
// ...In forms take the projects root (or the home folder) for tests and benchmarks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/claude/mcp_config.h"

namespace vantle::claude {

// CliSessionEntry: one conversation found on disk.
struct CliSessionEntry {
  std::string id;       // the transcript's name without ".jsonl"
  std::string project;  // the project path
  std::string path;     // the transcript's full path
  std::string title;
  std::chrono::system_clock::time_point modTime{};
};

// ClaudeSessionFile: where a session's transcript is and which project it belongs to.
struct ClaudeSessionFile {
  std::string transcriptPath;
  std::string projectPath;
};

// findClaudeSessionFile: of the transcripts named after the session ID in every project
// folder, the newest one that names its project (firstJSONLCwd; on equal times the first in
// folder-name order); both fields empty when there is none. A UUID is looked up in lower
// case, as the CLI writes it; an ID that is not a plain file name finds nothing.
ClaudeSessionFile findClaudeSessionFile(std::string_view sessionId);
ClaudeSessionFile findClaudeSessionFileIn(const std::string& root, std::string_view sessionId);

// listCLITranscriptsIn: the conversations of the root, untitled, newest first (equal times
// in folder and file name order); only the newest `limit` when it is above 0. A folder's
// project is read only when one of its conversations is kept.
std::vector<CliSessionEntry> listCLITranscriptsIn(const std::string& root, int limit = 0);

// scanCLISessions: the conversations of every project, newest first, titled; a limit of 0
// or less means no limit. Titles are read only for the entries kept.
std::vector<CliSessionEntry> scanCLISessions(int limit);
std::vector<CliSessionEntry> scanCLISessionsIn(const std::string& root, int limit);

// projectOfFolder: the project path of a folder of the root: the first project its
// transcripts record, else the path its name encodes.
std::string projectOfFolder(const std::string& folder, const std::vector<std::string>& entries);

// mcpServers: the names of the MCP servers a project (possibly "") can use, in no fixed
// order: the user's ~/.mcp.json and ~/.claude.json, and the project's own .mcp.json. A
// relative project lies in `projectsDir`; without one, only an absolute project's own file
// is read (see mcpProjectFolder). `read` as in mergedMCPServers.
std::vector<std::string> mcpServers(MCPFileCache& files, std::string_view project,
                                    std::string_view projectsDir = {}, MCPRead read = MCPRead::kCurrent);
std::vector<std::string> mcpServersIn(MCPFileCache& files, const std::string& home, std::string_view projectsDir,
                                      std::string_view project, MCPRead read = MCPRead::kCurrent);

}  // namespace vantle::claude
