/*
 * Turns a project path into its transcript folder and makes one row for each session file there,
 * from its stat, the agent's session IDs and the first lines of the transcript. The rows are then
 * sorted by time and cut to the limit. The heads of all matching files are read before that cut,
 * so the work grows with the folder, and nothing is kept between calls.
 */
#include "agent/claude/project_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <boost/json/object.hpp>

#include "agent/claude/transcript_find.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/time_util.h"

namespace vantle::claude {

namespace json = boost::json;

namespace {

constexpr size_t kMinIdLength = 32;
constexpr size_t kMaxRows = 50;
constexpr int kHeadLines = 50;
constexpr size_t kMaxHeadLine = 256 * 1024;
constexpr size_t kFirstMsgBytes = 120;
constexpr size_t kMaxFolderName = 200;

// projectFolder: the project's folder under the Claude projects root; "" when none.
std::string projectFolder(const std::string& root, const std::string& projectPath) {
  const std::string name = claudeProjectFolderName(projectPath);
  const std::string exact = joinPath(root, name);
  // A short name is returned without checking that the folder exists; the caller's listing then
  // fails and gives no rows. A longer one is tried in full before the search by prefix.
  if (name.size() <= kMaxFolderName || isDir(exact)) return exact;
  // The CLI cuts a long name and adds a hash of its own: take the folder with that cut.
  auto entries = listDir(root);
  if (!entries) return {};
  const std::string head = name.substr(0, kMaxFolderName);
  for (const std::string& e : *entries) {
    if (e.starts_with(head) && isDir(joinPath(root, e))) return joinPath(root, e);
  }
  return {};
}

// readHead: firstMsg and model from the transcript's first lines.
void readHead(const std::string& path, claudeSession& row) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  for (int n = 0; n < kHeadLines && std::getline(in, line); ++n) {
    // The added 1 counts the line feed: a line of 262143 bytes is still parsed, one of 262144 ends
    // the reading. What was found before it stays in the row.
    if (line.size() + 1 > kMaxHeadLine) return;
    auto v = jsonParse(line);
    // A line that does not parse is skipped but still counts towards the 50.
    if (!v || !v->is_object()) continue;
    const json::object& o = v->as_object();
    const std::string type = jsonString(o, "type");
    const json::object* message = jsonObject(o, "message");
    if (!message) continue;
    if (type == "user" && row.firstMsg.empty()) {
      const json::value* content = jsonField(*message, "content");
      // Only plain string content is taken. A user line whose content is an array or empty leaves
      // firstMsg open for a later one.
      if (content && content->is_string() && !content->as_string().empty()) {
        row.firstMsg = std::string(content->as_string()).substr(0, kFirstMsgBytes);
      }
    } else if (type == "assistant" && row.model.empty()) {
      row.model = jsonString(*message, "model");
    }
    // Both found, so the rest of the head need not be read.
    if (!row.firstMsg.empty() && !row.model.empty()) return;
  }
}

}  // namespace

// For example "/home/u/my_app" gives "-home-u-my-app". The mapping cannot be reversed, as "my_app"
// and "my-app" give the same name.
std::string claudeProjectFolderName(std::string_view projectPath) {
  std::string out(projectPath);
  for (char& c : out) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '-';
  }
  return out;
}

json::array toJSON(const std::vector<claudeSession>& rows) {
  json::array a;
  for (const claudeSession& r : rows) {
    a.push_back(json::object{{"id", r.id},           {"project", r.project},
                             {"firstMsg", r.firstMsg}, {"model", r.model},
                             {"modTime", r.modTime},   {"exists", r.exists}});
  }
  return a;
}

std::vector<claudeSession> claudeProjectSessions(const std::string& projectPath,
                                                 std::string_view project,
                                                 const std::set<std::string, std::less<>>& agentSessionIds) {
  std::vector<claudeSession> rows;
  const std::string folder = projectFolder(claudeProjectsRoot(), projectPath);
  if (folder.empty()) return rows;
  auto entries = listDir(folder);
  if (!entries) return rows;
  for (const std::string& name : *entries) {
    // The 6 is the length of ".jsonl". The suffix test has to come first, or the unsigned
    // subtraction would wrap for a shorter name. A 36-character ID makes a name of 42 and passes.
    if (!name.ends_with(".jsonl") || name.size() - 6 < kMinIdLength) continue;
    const std::string path = joinPath(folder, name);
    struct stat st {};
    // A file that vanished since the listing is left out.
    if (::stat(path.c_str(), &st) != 0) continue;
    claudeSession row{.id = name.substr(0, name.size() - 6), .project = std::string(project)};
    row.modTime = rfc3339(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
    row.exists = agentSessionIds.contains(row.id);
    readHead(path, row);
    rows.push_back(std::move(row));
  }
  // The times are UTC text of one fixed layout, so comparing strings orders them by time. Files of
  // the same second keep their order from the listing.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const claudeSession& a, const claudeSession& b) { return a.modTime > b.modTime; });
  // Cut only after sorting, so the oldest rows are the ones dropped.
  if (rows.size() > kMaxRows) rows.resize(kMaxRows);
  return rows;
}

}  // namespace vantle::claude
