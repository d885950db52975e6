#include "agent/claude/discovery.h"

#include "agent/claude/transcript_find.h"

namespace vantle::claude {

// Placeholder until discovery is built: the transcript is found by name only.
ClaudeSessionFile findClaudeSessionFile(std::string_view sessionId) {
  return {findTranscriptIn(claudeProjectsRoot(), sessionId), {}};
}

std::vector<CliSessionEntry> scanCLISessions(int) { return {}; }

std::vector<std::string> mcpServers(std::string_view) { return {}; }

}  // namespace vantle::claude
