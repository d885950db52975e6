#include "agent/claude/transcript_find.h"

#include "agent/claude/transcript.h"
#include "agent/platform/fs.h"
#include "agent/platform/paths.h"

namespace vantle::claude {

std::string claudeProjectsRoot() {
  const std::string home = homeDir();
  return home.empty() ? std::string() : joinPath(joinPath(home, ".claude"), "projects");
}

core::BackendHistory transcriptHistory(const std::string& path) {
  return asBackendHistory(ParseCLISessionFull(path));
}

core::BackendHistory asBackendHistory(Result<TranscriptHistory> parsed) {
  core::BackendHistory h;
  if (!parsed) {
    h.err = parsed.error();
    return h;
  }
  h.messages = std::move(parsed->messages);
  h.markers = std::move(parsed->markers);
  return h;
}

}  // namespace vantle::claude
