#include "agent/claude/transcript_find.h"

#include "agent/claude/transcript.h"
#include "agent/platform/fs.h"
#include "agent/platform/paths.h"

namespace vantle::claude {

std::string claudeProjectsRoot() {
  const std::string home = homeDir();
  return home.empty() ? std::string() : joinPath(joinPath(home, ".claude"), "projects");
}

std::string findTranscriptIn(const std::string& root, std::string_view sessionId) {
  if (!isPlainFileName(sessionId)) return {};
  auto folders = listDir(root);
  if (!folders) return {};
  const std::string name = std::string(sessionId) + ".jsonl";
  for (const std::string& folder : *folders) {
    std::string path = joinPath(joinPath(root, folder), name);
    if (isRegularFile(path)) return path;
  }
  return {};
}

core::BackendHistory transcriptHistory(const std::string& path) {
  core::BackendHistory h;
  auto parsed = ParseCLISessionFull(path);
  if (!parsed) {
    h.err = parsed.error();
    return h;
  }
  h.messages = std::move(parsed->messages);
  h.markers = std::move(parsed->markers);
  return h;
}

}  // namespace vantle::claude
