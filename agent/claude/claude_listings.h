// claude_listings.h: the bodies of the project and Claude conversation listings the phone
// reads to start or resume a session. Each gives a JSON list, [] when folders or files are
// missing; nothing is cached.
//
//   ListingPlaces at{.root = claudeProjectsRoot(), .home = homeDir(),
//                    .projectsDir = config.projectsDir};
//   writeJSON(w, claudeSessionsListing(at, project, knownIds));
#pragma once

#include <boost/json/array.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "agent/claude/mcp_files.h"

namespace vantle::claude {

// ListingPlaces: the Claude projects root, the home folder of the MCP files and the
// agent's projects folder.
struct ListingPlaces {
  std::string root;
  std::string home;
  std::string projectsDir;
};

// KnownSession: whether the agent has a session with this ID.
using KnownSession = std::function<bool(std::string_view id)>;

// projectsListing: [{"mcpServers": [names], "name": folder}] for every folder of the
// projects folder whose name does not begin with ".", in name order, the MCP files read
// through `files`.
boost::json::array projectsListing(MCPFileCache& files, const ListingPlaces& at);

// claudeSessionsListing: the 50 newest conversations of one project of the projects
// folder, as rows {"id", "project" (as asked), "firstMsg", "model", "modTime", "exists"}.
// A project that is empty or leaves the projects folder gives [].
boost::json::array claudeSessionsListing(const ListingPlaces& at, std::string_view project,
                                         const KnownSession& known);

// allClaudeSessionsListing: the 200 newest conversations of every project, as rows {"id",
// "project" (its path), "lastMsg", "modTime", "exists"}.
boost::json::array allClaudeSessionsListing(const ListingPlaces& at, const KnownSession& known);

// claudeProjectFolder: the folder of `root` holding the transcripts of the project at
// absolute `path`: its encoded name, or, for a name the CLI cut and hashed, the folder with
// that prefix whose transcripts record `path`. "" when there is none.
std::string claudeProjectFolder(const std::string& root, const std::string& path);

}  // namespace vantle::claude
