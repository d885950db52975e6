// transcript_meta.h: what the discovery listings read from one transcript: the project it
// belongs to, its title and its last user message. Each reads only a bounded part of the
// file and gives "" when the file cannot be read.
//
//   std::string cwd = firstJSONLCwd(path);                 // from the first 20 records
//   std::string title = readSessionTitle(path);            // from the first 64 KiB
//   std::string last = readLastUserMessage(path, 200);     // from the last 256 KiB
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantle::claude {

// firstJSONLCwd: the first non-empty text `cwd` in the first 20 lines of the conversation's
// records (lines up to 1 MiB, 20 MiB in all; records of other types are passed over).
std::string firstJSONLCwd(const std::string& path);

// readClaudeProjectCwd: firstJSONLCwd of the ".jsonl" entries of `folder` (any name
// length), in the given order, until one names a project; "" when none does.
std::string readClaudeProjectCwd(const std::string& folder, const std::vector<std::string>& entries);

// readLastUserMessage: the last "last-prompt" text, else the last plain user text (not
// beginning with "<"), cut to `maxChars` code points; "" when maxChars <= 0. A file over
// 512 KiB is read from 256 KiB before its end, starting after the first line feed there.
std::string readLastUserMessage(const std::string& path, int maxChars);

// readSessionTitle: from the first 64 KiB, the first "ai-title" text as it stands, else the
// first plain user text of a non-meta line, else the title of the first slash command;
// cut to 80 code points followed by "…" when longer.
std::string readSessionTitle(const std::string& path);

// cliCommandTitle: "<command name> <arguments>" (no blank without arguments) of a user
// text that records a slash command; "" for any other text.
std::string cliCommandTitle(std::string_view text);

// cutCodePoints: the first `n` code points of UTF-8 `text` (bytes that are not valid UTF-8
// count one each).
std::string cutCodePoints(std::string_view text, size_t n, bool* cut = nullptr);

}  // namespace vantle::claude
