/*
 * Names the CLI's projects folder and converts a parsed transcript, or its error, into the message
 * store's form.
 */
#include "agent/claude/transcript_find.h"

#include "agent/claude/transcript.h"
#include "agent/platform/fs.h"
#include "agent/platform/paths.h"

namespace vantle::claude {

std::string claudeProjectsRoot() {
  const std::string home = homeDir();
  // An unknown home gives an empty root instead of a path with no home in front.
  return home.empty() ? std::string() : joinPath(joinPath(home, ".claude"), "projects");
}

core::BackendHistory transcriptHistory(const std::string& path) {
  return asBackendHistory(ParseCLISessionFull(path));
}

core::BackendHistory asBackendHistory(Result<TranscriptHistory> parsed) {
  if (!parsed) return {.err = parsed.error()};
  // The messages are moved into a shared list, so both forms end in the snapshot overload; parts
  // stays null because these messages are whole.
  return asBackendHistory(TranscriptSnapshot{
      std::make_shared<const std::vector<core::Message>>(std::move(parsed->messages)),
      std::move(parsed->markers)});
}

core::BackendHistory asBackendHistory(Result<TranscriptSnapshot> parsed) {
  if (!parsed) return {.err = parsed.error()};
  return {.messages = std::move(parsed->messages), .markers = std::move(parsed->markers)};
}

}  // namespace vantle::claude
