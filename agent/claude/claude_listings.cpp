/*
 * Builds the listing rows from the folders and transcripts on disk at each call. The project
 * listing walks the projects folder and takes server names from the MCP file cache. The listing of
 * one project turns the requested name into a checked absolute path, maps that path to a
 * transcript folder, scans the head of each transcript, and sorts the rows before cutting them.
 * The listing across projects leaves the search and the row limit to listCLITranscriptsIn and adds
 * the last user message to each entry.
 */
#include "agent/claude/claude_listings.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <chrono>
#include <climits>
#include <vector>

#include "agent/claude/discovery.h"
#include "agent/claude/jsonl_head.h"
#include "agent/claude/project_dirs.h"
#include "agent/claude/transcript_meta.h"
#include "agent/platform/fs.h"
#include "agent/platform/time_util.h"

namespace vantle::claude {

namespace json = boost::json;

namespace {

constexpr size_t kProjectRows = 50;
constexpr size_t kProjectLines = 50;
// 256 << 10 is 262144 bytes; times 50 lines, the scan of one transcript is capped at 13107200
// bytes.
constexpr size_t kProjectLineBytes = 256u << 10;
constexpr size_t kFirstMsgBytes = 120;
constexpr size_t kAllRows = 200;
constexpr int kLastMsgChars = 200;

// Gives "" when the working directory cannot be read, which projectWithin takes as a refusal.
std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return cleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
  return joinPath(cwd, path);
}

// projectWithin: the absolute folder of project `name` inside `projectsDir`, or "" when the
// name is empty or absolute or leaves the folder, or holds a NUL (which would end the path
// early for the system and name another folder than the one checked).
std::string projectWithin(const std::string& projectsDir, std::string_view name) {
  if (name.empty() || projectsDir.empty() || name.find('\0') != std::string_view::npos) return {};
  std::string cleaned = cleanPath(name);
  // Tested on the cleaned name, so that steps hidden inside it count too: "a/../../b" cleans to
  // "../b" and is refused.
  if (cleaned.starts_with("..") || cleaned.starts_with('/')) return {};
  std::string base = absolutePath(projectsDir);
  if (base.empty()) return {};
  std::string joined = joinPath(base, cleaned);
  // The added slash keeps siblings out: with base "/srv/app", "/srv/app2/x" shares the leading
  // text but does not begin with "/srv/app/". A base of "/" is used as it is, because "//" would
  // match no joined path.
  if (joined != base && !joined.starts_with(base == "/" ? base : base + "/")) return {};
  return joined;
}

}  // namespace

json::array projectsListing(MCPFileCache& files, const ListingPlaces& at) {
  json::array out;
  auto entries = listDir(at.projectsDir);
  if (!entries) return out;
  for (const std::string& name : *entries) {
    if (name.starts_with('.') || !isDir(joinPath(at.projectsDir, name))) continue;
    json::array servers;
    for (std::string& s : mcpServersIn(files, at.home, at.projectsDir, name)) servers.emplace_back(s);
    out.push_back(json::object{{"mcpServers", std::move(servers)}, {"name", name}});
  }
  return out;
}

std::string claudeProjectFolder(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return {};
  const std::string name = claudeProjectDirName(path);
  // A name within the limit is used whole, so one folder check settles it.
  if (name.size() <= kMaxProjectDirName) {
    std::string folder = joinPath(root, name);
    return isDir(folder) ? folder : std::string();
  }
  // A longer name keeps its first kMaxProjectDirName characters, then "-" and an ending that is
  // not computed here, so the folder has to be searched for.
  const std::string prefix = name.substr(0, kMaxProjectDirName) + "-";
  auto folders = listDir(root);
  if (!folders) return {};
  for (const std::string& candidate : *folders) {
    if (!candidate.starts_with(prefix)) continue;
    std::string folder = joinPath(root, candidate);
    auto entries = listDir(folder);
    // Different long paths can share the prefix, so the path recorded in the transcripts has to
    // match; the first folder that matches wins.
    if (entries && readClaudeProjectCwd(folder, *entries) == path) return folder;
  }
  return {};
}

json::array claudeSessionsListing(const ListingPlaces& at, std::string_view project,
                                  const KnownSession& known) {
  json::array out;
  const std::string path = projectWithin(at.projectsDir, project);
  if (path.empty()) return out;
  // The CLI names the folder after the path it runs in, with links resolved.
  std::string folder = claudeProjectFolder(at.root, path);
  // The order of the tests matters: realpath runs when the first lookup found nothing, and `real`
  // is read only after realpath has filled it. A path that does not resolve skips the second
  // lookup.
  if (char real[PATH_MAX]; folder.empty() && ::realpath(path.c_str(), real) && path != real) {
    folder = claudeProjectFolder(at.root, real);
  }
  if (folder.empty()) return out;
  auto entries = listDir(folder);
  if (!entries) return out;

  std::vector<json::object> rows;
  for (const std::string& entry : *entries) {
    if (!isSessionTranscriptName(entry)) continue;
    const std::string file = joinPath(folder, entry);
    auto modTime = fileModTime(file);
    // A transcript whose time cannot be read, such as one removed since the folder was listed,
    // gets no row.
    if (!modTime) continue;
    const std::string id(transcriptID(entry));
    std::string firstMsg, model;
    scanTranscriptHead(file, {.maxLines = kProjectLines,
                              .maxLineBytes = kProjectLineBytes,
                              .initialBuffer = kProjectLineBytes,
                              .maxBytes = kProjectLines * kProjectLineBytes},
                       [&](const TranscriptLine& l) {
                         // A user line with empty text leaves firstMsg empty, so a later user line
                         // can still fill it; the model works the same way.
                         if (l.type == "user" && firstMsg.empty() && l.contentIsText) {
                           firstMsg = l.contentText.substr(0, kFirstMsgBytes);
                         } else if (l.type == "assistant" && model.empty()) {
                           model = l.model;
                         }
                         // The scan goes on while either value is missing, so a text prompt
                         // followed by a reply that names its model ends it at the second line.
                         return firstMsg.empty() || model.empty();
                       });
    json::object row;
    row["id"] = id;
    row["project"] = project;
    row["firstMsg"] = firstMsg;
    row["model"] = model;
    row["modTime"] = rfc3339(*modTime);
    // An empty std::function throws when called, so it is tested first and the row then says
    // false.
    row["exists"] = known && known(id);
    rows.push_back(std::move(row));
  }
  // Newest first, comparing the formatted times as text; rows with equal text keep their folder
  // order.
  std::stable_sort(rows.begin(), rows.end(), [](const json::object& a, const json::object& b) {
    return a.at("modTime").as_string() > b.at("modTime").as_string();
  });
  // The cut has to follow the sort: with 80 transcripts all 80 heads are scanned, and the first 50
  // sorted rows go out.
  for (size_t i = 0; i < rows.size() && i < kProjectRows; ++i) out.push_back(std::move(rows[i]));
  return out;
}

json::array allClaudeSessionsListing(const ListingPlaces& at, const KnownSession& known) {
  json::array out;
  std::vector<CliSessionEntry> files = listCLITranscriptsIn(at.root, static_cast<int>(kAllRows));
  for (const CliSessionEntry& f : files) {
    json::object row;
    row["id"] = f.id;
    row["project"] = f.project;
    // Reads each listed transcript again, so the limit of 200 entries also bounds these reads.
    row["lastMsg"] = readLastUserMessage(f.path, kLastMsgChars);
    row["modTime"] = rfc3339(f.modTime);
    row["exists"] = known && known(f.id);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vantle::claude
