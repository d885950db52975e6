// file_server.h: static file serving over a file system: a folder confined to its root,
// or an in-memory tree (the embedded web app).
//
// serveContent answers one file: content type by extension, else by sniffing; Last-Modified;
// conditional requests (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since,
// If-Range); single and multiple byte ranges; HEAD without a body. serveFileSystem answers a
// URL path over a FileSystem: index.html for folders, folder listings, a redirect of a
// folder path without its slash (and of ".../index.html" to ".../"), 404 "404 page not
// found" for missing files.
//
//   auto root = DirFileSystem::open(workDir);      // fails when the folder is missing
//   if (!root) return writePlainError(w, 404, "404 page not found");
//   serveFileSystem(r, w, **root, r.pathValue("path"));
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"
#include "agent/platform/net/http_types.h"

namespace vantle {

// FileInfo: what a FileSystem tells about one entry.
struct FileInfo {
  std::string name;  // the last path element
  bool isDir = false;
  bool isRegular = false;
  uint64_t size = 0;
  std::chrono::system_clock::time_point modTime{};
};

// File: an open file or folder of a FileSystem.
class File : public BodyReader {
 public:
  // stat: what the file is.
  virtual Result<FileInfo> stat() = 0;
  // seek: moves the read position to `offset` from the start.
  virtual Status seek(uint64_t offset) = 0;
  // readDir: a folder's entries (any order); fails for a file.
  virtual Result<std::vector<FileInfo>> readDir() = 0;
  // lasting: the whole file's bytes when they stay valid as long as the server runs (a file
  // of a MemoryFileSystem), so they can go out without a copy; else nullopt.
  virtual std::optional<std::string_view> lasting() const { return std::nullopt; }
};

// FileSystem: files addressed by slash-separated paths relative to its root ("." is the
// root; "a/b.txt"). Paths are cleaned by the caller and never hold "..".
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // open: the file at `path`; a missing file fails with kNotFound.
  virtual Result<std::unique_ptr<File>> open(std::string_view path) const = 0;
};

// DirFileSystem: a folder on disk as a confined root: every open is resolved inside it,
// and a path that would leave it (through "..", an absolute path or a symbolic link pointing
// outside) fails with kNotFound.
//
// DirResolve says how: kBeneath resolves with openat2(RESOLVE_BENEATH), which follows links
// that stay inside; kNoLinks opens one element at a time with O_NOFOLLOW and so follows no
// link at all, the root folder's own last element included. kBeneath falls back to kNoLinks on kernels without openat2. Both are checked
// by the kernel during the open itself, so a link swapped in after a check cannot escape.
enum class DirResolve { kBeneath, kNoLinks };

class DirFileSystem : public FileSystem {
 public:
  // open: the root at `folder`; fails when it is not a readable folder.
  static Result<std::unique_ptr<DirFileSystem>> open(const std::string& folder,
                                                     DirResolve resolve = DirResolve::kBeneath);
  ~DirFileSystem() override;
  Result<std::unique_ptr<File>> open(std::string_view path) const override;

 private:
  DirFileSystem(int fd, DirResolve resolve) : fd_(fd), resolve_(resolve) {}
  int fd_;
  DirResolve resolve_;
};

// MemoryFileSystem: files held in memory; folders are implied by the files' paths.
class MemoryFileSystem : public FileSystem {
 public:
  // add: a file at `path` ("js/app.js") with its bytes and modification time.
  void add(std::string path, std::string data,
           std::chrono::system_clock::time_point modTime = {});
  // addStatic: a file whose bytes the caller keeps alive for the file system's lifetime
  // (an embedded tree); nothing is copied.
  void addStatic(std::string path, std::string_view data,
                 std::chrono::system_clock::time_point modTime = {});
  // find: the bytes of the file at `path`, or nullopt when there is no such file.
  std::optional<std::string_view> find(std::string_view path) const;
  Result<std::unique_ptr<File>> open(std::string_view path) const override;

 private:
  struct Entry {
    std::string owned;      // the bytes, when the file system keeps them
    std::string_view data;  // the bytes: `owned` or the caller's
    std::chrono::system_clock::time_point modTime;
  };
  std::map<std::string, Entry, std::less<>> files_;
};

// serveContent: serves `content` (a regular file of `size` bytes) named `name` (for its
// content type), with modification time `modTime` (zero: none).
void serveContent(Request& r, ResponseWriter& w, std::string_view name,
                  std::chrono::system_clock::time_point modTime, uint64_t size, File& content);

// serveContent: the same for bytes held in memory.
void serveContent(Request& r, ResponseWriter& w, std::string_view name,
                  std::chrono::system_clock::time_point modTime, std::string_view data);

// serveFileSystem: serves URL path `path` ("/js/app.js"; relative paths are taken from the
// root) out of `fs`, with the folder rules above; `r.path()` decides the redirects.
void serveFileSystem(Request& r, ResponseWriter& w, const FileSystem& fs, std::string_view path);

// serveFilePath: serves one file of the local disk by its path (no folder listing): 404 for
// a missing file or a folder.
void serveFilePath(Request& r, ResponseWriter& w, const std::string& path);

}  // namespace vantle
