// transcript_find.h: where the Claude CLI keeps a session's transcript, and its history
// in the message store's terms.
//
// The CLI writes "<session id>.jsonl" into one folder per project under
// "~/.claude/projects" (discovery.h finds it).
//
//   core::BackendHistory h = transcriptHistory(findClaudeSessionFile(id).transcriptPath);
#pragma once

#include <string>
#include <string_view>

#include "agent/claude/transcript.h"
#include "agent/core/store/message_store.h"

namespace vantle::claude {

// claudeProjectsRoot: "<home>/.claude/projects"; "" when the home folder is unknown.
std::string claudeProjectsRoot();

// transcriptHistory: ParseCLISessionFull as the message store's history source.
core::BackendHistory transcriptHistory(const std::string& path);

// asBackendHistory: a parsed transcript, or its error, in the message store's form.
core::BackendHistory asBackendHistory(Result<TranscriptHistory> parsed);
core::BackendHistory asBackendHistory(Result<TranscriptSnapshot> parsed);

}  // namespace vantle::claude
