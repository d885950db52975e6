#include "agent/claude/discovery.h"

#include <algorithm>
#include <cctype>

#include "agent/claude/mcp_config.h"
#include "agent/claude/project_dirs.h"
#include "agent/claude/transcript_find.h"
#include "agent/claude/transcript_meta.h"
#include "agent/platform/fs.h"
#include "agent/platform/paths.h"

namespace vantle::claude {

namespace {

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
  std::string id(sessionId);
  if (isUUID(id)) {
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return id + ".jsonl";
}

}  // namespace

ClaudeSessionFile findClaudeSessionFileIn(const std::string& root, std::string_view sessionId) {
  if (root.empty() || !isPlainFileName(sessionId)) return {};
  auto folders = listDir(root);
  if (!folders) return {};
  const std::string name = transcriptName(sessionId);
  ClaudeSessionFile found;
  std::optional<std::chrono::system_clock::time_point> foundTime;
  for (const std::string& folder : *folders) {
    std::string path = joinPath(joinPath(root, folder), name);
    auto modTime = fileModTime(path);
    if (!modTime || (foundTime && *modTime <= *foundTime)) continue;
    std::string cwd = firstJSONLCwd(path);
    if (cwd.empty()) continue;
    found = {.transcriptPath = std::move(path), .projectPath = std::move(cwd)};
    foundTime = modTime;
  }
  return found;
}

ClaudeSessionFile findClaudeSessionFile(std::string_view sessionId) {
  return findClaudeSessionFileIn(claudeProjectsRoot(), sessionId);
}

std::string projectOfFolder(const std::string& folder, const std::vector<std::string>& entries) {
  std::string cwd = readClaudeProjectCwd(folder, entries);
  return cwd.empty() ? projectPathFromDirName(baseName(folder)) : cwd;
}

std::vector<CliSessionEntry> listCLITranscriptsIn(const std::string& root) {
  std::vector<CliSessionEntry> out;
  if (root.empty()) return out;
  auto folders = listDir(root);
  if (!folders) return out;
  for (const std::string& name : *folders) {
    const std::string folder = joinPath(root, name);
    auto entries = listDir(folder);
    if (!entries) continue;  // not a folder, or unreadable
    const std::string project = projectOfFolder(folder, *entries);
    for (const std::string& entry : *entries) {
      if (!isSessionTranscriptName(entry)) continue;
      std::string path = joinPath(folder, entry);
      auto modTime = fileModTime(path);
      if (!modTime) continue;
      out.push_back({.id = std::string(transcriptID(entry)),
                     .project = project,
                     .path = std::move(path),
                     .title = {},
                     .modTime = *modTime});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const CliSessionEntry& a, const CliSessionEntry& b) { return a.modTime > b.modTime; });
  return out;
}

std::vector<CliSessionEntry> scanCLISessionsIn(const std::string& root, int limit) {
  std::vector<CliSessionEntry> out = listCLITranscriptsIn(root);
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  for (CliSessionEntry& e : out) e.title = readSessionTitle(e.path);
  return out;
}

std::vector<CliSessionEntry> scanCLISessions(int limit) {
  return scanCLISessionsIn(claudeProjectsRoot(), limit);
}

std::vector<std::string> mcpServersIn(const std::string& home, std::string_view projectsDir,
                                      std::string_view project) {
  std::vector<std::string> names;
  for (const auto& [name, config] : mergedMCPServers(home, mcpProjectFolder(projectsDir, project))) {
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> mcpServers(std::string_view project, std::string_view projectsDir) {
  return mcpServersIn(homeDir(), projectsDir, project);
}

}  // namespace vantle::claude
