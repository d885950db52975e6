/*
 * Works out which folder a session works in and which services it uses. A work tree whose folder
 * exists wins, then the temporary folder, then the project path.
 */
#include "agent/core/session/session.h"

#include "agent/core/services.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/fs.h"

namespace vantle::core {

std::string projectPathFor(std::string_view tempDir, std::string_view project,
                           std::string_view projectsDir) {
  if (!tempDir.empty()) return std::string(tempDir);
  if (project.starts_with('/')) return std::string(project);
  return joinPath(projectsDir, project);
}

std::string Session::ProjectPath() const {
  return projectPathFor(tempDir, project, manager ? manager->ProjectsDir() : std::string());
}

const Services& Session::services() const {
  return manager ? manager->services() : noServices();
}

std::shared_ptr<const WorktreeInfo> Session::liveWorktree() const {
  // A single load keeps the path tested and the path returned from the same work tree, even if
  // another thread replaces the pointer meanwhile.
  auto wt = worktree.load();
  if (!wt || wt->path.empty() || !isDir(wt->path)) return nullptr;
  return wt;
}

std::string Session::WorkPath() const {
  if (auto wt = liveWorktree()) return wt->path;
  return ProjectPath();
}

}  // namespace vantle::core
