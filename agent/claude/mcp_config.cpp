/*
 * Collects MCP servers through the shared file cache and writes those not disabled to a temporary
 * JSON file. The folder chosen by mcpProjectFolder picks the project's file, mergedMCPServers
 * gathers all sources into one sorted map, and buildFilteredMCPConfig erases names from that copy
 * before encoding it. On success the file belongs to the caller, who has to remove it.
 */
#include "agent/claude/mcp_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/paths.h"

namespace vantle::claude {

namespace json = boost::json;

std::string mcpProjectFolder(std::string_view projectsDir, std::string_view project) {
  if (project.empty()) return {};
  // Compares whole path elements, so "a/../b" is refused while "a..b" passes. A last element
  // without a slash is checked too: in "app/.." the second round looks at bytes 4 to 6.
  for (size_t at = 0; at <= project.size();) {
    size_t slash = project.find('/', at);
    if (slash == std::string_view::npos) slash = project.size();
    if (project.substr(at, slash - at) == "..") return {};
    at = slash + 1;
  }
  if (project.starts_with('/')) return cleanPath(project);
  if (projectsDir.empty()) return {};
  return joinPath(projectsDir, project);
}

std::map<std::string, json::value> mergedMCPServers(MCPFileCache& files, const std::string& home,
                                                    const std::string& projectFolder, MCPRead read) {
  std::map<std::string, json::value> servers;
  auto add = [&](const std::string& path) {
    auto file = read == MCPRead::kCurrent ? files.current(path) : files.cached(path);
    if (!file) return;
    // A later file replaces a server of the same name entirely; the fields of the two
    // configurations are not combined.
    for (const auto& [name, config] : *file) servers[name] = config;
  };
  if (!home.empty()) {
    add(joinPath(home, ".mcp.json"));
    add(joinPath(home, ".claude.json"));
  }
  if (!projectFolder.empty()) add(joinPath(projectFolder, ".mcp.json"));
  return servers;
}

Result<std::string> buildFilteredMCPConfig(MCPFileCache& files, const std::string& home,
                                           const std::string& projectFolder,
                                           const std::vector<std::string>& disabled) {
  auto servers = mergedMCPServers(files, home, projectFolder);
  for (const std::string& name : disabled) servers.erase(name);
  json::object list;
  for (auto& [name, config] : servers) list.emplace(name, std::move(config));
  std::string text = jsonEncode(json::object{{"mcpServers", std::move(list)}});

  std::string path = joinPath(tempDir(), "vantle-mcp-XXXXXX.json");
  // The 5 is the length of ".json", the part after the X's. The call overwrites the X's in place,
  // so `path` then holds the real name.
  int fd = ::mkstemps(path.data(), 5);  // mode 0600, created exclusively
  if (fd < 0) return fail(Error::fromErrno("create MCP config", errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since closing and removing may change errno.
      int err = errno;
      ::close(fd);
      (void)removeFile(path);
      return fail(Error::fromErrno("write MCP config", err));
    }
    done += static_cast<size_t>(n);
  }
  // Closing can still report a failed write, so the file counts as complete only after this.
  if (::close(fd) != 0) {
    int err = errno;
    (void)removeFile(path);
    return fail(Error::fromErrno("close MCP config", err));
  }
  return path;
}

}  // namespace vantle::claude
