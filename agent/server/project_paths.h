// project_paths.h: confining request paths to a project folder.
//
// Every path that comes from a request is checked here before any file is touched:
// project names by isValidProject, paths inside a project (or inside a live session's
// own folder) by resolveProjectPath and resolveWithin. resolveWithin does not only check
// the path, it opens it, beneath the resolved base, with links that would leave the base
// refused by the kernel (openat2 RESOLVE_BENEATH), so a link swapped in between the check
// and the open cannot reach outside the project. Callers read through the open file.
//
//   ProjectRoots roots{.projectsDir = config.projectsDir, .manager = &manager};
//   auto target = resolveProjectPath(roots, r.query("project"), r.query("path"));
//   if (!target) return writeJSONError(w, "invalid path", 400);
//   auto entries = target->file->readDir();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/platform/net/file_server.h"

namespace vantle::core {
class SessionManager;
}

namespace vantle::server {

// absolutePath: `path` cleaned, taken against the working folder when relative.
std::string absolutePath(std::string_view path);

// isValidProject: whether `name` names the projects folder or a folder below it: not
// empty, and once cleaned neither absolute nor beginning with ".." (so "..old" is refused);
// "." is the projects folder itself. Lexical only; nothing is opened.
bool isValidProject(std::string_view projectsDir, std::string_view name);

// ConfinedFile: a path accepted by resolveWithin, opened.
struct ConfinedFile {
  std::string path;  // the absolute path, links not resolved
  std::unique_ptr<File> file;
  FileInfo info;  // what the open file is
};

// resolveWithin: `rel` inside `base`, opened. The base is made absolute and its links are
// resolved; `rel` is cleaned as if rooted, so ".." never climbs above the base; the target's
// links are resolved and the target must be the base or below it. The target is then
// opened beneath the resolved base, where a link that leaves it is refused. Nullopt when
// the base or the target does not exist, the target lies outside, `rel` holds a NUL byte,
// or the open fails. `beforeOpen`, for tests, runs between the check and the open.
std::optional<ConfinedFile> resolveWithin(const std::string& base, std::string_view rel,
                                          const std::function<void()>& beforeOpen = {});

// ProjectRoots: where project names are resolved, and who knows the sessions' own folders.
struct ProjectRoots {
  std::string projectsDir;
  const core::SessionManager* manager = nullptr;
};

// isConfinedProject: whether a session may run in `project`: "" (the projects folder), a
// name isValidProject accepts, the projects folder or a folder below it named absolutely
// (against its path as configured or with its links resolved; cleaned, so ".." cannot
// climb out), or, byte for byte, some session's temporary folder or live work tree.
// Lexical but for that last check; nothing is opened.
bool isConfinedProject(const ProjectRoots& roots, std::string_view project);

// resolveProjectPath: resolveWithin of `rel` in the project's folder. A relative project
// must pass isValidProject and is taken below the projects folder; an absolute one must be,
// byte for byte, some session's temporary folder or live work tree. Nullopt when refused.
std::optional<ConfinedFile> resolveProjectPath(const ProjectRoots& roots,
                                               std::string_view project, std::string_view rel);

}  // namespace vantle::server
