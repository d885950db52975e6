/*
 * Decides whether a path from a request stays inside an allowed folder, and opens it when it does.
 * The work has two levels: text checks on cleaned absolute paths, which within decides, and a
 * check on disk in resolveWithin, where links are resolved first. resolveProjectPath picks the
 * base folder by the text rules and then hands over to resolveWithin. isConfinedProject only
 * answers yes or no.
 */
#include "agent/server/project_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "agent/core/session/session_manager.h"
#include "agent/platform/fs.h"

namespace vantle::server {

namespace {

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool within(std::string_view target, std::string_view root) {
  if (target == root) return true;
  if (root == "/") return target.starts_with('/');
  // The character after the root must be a slash: under "/srv/app", "/srv/app/x" passes, while
  // "/srv/apple" has 'l' there and is refused.
  return target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/';
}

}  // namespace

std::string absolutePath(std::string_view path) {
  if (path.starts_with('/')) return cleanPath(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return cleanPath(path);
  return joinPath(cwd, path);
}

bool isValidProject(std::string_view projectsDir, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  std::string clean = cleanPath(name);
  if (clean.starts_with("..") || clean.starts_with('/')) return false;
  std::string root = absolutePath(projectsDir);
  // Both sides go through absolutePath, because within compares text and needs them in the same
  // form.
  return within(absolutePath(joinPath(root, clean)), root);
}

std::optional<ConfinedFile> resolveWithin(const std::string& base, std::string_view rel,
                                          const std::function<void()>& beforeOpen) {
  if (rel.find('\0') != std::string_view::npos || base.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string absBase = absolutePath(base);
  auto realBase = realPath(absBase);
  if (!realBase) return std::nullopt;
  // Rooted first, so that ".." elements stop at the base.
  std::string rooted(1, '/');
  rooted.append(rel);
  // For example "../src" becomes "/../src", is cleaned to "/src" and ends as "src"; an empty rel
  // ends empty and names the base itself.
  std::string inside = cleanPath(rooted).substr(1);
  auto target = realPath(joinPath(*realBase, inside));
  if (!target || !within(*target, *realBase)) return std::nullopt;

  if (beforeOpen) beforeOpen();
  // The checked target, relative to the resolved base, opened beneath it: a component
  // swapped for a link since the check may not lead out of the base.
  std::string relTarget =
      *target == *realBase ? "." : target->substr(*realBase == "/" ? 1 : realBase->size() + 1);
  // Opened on the resolved base, since relTarget was cut from it: base "/srv/p" and target
  // "/srv/p/src/a" leave "src/a".
  auto root = DirFileSystem::open(*realBase);
  if (!root) return std::nullopt;
  auto file = (*root)->open(std::string_view(relTarget));
  if (!file) return std::nullopt;
  auto info = (*file)->stat();
  if (!info) return std::nullopt;
  return ConfinedFile{joinPath(absBase, inside), std::move(*file), *info};
}

bool isConfinedProject(const ProjectRoots& roots, std::string_view project) {
  if (project.empty()) return true;
  if (project.find('\0') != std::string_view::npos) return false;
  if (!project.starts_with('/')) return isValidProject(roots.projectsDir, project);
  if (roots.manager && roots.manager->IsKnownSessionDir(project)) return true;
  std::string clean = cleanPath(project);
  std::string root = absolutePath(roots.projectsDir);
  if (within(clean, root)) return true;
  // Tried last because it reads the disk. A projects folder that cannot be resolved accepts
  // nothing more here.
  auto realRoot = realPath(root);
  return realRoot && within(clean, *realRoot);
}

std::optional<ConfinedFile> resolveProjectPath(const ProjectRoots& roots,
                                               std::string_view project, std::string_view rel) {
  std::string base;
  if (project.starts_with('/')) {
    // Stricter than isConfinedProject: an absolute path below the projects folder is refused here
    // unless the session manager knows it.
    if (!roots.manager || !roots.manager->IsKnownSessionDir(project)) return std::nullopt;
    base = project;
  } else {
    if (!isValidProject(roots.projectsDir, project)) return std::nullopt;
    base = joinPath(roots.projectsDir, project);
  }
  return resolveWithin(base, rel);
}

}  // namespace vantle::server
