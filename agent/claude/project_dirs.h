// project_dirs.h: the Claude CLI's projects folder and how it names a project's folder.
//
// The CLI keeps each project's transcripts in "~/.claude/projects/<name>", where <name> is
// the project's absolute path with every character other than an ASCII letter or digit
// turned into "-": one for each UTF-16 unit of the character, so one for "é" and two for an
// emoji, however many bytes they take in UTF-8. A name over 200 characters is cut to 200 and given "-" and a hash the
// agent cannot recompute, so such a folder is found by its prefix and the project path its
// transcripts record.
//
//   claudeProjectDirName("/home/u/my_proj.v2 x");   // "-home-u-my-proj-v2-x"
//   projectPathFromDirName("-home-u-app");           // "/home/u/app" (lossy: "-" -> "/")
//   if (isSessionTranscriptName(entry)) ...          // "<at least 32 chars>.jsonl"
#pragma once

#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::claude {

// kMaxProjectDirName: the longest folder name the CLI writes without a hash suffix.
inline constexpr size_t kMaxProjectDirName = 200;

// claudeProjectDirName: the folder name the CLI gives the project at absolute `path`,
// before any cut (it may be longer than kMaxProjectDirName).
std::string claudeProjectDirName(std::string_view path);

// projectPathFromDirName: the reverse rule, for folders whose transcripts name no project:
// every "-" becomes "/".
std::string projectPathFromDirName(std::string_view name);

// isTranscriptName: a name ending in ".jsonl". isSessionTranscriptName: one whose part
// before ".jsonl" has at least 32 characters (a UUID has 36), as every listing wants.
bool isTranscriptName(std::string_view name);
bool isSessionTranscriptName(std::string_view name);

// transcriptID: the name without ".jsonl".
std::string_view transcriptID(std::string_view name);

// timeOf: a file time of stat(2) as a clock time.
std::chrono::system_clock::time_point timeOf(const struct timespec& t);

// fileModTime: the modification time of `path` (links followed); nullopt when it cannot be
// read.
std::optional<std::chrono::system_clock::time_point> fileModTime(const std::string& path);

}  // namespace vantle::claude
