// mcp_config.h: the MCP server configuration of a turn that leaves some servers out.
//
// The CLI reads MCP servers from ~/.mcp.json, ~/.claude.json (top-level mcpServers) and the
// project's .mcp.json. When a session disables some of them, the turn runs with
// --mcp-config <file> --strict-mcp-config, the file holding every other server.
//
//   auto path = buildFilteredMCPConfig(mcpFiles, homeDir(), mcpProjectFolder(projectsDir, project),
//                                      session.disabledMCPs);
//   if (path) { args += {"--mcp-config", *path, "--strict-mcp-config"}; /* remove later */ }
#pragma once

#include <boost/json/object.hpp>

#include <map>
#include <string_view>
#include <string>
#include <vector>

#include "agent/claude/mcp_files.h"
#include "agent/platform/error.h"

namespace vantle::claude {

// mcpProjectFolder: the folder whose .mcp.json a project adds: "" for an empty project or
// one with a ".." element (it could name a file outside the projects folder); an absolute
// project as it stands, since the CLI runs there; else `projectsDir` joined with it.
std::string mcpProjectFolder(std::string_view projectsDir, std::string_view project);

// MCPRead: how mergedMCPServers reads the files through their cache (mcp_files.h): kCurrent as they stand (a
// stat of each, a reading of a changed one); kLastRead as last read, never touching the
// disk, for callers that must not wait (the session list on the event loop).
enum class MCPRead { kCurrent, kLastRead };

// mergedMCPServers: the three files merged in order: <home>/.mcp.json and
// <home>/.claude.json (when `home` is not empty), then <projectFolder>/.mcp.json (when
// `projectFolder` is not empty). A missing or undecodable file adds nothing.
std::map<std::string, boost::json::value> mergedMCPServers(MCPFileCache& files, const std::string& home,
                                                           const std::string& projectFolder,
                                                           MCPRead read = MCPRead::kCurrent);

// buildFilteredMCPConfig: writes {"mcpServers": {...}} without the disabled names, server
// names sorted, to a new 0600 file "vantle-mcp-*.json" in the temporary folder, and gives
// its path. No file is left behind on failure.
Result<std::string> buildFilteredMCPConfig(MCPFileCache& files, const std::string& home,
                                           const std::string& projectFolder,
                                           const std::vector<std::string>& disabled);

}  // namespace vantle::claude
