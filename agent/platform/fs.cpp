/*
 * Reads, writes, lists and removes files and folders through POSIX calls, and computes paths as
 * plain text. Failed calls become an Error that names the operation and the path, with errno saved
 * before any clean-up that could overwrite it. The two replacing writers hand their work to a
 * FlushGroup, which in turn uses writeFully, dirName and joinPath from here. Recursive removal
 * works relative to open folder descriptors rather than by full path, so a folder swapped for a
 * link is not followed.
 */
#include "agent/platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/platform/flush_group.h"

namespace vantle {

// write(2) may take fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes
// with 4 accepted, the next call starts at offset 4 with 6 left. Empty data makes no call and
// succeeds. After an error, part of the data may already be in the file.
Status writeFully(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + path, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

namespace {

std::string opName(std::string_view op, std::string_view path) {
  std::string s(op);
  s += ' ';
  s += path;
  return s;
}

// removeChildren deletes everything inside the open folder `dirfd`. Entries are examined
// with lstat semantics and folders are opened with O_NOFOLLOW, so a symbolic link, even one
// swapped in while we work, is only ever unlinked.
// readAndCloseDir: the entry names of `dir` other than "." and "..", in directory order;
// `dir` is closed either way.
Result<std::vector<std::string>> readAndCloseDir(DIR* dir, const std::string& path) {
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before each call.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::fromErrno(opName("readdir", path), err));
  return names;
}

// Reads all names before deleting, so the listing is not disturbed by its own removals. An entry
// that fails does not stop the others: the loop goes on and the first error is returned. Entries
// that vanish meanwhile (ENOENT) count as removed.
Status removeChildren(int dirfd, const std::string& path) {
  // closedir closes the descriptor behind the stream; the duplicate keeps `dirfd` open for the
  // calls below and for the caller.
  int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return fail(Error::fromErrno("open " + path, errno));
  DIR* dir = ::fdopendir(dupfd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dupfd);
    return fail(Error::fromErrno("open " + path, err));
  }
  auto listed = readAndCloseDir(dir, path);
  if (!listed) return fail(listed.error());
  std::vector<std::string> names = std::move(*listed);

  Status first;
  for (const auto& name : names) {
    std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      if (first) first = fail(Error::fromErrno("lstat " + child, errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT && first) {
        first = fail(Error::fromErrno("unlink " + child, errno));
      }
      continue;
    }
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        // Replaced by a link or a file since the lstat: unlink whatever it is now.
        if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT && first) {
          first = fail(Error::fromErrno("unlink " + child, errno));
        }
      } else if (errno != ENOENT && first) {
        first = fail(Error::fromErrno("open " + child, errno));
      }
      continue;
    }
    Status st2 = removeChildren(sub, child);
    ::close(sub);
    if (!st2 && first) first = st2;
    // Tried even when something inside could not be removed; `first` then already holds the real
    // cause, not the "directory not empty" that follows from it.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first) {
      first = fail(Error::fromErrno("remove " + child, errno));
    }
  }
  return first;
}

}  // namespace

Status writeAtomicFile(const std::string& path, std::string_view data, mode_t mode) {
  FlushGroup group;
  if (auto st = group.stageFile(path, data, mode); !st) return st;
  return group.commit();
}

// Passes false for the folder flush: the content is synced before the rename, but the rename
// itself is not forced to disk, so after a crash the old file may be back.
Status replaceFileContent(const std::string& path, std::string_view data, mode_t mode) {
  FlushGroup group;
  if (auto st = group.stageFile(path, data, mode, false); !st) return st;
  return group.commit();
}

// Truncates first and then writes, so a reader can see a partial file and a failure leaves one
// behind.
Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::fromErrno(opName("open", path), errno));
  // open(2) keeps the mode of an existing file; a secret must not stay readable by others.
  Status st;
  if (::fchmod(fd, mode) != 0) st = fail(Error::fromErrno(opName("chmod", path), errno));
  if (st) st = writeFully(fd, data, path);
  // A close error counts only when nothing failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && st) st = fail(Error::fromErrno(opName("close", path), errno));
  return st;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(opName("open", path), errno));
  std::string out;
  struct stat st {};
  // The size only saves reallocations. The loop below reads until end of file, so a file that
  // grows, or one that reports size 0, is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error::fromErrno(opName("read", path), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(opName("mkdir", path), ENOTDIR));
  }
  // Without cleaning, "a/b/" would have "a/b" as its parent, the same folder again. Cleaned,
  // "a/b/c" recurses to "a/b" and "a", stops at ".", and the folders are made from "a" down.
  std::string clean = cleanPath(path);
  std::string parent = dirName(clean);
  if (parent != clean && parent != "." && parent != "/") {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; only a folder will do.
    if (err == EEXIST && isDir(clean)) return {};
    return fail(Error::fromErrno(opName("mkdir", path), err));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno(opName("remove", path), errno));
  }
  return {};
}

// A missing or empty path is success. A symbolic link is unlinked itself, and its target is left
// alone.
Status removeAllNoFollow(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno(opName("lstat", path), errno));
  }
  if (!S_ISDIR(st.st_mode)) return removeFile(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The folder was replaced by a link or a file after the lstat; removeFile unlinks the name
    // without following it.
    if (errno == ELOOP || errno == ENOTDIR) return removeFile(path);
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno(opName("open", path), errno));
  }
  Status children = removeChildren(fd, path);
  ::close(fd);
  if (!children) return children;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno(opName("remove", path), errno));
  }
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::fromErrno("rename " + from + " " + to, errno));
  }
  return {};
}

// Works on the text alone and does not look at the disk, so "link/.." becomes "." wherever the
// link points. `out` holds the cleaned part so far. "/a/../../b" gives "/b", as ".." at the root
// is dropped; "a/../../b" gives "../b", as a relative path keeps the ".." it cannot resolve.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out position that ".." may not back up past
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Protects the ".." just written: for "../.." the mark moves to 2, so the second one is
        // appended instead of erasing the first.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// An absolute `b` still lands under `a`: "a" and "/b" give "a/b". A ".." in `b` can climb out of
// `a`: "/x" and "../y" give "/y".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 makes the zero byte part of the set.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Best effort: an unreadable folder gives 0, and files that cannot be removed are skipped and not
// counted. Folders are left alone, and an empty prefix matches nothing rather than everything.
size_t removeFilesNamed(const std::string& dir, std::string_view prefix) {
  size_t removed = 0;
  for (const std::string& name : listDir(dir).value_or(std::vector<std::string>{})) {
    if (prefix.empty() || !name.starts_with(prefix)) continue;
    const std::string path = joinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Follows links, so a dangling link gives false, as does any other failure of stat.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> listDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(Error::fromErrno(opName("open", path), errno));
  auto names = readAndCloseDir(dir, path);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// Leaves `dirfd` open, though its read position moves with that of the duplicate.
Result<std::vector<std::string>> listDirAt(int dirfd, const std::string& path) {
  int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return fail(Error::fromErrno(opName("open", path), errno));
  DIR* dir = ::fdopendir(dupfd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dupfd);
    return fail(Error::fromErrno(opName("open", path), err));
  }
  // The duplicate shares the descriptor's position: start from the first entry.
  ::rewinddir(dir);
  auto names = readAndCloseDir(dir, path);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// Trailing slashes are ignored: "/a/b/" gives "b", and "///" shrinks to "/".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// The slash stays in the cut so that "/a" gives "/"; "a" has none and gives ".". A trailing slash
// counts as a separator: "a/b/" gives "a/b".
std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return cleanPath(dir);
}

}  // namespace vantle
