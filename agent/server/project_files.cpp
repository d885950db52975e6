/*
 * Answers GET requests for a folder listing or one file's content within a project. Each handler
 * checks the method, has resolveProjectPath turn the project and path queries into a target, then
 * reads through target->file instead of opening the path again. A refusal writes its reply and
 * returns at once, so a request gets one answer.
 */
#include "agent/server/project_files.h"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/server/http_helpers.h"
#include "agent/server/uploads.h"

namespace vantle::server {

namespace {

constexpr std::array<std::string_view, 7> kHiddenDirNames = {
    ".git", "node_modules", "__pycache__", ".venv", "venv", ".next", ".nuxt"};

// On false the 405 is already written, so the caller must return without writing more.
bool methodIsGet(Request& r, ResponseWriter& w) {
  if (r.method() == "GET") return true;
  writePlainError(w, 405, "Method not allowed");
  return false;
}

// entryExt: the text after the last "." of a file name, in its own letter case.
std::string entryExt(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

}  // namespace

bool isHiddenDirName(std::string_view name) {
  return std::find(kHiddenDirNames.begin(), kHiddenDirNames.end(), name) != kHiddenDirNames.end();
}

bool isRawFileExt(std::string_view ext) { return ext == "svg" || isInlineImageExt(ext); }

void handleFiles(const ProjectRoots& roots, Request& r, ResponseWriter& w) {
  if (!methodIsGet(r, w)) return;
  auto target = resolveProjectPath(roots, r.query("project"), r.query("path"));
  if (!target) return writeJSONError(w, "invalid path", 400);
  auto entries = target->info.isDir ? target->file->readDir()
                                    : Result<std::vector<FileInfo>>(fail("not a directory"));
  if (!entries) return writeJSONError(w, "cannot read directory", 400);
  // Names compare byte by byte, so capitals come before small letters: .env, Main.CPP, README,
  // leak.txt.
  std::sort(entries->begin(), entries->end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });

  boost::json::array dirs, files;
  for (const FileInfo& e : *entries) {
    if (e.isDir && (e.name.starts_with('.') || isHiddenDirName(e.name))) continue;
    // Folders of this name were skipped above; this drops a plain file called .git, as linked
    // worktrees and submodules have.
    if (e.name == ".git") continue;
    boost::json::object row{{"name", e.name},
                            {"type", e.isDir ? "dir" : "file"},
                            {"size", e.size}};
    if (!e.isDir) {
      // A name with no dot, or ending in one, gets no "ext" key; ".env" gives "env".
      if (std::string ext = entryExt(e.name); !ext.empty()) row["ext"] = ext;
    }
    (e.isDir ? dirs : files).push_back(std::move(row));
  }
  for (auto& f : files) dirs.push_back(std::move(f));
  writeJSON(w, dirs);
}

void handleFileContent(const ProjectRoots& roots, Request& r, ResponseWriter& w) {
  if (!methodIsGet(r, w)) return;
  auto target = resolveProjectPath(roots, r.query("project"), r.query("path"));
  if (!target) return writeJSONError(w, "invalid path", 400);
  if (!target->info.isRegular) return writeJSONError(w, "not a file", 400);
  const std::string ext = uploadExt(target->path);
  const uint64_t size = target->info.size;

  // Tested before the size limit, so an image larger than kMaxFileContent is still served.
  if (isRawFileExt(ext)) {
    w.Header().set("X-Content-Type-Options", "nosniff");
    // An SVG can carry script, which a browser could run if it showed the file as a page of this
    // server.
    if (!isInlineImageExt(ext)) w.Header().set("Content-Disposition", "attachment");
    return serveContent(r, w, target->info.name, target->info.modTime, size, *target->file);
  }
  if (size > kMaxFileContent) {
    return writeJSON(w, boost::json::object{{"error", "too_large"}, {"size", size}});
  }
  // Read through the open file, one byte past the limit: a file that grew since the
  // stat still never fills the reply beyond it.
  auto text = readAll(*target->file, kMaxFileContent);
  if (!text) return writeJSONError(w, "cannot read file", 500);
  // The size reported is that of the bytes read, which can differ from the earlier stat.
  writeJSON(w, boost::json::object{{"content", *text}, {"ext", ext}, {"size", text->size()}});
}

}  // namespace vantle::server
