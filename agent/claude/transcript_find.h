// transcript_find.h: where the Claude CLI keeps a session's transcript, and its history
// in the message store's terms.
//
// The CLI writes "<session id>.jsonl" into one folder per project under
// "~/.claude/projects"; the folder's name is derived from the project path (and cut and
// hashed when long), so the file is found by looking into each project folder.
//
//   std::string path = findTranscriptIn(claudeProjectsRoot(), sessionId);   // "" if none
//   core::BackendHistory h = transcriptHistory(path);
#pragma once

#include <string>
#include <string_view>

#include "agent/core/store/message_store.h"

namespace vantle::claude {

// claudeProjectsRoot: "<home>/.claude/projects"; "" when the home folder is unknown.
std::string claudeProjectsRoot();

// findTranscriptIn: the first "<root>/<folder>/<sessionId>.jsonl" that is a regular file
// (folders in byte order); "" when there is none or the ID is not a plain file name.
std::string findTranscriptIn(const std::string& root, std::string_view sessionId);

// transcriptHistory: ParseCLISessionFull as the message store's history source.
core::BackendHistory transcriptHistory(const std::string& path);

}  // namespace vantle::claude
