/*
 * Finds the CLI's transcripts under a projects root and pairs each with its project path. A lookup
 * by ID probes one file name in each folder; a listing walks the root, orders the entries it will
 * keep, then resolves their projects and last their titles, so the reads of file contents for
 * titles are spent only on entries within the limit. The MCP functions are separate from this and
 * return only the names of the merged server configuration.
 */
#include "agent/claude/discovery.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "agent/claude/mcp_config.h"
#include "agent/claude/project_dirs.h"
#include "agent/claude/transcript_find.h"
#include "agent/claude/transcript_meta.h"
#include "agent/claude/transcript_walk.h"
#include "agent/platform/fs.h"
#include "agent/platform/parallel_for.h"
#include "agent/platform/paths.h"

namespace vantle::claude {

namespace {

// kTitlesPerThread: a thread is worth starting only for this many more titles to read.
constexpr size_t kTitlesPerThread = 32;

// Checks the 8-4-4-4-12 layout with hex digits of either case; version and variant digits are not
// looked at.
bool isUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// transcriptName: the file name the CLI gives a session's transcript.
std::string transcriptName(std::string_view sessionId) {
  // Only a UUID is lowered. Another ID keeps its case, since on a case-sensitive file system the
  // changed name would be a different file.
  std::string id(sessionId);
  if (isUUID(id)) {
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return id + ".jsonl";
}

}  // namespace

ClaudeSessionFile findClaudeSessionFileIn(const std::string& root, std::string_view sessionId) {
  // The ID becomes part of a path, so one such as "../-a/" is refused before a folder is read.
  if (root.empty() || !isPlainFileName(sessionId)) return {};
  auto folders = listDir(root);
  if (!folders) return {};
  const std::string name = transcriptName(sessionId);
  ClaudeSessionFile found;
  std::optional<std::chrono::system_clock::time_point> foundTime;
  for (const std::string& folder : *folders) {
    std::string path = joinPath(joinPath(root, folder), name);
    auto modTime = fileModTime(path);
    // Tested before the contents are read, so a copy no newer than the best one is not opened. On
    // a tie the folder listed first stays.
    if (!modTime || (foundTime && *modTime <= *foundTime)) continue;
    std::string cwd = firstJSONLCwd(path);
    // foundTime is left alone here, so a newer copy without a project cannot hide an older one:
    // times 1000 with /a, 2000 with /b and 3000 with none give /b.
    if (cwd.empty()) continue;
    found = {.transcriptPath = std::move(path), .projectPath = std::move(cwd)};
    foundTime = modTime;
  }
  return found;
}

ClaudeSessionFile findClaudeSessionFile(std::string_view sessionId) {
  return findClaudeSessionFileIn(claudeProjectsRoot(), sessionId);
}

// The fallback is lossy: "-srv-my-app" decodes to /srv/my/app even if the folder was made for
// /srv/my-app. Hence recorded paths come first.
std::string projectOfFolder(const std::string& folder, const std::vector<std::string>& entries) {
  std::string cwd = readClaudeProjectCwd(folder, entries);
  return cwd.empty() ? projectPathFromDirName(baseName(folder)) : cwd;
}

std::vector<CliSessionEntry> listCLITranscriptsIn(const std::string& root, int limit) {
  TranscriptWalk walk = walkTranscripts(root);
  std::vector<TranscriptStamp>& files = walk.files;
  // Newest first; equal times in folder and name order, so the cut at `limit` is stable.
  auto newer = [](const TranscriptStamp& a, const TranscriptStamp& b) {
    if (a.modTime != b.modTime) return a.modTime > b.modTime;
    return a.folder != b.folder ? a.folder < b.folder : a.entry < b.entry;
  };
  // Capped at the file count, because partial_sort must not be given a middle beyond the end.
  const size_t keep = limit > 0 ? std::min(files.size(), static_cast<size_t>(limit)) : files.size();
  std::partial_sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(keep), files.end(), newer);

  // A folder's project is read only when one of its transcripts is kept.
  std::vector<std::optional<std::string>> projects(walk.folders.size());
  std::vector<CliSessionEntry> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const WalkedFolder& folder = walk.folders[files[i].folder];
    std::optional<std::string>& project = projects[files[i].folder];
    // The slot is shared by the folder's kept transcripts, so the project is resolved once per
    // folder; an unset optional means not resolved yet.
    if (!project) project = projectOfFolder(folder.path, folder.entries);
    const std::string& entry = folder.entries[files[i].entry];
    out.push_back({.id = std::string(transcriptID(entry)),
                   .project = *project,
                   .path = joinPath(folder.path, entry),
                   .title = {},
                   .modTime = files[i].modTime});
  }
  return out;
}

std::vector<CliSessionEntry> scanCLISessionsIn(const std::string& root, int limit) {
  std::vector<CliSessionEntry> out = listCLITranscriptsIn(root, limit);
  // Each index writes only its own title and the vector keeps its size meanwhile, so the threads
  // need no lock.
  parallelFor(out.size(), workThreads(out.size(), kTitlesPerThread, kWalkThreads),
              [&out](size_t i) { out[i].title = readSessionTitle(out[i].path); });
  return out;
}

std::vector<CliSessionEntry> scanCLISessions(int limit) {
  return scanCLISessionsIn(claudeProjectsRoot(), limit);
}

std::vector<std::string> mcpServersIn(MCPFileCache& files, const std::string& home, std::string_view projectsDir,
                                      std::string_view project, MCPRead read) {
  std::vector<std::string> names;
  // Names come from the merged result, so a server defined in both the home and the project file
  // is listed once.
  for (const auto& [name, config] : mergedMCPServers(files, home, mcpProjectFolder(projectsDir, project), read)) {
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> mcpServers(MCPFileCache& files, std::string_view project, std::string_view projectsDir,
                                    MCPRead read) {
  return mcpServersIn(files, homeDir(), projectsDir, project, read);
}

}  // namespace vantle::claude
