// project_files.h: browsing a project's files from the phone: folder listings and file
// content, both confined by resolveProjectPath (project_paths.h).
//
//   ProjectRoots roots{.projectsDir = config.projectsDir, .manager = &manager};
//   router.handle("/v2/files", [roots](Request& r, ResponseWriter& w) { handleFiles(roots, r, w); });
#pragma once

#include <string_view>

#include "agent/platform/net/http_types.h"
#include "agent/server/project_paths.h"

namespace vantle::server {

// kMaxFileContent: the largest text file the content endpoint returns as JSON (512 KiB).
inline constexpr uint64_t kMaxFileContent = 512 * 1024;

// isHiddenDirName: folders a listing never shows (.git, node_modules, __pycache__, .venv,
// venv, .next, .nuxt).
bool isHiddenDirName(std::string_view name);

// isRawFileExt: extensions (lower case, no dot) served as they are by the content
// endpoint: the inline images and svg.
bool isRawFileExt(std::string_view ext);

// handleFiles: GET ?project=P&path=R: the folder's entries as [{"name", "type", "size",
// "ext"}], folders first, each group in name order; folders beginning with "." and the
// hidden names are left out, files beginning with "." are listed. 400 "invalid path" when
// refused, 400 "cannot read directory" for a file or an unreadable folder; 405 plain text
// for another method.
void handleFiles(const ProjectRoots& roots, Request& r, ResponseWriter& w);

// handleFileContent: GET ?project=P&path=R: a raw file (isRawFileExt) served with
// "nosniff", as a download unless it is an inline image; a text file of at most
// kMaxFileContent bytes as {"content", "ext", "size"}; a larger one as {"error":
// "too_large", "size"} with status 200. 400 "invalid path", 400 "not a file", 500 "cannot
// read file"; 405 plain text for another method.
void handleFileContent(const ProjectRoots& roots, Request& r, ResponseWriter& w);

}  // namespace vantle::server
