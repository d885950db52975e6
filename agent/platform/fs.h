// fs.h: files and folders.
//
// Thin wrappers over POSIX calls that return Status/Result with the failed operation named
// ("open /x/y: permission denied"); a missing file gives the code kNotFound. Paths are
// lexical strings: cleanPath, joinPath, baseName and dirName work on the text alone and never
// look at the file system.
//
//   if (auto st = writeAtomicFile(metaPath, bytes, 0644); !st) logf("save: {}", st.error().message());
//   auto text = readFile(path);
//   if (!text && text.error().is(kNotFound)) { /* first run */ }
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"

namespace vantle {

// writeAtomicFile: writes `data` to `path` so that a crash leaves either the old or the new
// content: a temporary ".vantle-write-*" file in the same folder gets mode `mode`, the data
// and an fsync, is renamed over `path`, and the folder is fsynced. The temporary file is
// removed on every failure.
Status writeAtomicFile(const std::string& path, std::string_view data, mode_t mode);

// replaceFileContent: writeAtomicFile without the folder flush, for a file whose content
// may come back as the old one after a crash (never torn, never empty): the new content is
// on disk before the rename, but the rename itself may be lost.
Status replaceFileContent(const std::string& path, std::string_view data, mode_t mode);

// writeFileInPlace: creates or truncates `path` and writes `data`; the file ends with mode
// `mode` even when it existed with other permissions.
Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode);

// writeFully: writes all of `data` to `fd`, again after a short write or EINTR; `path`
// names the file in the error.
Status writeFully(int fd, std::string_view data, const std::string& path);

// readFile: the whole content of `path`; a missing file gives an error with code kNotFound.
Result<std::string> readFile(const std::string& path);

// mkdirAll: creates `path` and any missing parents with `mode` (less the umask). An
// existing folder is success; an existing non-folder is an error.
Status mkdirAll(const std::string& path, mode_t mode);

// removeFile: unlinks `path` (a file or a symbolic link); a missing file is success.
Status removeFile(const std::string& path);

// removeAllNoFollow: deletes `path` and everything below it without ever following a
// symbolic link (a link is unlinked, never descended). A missing path is success.
Status removeAllNoFollow(const std::string& path);

// renameFile: rename(2) with the operation named in the error.
Status renameFile(const std::string& from, const std::string& to);

// cleanPath: the shortest path naming the same place by its text alone: repeated "/"
// collapse, "." elements go, "dir/.." pairs go, a rooted "/.." becomes "/" while a leading
// ".." of a relative path stays, a trailing "/" goes (but "/" stays); "" becomes ".".
std::string cleanPath(std::string_view path);

// joinPath: `a` and `b` joined with "/" and cleaned; an empty part is skipped ("" + "" is "").
std::string joinPath(std::string_view a, std::string_view b);

// isPlainFileName: non-empty, not "." or "..", and free of "/", "\\" and NUL.
bool isPlainFileName(std::string_view name);

// removeFilesNamed: removes every entry directly in `dir` that is not a folder and whose
// name begins with `prefix` (a link itself, never what it points to); the number removed.
size_t removeFilesNamed(const std::string& dir, std::string_view prefix);

// isDir, isRegularFile, pathExists: stat(2) checks (symbolic links are followed).
bool isDir(const std::string& path);
bool isRegularFile(const std::string& path);
bool pathExists(const std::string& path);

// listDir: the entry names of folder `path` (without "." and ".."), sorted byte-wise.
Result<std::vector<std::string>> listDir(const std::string& path);

// listDirAt: the same for the folder open as `dirfd`, which stays open; `path` names it in
// errors.
Result<std::vector<std::string>> listDirAt(int dirfd, const std::string& path);

// baseName: the last element of `path` after trailing slashes are removed ("a/b/" gives "b",
// "" gives ".", "/" gives "/").
std::string baseName(std::string_view path);

// dirName: everything before the last "/", cleaned ("a/b" gives "a", "/a" gives "/", "a"
// gives ".").
std::string dirName(std::string_view path);

}  // namespace vantle
