// discovery.h: the Claude CLI's conversations on disk and the MCP servers a project sees.
//
// Every call reads the file system again; nothing is cached and nothing of the CLI's is
// written.
//
//   for (const CliSessionEntry& e : scanCLISessions(200)) ...
//   ClaudeSessionFile f = findClaudeSessionFile(sessionId);  // both empty when none
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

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

// findClaudeSessionFile: the newest transcript named after the session ID that names its
// project; both fields empty when there is none.
ClaudeSessionFile findClaudeSessionFile(std::string_view sessionId);

// scanCLISessions: the conversations of every project, newest first; a limit of 0 or less
// means no limit.
std::vector<CliSessionEntry> scanCLISessions(int limit);

// mcpServers: the names of the MCP servers a project (possibly "") can use, in no fixed
// order.
std::vector<std::string> mcpServers(std::string_view project);

}  // namespace vantle::claude
