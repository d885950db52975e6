/*
 * Answers HTTP requests with file content from a directory on disk, from an in-memory map or from
 * bytes the caller holds. A request path is cleaned and opened through a FileSystem, which yields
 * a File; redirects and directory listings are settled next, and the rest goes to serveContent.
 * That function tests the conditional headers, picks a content type, works out the ranges and only
 * then sends the status, since headers must be complete before WriteHeader. The File's read
 * position is shared by these steps: type detection rewinds it after reading, and copying seeks
 * before it reads through the buffer.
 */
#include "agent/platform/net/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "agent/platform/encoding.h"
#include "agent/platform/net/mime.h"
#include "agent/platform/net/router.h"

namespace vantle {
namespace {

using SysTime = std::chrono::system_clock::time_point;

// Trailing slashes are dropped first, so "docs/img/" gives "img". A lone "/" is kept by the loop
// and then gives an empty name.
std::string baseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extOf(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension, while
  // "a.tar.gz" gives ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return {};
  return std::string(name.substr(dot));
}

// For a FIFO, a device or an unfollowed symbolic link both isDir and isRegular stay false, and the
// serving functions rely on that to refuse such files.
FileInfo infoFromStat(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.modTime = SysTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
               std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return fi;
}

// Owns its descriptor from construction on, so whoever creates one must not close the descriptor
// as well.
class DiskFile : public File {
 public:
  DiskFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~DiskFile() override { ::close(fd_); }

  Result<size_t> read(char* data, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A signal that interrupts the read before any byte arrives is no failure, so the read is
      // tried again. A result of 0 is the end of the file.
      if (errno != EINTR) return std::unexpected(Error::fromErrno("read " + name_, errno));
    }
  }
  Result<FileInfo> stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(Error::fromErrno("stat " + name_, errno));
    return infoFromStat(st, name_);
  }
  Status seek(uint64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return std::unexpected(Error::fromErrno("seek " + name_, errno));
    }
    return {};
  }
  Result<std::vector<FileInfo>> readDir() override {
    // Opening "." afresh gives a descriptor with its own directory position, which closedir may
    // close. fd_ stays open, and a second readDir starts from the first entry again.
    int dup = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return std::unexpected(Error::fromErrno("readdir " + name_, errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
      ::close(dup);
      return std::unexpected(Error::fromErrno("readdir " + name_, errno));
    }
    std::vector<FileInfo> out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      // An entry that can't be examined, for instance because it was removed meanwhile, is left
      // out rather than failing the listing. Links are described as themselves, not as their
      // targets.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out.push_back(infoFromStat(st, n));
    }
    ::closedir(d);
    return out;
  }

 private:
  int fd_;
  std::string name_;
};

// One type for both files and directories in memory: info_.isDir decides whether read or readDir
// works. The bytes are only viewed, so their owner must outlive this object.
class MemoryFile : public File {
 public:
  MemoryFile(FileInfo info, std::string_view data, std::vector<FileInfo> entries, bool lasting)
      : info_(std::move(info)), data_(data), entries_(std::move(entries)), lasting_(lasting) {}
  std::optional<std::string_view> lasting() const override {
    // Only bytes marked as lasting may be handed out as a view; copyRange falls back to reading
    // through a buffer for the others.
    if (!lasting_ || info_.isDir) return std::nullopt;
    return data_;
  }
  Result<size_t> read(char* data, size_t size) override {
    if (info_.isDir) return fail("read " + info_.name + ": is a directory");
    // pos_ never passes data_.size(), because seek clamps it, so this subtraction can't wrap
    // around. At the end n is 0, which callers take as end of file.
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(data, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<FileInfo> stat() override { return info_; }
  Status seek(uint64_t offset) override {
    // Seeking to 50 in 10 bytes leaves pos_ at 10, so the next read returns 0.
    pos_ = std::min<uint64_t>(offset, data_.size());
    return {};
  }
  Result<std::vector<FileInfo>> readDir() override {
    if (!info_.isDir) return fail("readdir " + info_.name + ": not a directory");
    return entries_;
  }

 private:
  FileInfo info_;
  std::string_view data_;
  std::vector<FileInfo> entries_;
  bool lasting_;
  size_t pos_ = 0;
};

// StringFile: a File over bytes held by the caller.
class StringFile : public MemoryFile {
 public:
  // lasting is false because the caller's bytes are only known to live as long as the call that
  // uses them.
  explicit StringFile(std::string_view data) : MemoryFile(makeInfo(data), data, {}, false) {}
  // Static because it runs before the base class is constructed. The name stays empty and the time
  // stays at the epoch, which zeroTime treats as unknown.
  static FileInfo makeInfo(std::string_view data) {
    FileInfo fi;
    fi.isRegular = true;
    fi.size = data.size();
    return fi;
  }
};

void notFound(ResponseWriter& w) { writePlainError(w, 404, "404 page not found"); }

// `to` is relative, so the client resolves it against the URL it asked for; this keeps redirects
// right when the files are served below a prefix. The query string is carried over.
void localRedirect(Request& r, ResponseWriter& w, const std::string& to) {
  std::string url = to;
  if (!r.rawQuery().empty()) url += "?" + r.rawQuery();
  w.Header().set("Location", url);
  w.WriteHeader(301);
}

// trimETag / etagMatch: ETag comparison (weak or strong).
std::string_view opaqueTag(std::string_view t) {
  if (t.starts_with("W/")) t.remove_prefix(2);
  return t;
}

// With `weak`, a W/ prefix on either side is ignored; without it, a weak tag never matches. For
// the list `"a", W/"b"` and the etag `"b"`, the weak comparison matches and the strong one does
// not. An empty etag is refused before `*` is considered.
bool etagListMatches(std::string_view list, std::string_view etag, bool weak) {
  if (etag.empty()) return false;
  while (!list.empty()) {
    while (!list.empty() && (list.front() == ' ' || list.front() == ',' || list.front() == '\t')) {
      list.remove_prefix(1);
    }
    if (list.empty()) break;
    if (list.front() == '*') return true;
    size_t end = list.find(',');
    std::string_view tag = list.substr(0, end);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    // The rest still begins with the comma, which the skipping loop above removes on the next
    // round.
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end);
    if (weak ? opaqueTag(tag) == opaqueTag(etag)
             : (!tag.starts_with("W/") && !etag.starts_with("W/") && tag == etag)) {
      return true;
    }
  }
  return false;
}

// The epoch or anything earlier means that the modification time is unknown; date conditions and
// Last-Modified are then skipped.
bool zeroTime(SysTime t) { return t.time_since_epoch().count() <= 0; }

// modifiedAfter: whether `modTime` (whole seconds) is later than the header's date.
int compareToHeader(SysTime modTime, const std::string& header) {
  auto t = parseHttpDate(header);
  if (!t) return 0;  // unparsable: treat as not given
  // HTTP dates carry no fractions. A file changed at 12:00:00.7 was announced as 12:00:00, and
  // without the rounding it would look newer than its own Last-Modified. Equal times give -1,
  // leaving 0 for an unparsable date alone.
  auto m = std::chrono::floor<std::chrono::seconds>(modTime);
  return m > *t ? 1 : -1;
}

// Holds a count, not an end: bytes 90-99 on the wire are start 90, length 10. The inclusive end is
// therefore start + length - 1 wherever a Content-Range is written.
struct ByteRange {
  uint64_t start, length;
};

// parseRanges: the ranges of a Range header; nullopt for a malformed header, an empty list
// when none overlaps the content.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view s, uint64_t size, bool* noOverlap) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  std::vector<ByteRange> out;
  bool any = false;
  // For size 100, "bytes=0-9,90-,-5" gives {0,10}, {90,10} and {95,5}. Ranges keep the order of
  // the header and are neither sorted nor merged.
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) continue;
    any = true;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string a(part.substr(0, dash)), b(part.substr(dash + 1));
    auto num = [](const std::string& t, uint64_t* v) {
      // strtoull would accept leading spaces and signs, so anything but digits is refused first.
      // Overflow shows only in errno, which is why it is cleared before the call.
      if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
      errno = 0;
      *v = std::strtoull(t.c_str(), nullptr, 10);
      return errno == 0;
    };
    ByteRange r{};
    // No first number means a suffix: "-5" asks for the last 5 bytes, not for bytes 0 to 5.
    if (a.empty()) {
      uint64_t n;
      if (!num(b, &n)) return std::nullopt;
      if (n == 0) {
        *noOverlap = true;
        continue;
      }
      // A suffix longer than the content means all of it: "-500" of 100 bytes becomes start 0,
      // length 100. Without the clamp the subtraction below would wrap.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      uint64_t first;
      if (!num(a, &first)) return std::nullopt;
      // A range past the end is dropped without spoiling the others: for size 100, "0-9,200-"
      // leaves just {0,10}. The flag lets the caller tell this from a malformed header when
      // nothing is left.
      if (first >= size) {
        *noOverlap = true;
        continue;
      }
      r.start = first;
      if (b.empty()) {
        r.length = size - first;
      } else {
        uint64_t last;
        if (!num(b, &last) || first > last) return std::nullopt;
        // `last` is inclusive. For size 100, "90-200" is cut to 99 and gives length 10. The clamp
        // also keeps the + 1 below from overflowing, and size is at least 1 here because first <
        // size.
        if (last >= size) last = size - 1;
        r.length = last - first + 1;
      }
    }
    out.push_back(r);
  }
  // Reached with nothing but commas and blanks after "bytes=", which counts as malformed rather
  // than as no overlap.
  if (!any) return std::nullopt;
  return out;
}

Status copyRange(ResponseWriter& w, File& f, uint64_t start, uint64_t length) {
  if (auto bytes = f.lasting()) {
    // Compares by subtraction, since start + length could overflow; the first test keeps the
    // subtraction from wrapping.
    if (start > bytes->size() || length > bytes->size() - start) return fail("read: file shorter than its size");
    return w.WriteView(bytes->substr(start, length));
  }
  if (auto st = f.seek(start); !st) return st;
  std::string buf(std::min<uint64_t>(length, 32768), '\0');
  while (length > 0) {
    auto n = f.read(buf.data(), std::min<uint64_t>(length, buf.size()));
    if (!n) return std::unexpected(n.error());
    // The length was promised from an earlier stat, so a file that has shrunk since then ends here
    // as an error instead of looping forever.
    if (*n == 0) return fail("read: file shorter than its size");
    if (auto st = w.Write(std::string_view(buf.data(), *n)); !st) return st;
    length -= *n;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<DirFileSystem>> DirFileSystem::open(const std::string& folder,
                                                           DirResolve resolve) {
  // Following no link includes the root's own last element.
  const int noFollow = resolve == DirResolve::kNoLinks ? O_NOFOLLOW : 0;
  // Later opens are resolved against this descriptor, not the folder's name, so renaming the
  // folder afterwards does not change what is served.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
  if (fd < 0) return std::unexpected(Error::fromErrno("open root " + folder, errno));
  return std::unique_ptr<DirFileSystem>(new DirFileSystem(fd, resolve));
}

DirFileSystem::~DirFileSystem() { ::close(fd_); }

namespace {

// openNoLinks: opens `path` below `root` one element at a time, each with O_NOFOLLOW, so no
// symbolic link is followed; ".." fails with EXDEV. Returns the descriptor, or -1 with errno.
int openNoLinks(int root, const std::string& path, int flags) {
  // The path is split and checked in full before anything is opened: "a//./b" becomes "a" and "b",
  // while a ".." anywhere is refused even if it would stay below the root.
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    std::string part = path.substr(at, slash - at);
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = slash + 1;
  }
  if (!path.empty() && path.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  // The path named the root itself, as "." does; it is opened anew so that the caller gets a
  // descriptor of its own.
  if (parts.empty()) return ::openat(root, ".", flags);
  int dir = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // The folders on the way serve only as starting points for the next step, so O_PATH is enough
    // and they need not be readable. Only the last element gets the caller's flags.
    int fd = ::openat(dir, parts[i].c_str(),
                      last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved because the close below may overwrite errno.
    int err = errno;
    // For "a/b/c", a is closed once b is open, and b once c is. The root belongs to the caller and
    // is never closed here.
    if (dir != root) ::close(dir);
    if (fd < 0) {
      // A link as the last element gives ELOOP; one in the middle gives ENOTDIR.
      errno = err == ENOTDIR ? ELOOP : err;
      return -1;
    }
    dir = fd;
  }
  return dir;
}

}  // namespace

Result<std::unique_ptr<File>> DirFileSystem::open(std::string_view path) const {
  std::string p(path.empty() ? "." : path);
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  long fd = -1;
  if (resolve_ == DirResolve::kBeneath) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // The kernel itself refuses paths that leave the root, through ".." or a link, while links
    // that stay inside still work.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    fd = ::syscall(SYS_openat2, fd_, p.c_str(), &how, sizeof how);
  }
  // A kernel without openat2 reports ENOSYS. The fallback is stricter than kBeneath, as it also
  // refuses links that stay below the root.
  if (resolve_ == DirResolve::kNoLinks || (fd < 0 && errno == ENOSYS)) {
    fd = openNoLinks(fd_, p, flags);
  }
  if (fd < 0) {
    int err = errno;
    // Both errors mean that a path was refused by the resolving rules; they are reported with the
    // not-found kind instead of as a system error.
    if (err == EXDEV || err == ELOOP) {
      return fail("open " + p + ": path escapes from parent", std::string(kNotFound));
    }
    return std::unexpected(Error::fromErrno("open " + p, err));
  }
  // Reads must block: clear the flag that kept FIFOs from hanging the open.
  int fdFlags = ::fcntl(static_cast<int>(fd), F_GETFL);
  ::fcntl(static_cast<int>(fd), F_SETFL, fdFlags & ~O_NONBLOCK);
  return std::unique_ptr<File>(new DiskFile(static_cast<int>(fd), baseOf(p)));
}

void MemoryFileSystem::add(std::string path, std::string data, SysTime modTime) {
  // An existing path is replaced. A File opened from it earlier still views the old bytes, so an
  // entry must not be replaced while such a File is in use.
  Entry& e = files_[std::move(path)];
  e.owned = std::move(data);
  e.data = e.owned;  // the map's node stays put, so the view stays valid
  e.modTime = modTime;
}

// Keeps only a view, so the caller's bytes must outlive this file system.
void MemoryFileSystem::addStatic(std::string path, std::string_view data, SysTime modTime) {
  Entry& e = files_[std::move(path)];
  e.owned.clear();
  e.data = data;
  e.modTime = modTime;
}

std::optional<std::string_view> MemoryFileSystem::find(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.data;
}

Result<std::unique_ptr<File>> MemoryFileSystem::open(std::string_view path) const {
  std::string p(path);
  if (p.empty()) p = ".";
  if (auto it = files_.find(p); it != files_.end()) {
    FileInfo fi;
    fi.name = baseOf(p);
    fi.isRegular = true;
    fi.size = it->second.data.size();
    fi.modTime = it->second.modTime;
    return std::unique_ptr<File>(new MemoryFile(fi, it->second.data, {}, true));
  }
  // Folders are not stored; one exists only as the prefix of some file's path. The added slash
  // keeps "css" from matching "css2/a".
  std::string prefix = p == "." ? "" : p + "/";
  std::vector<FileInfo> entries;
  // The map is sorted, so the paths sharing a prefix lie side by side and the walk can stop at the
  // first that lacks it.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    std::string rest = it->first.substr(prefix.size());
    size_t slash = rest.find('/');
    FileInfo fi;
    fi.name = rest.substr(0, slash);
    // Files of one subfolder are neighbours, so looking at the last entry is enough. "img/x" and
    // "img/y" give a single folder "img", with the time of "img/x".
    if (!entries.empty() && entries.back().name == fi.name) continue;
    fi.isDir = slash != std::string::npos;
    fi.isRegular = !fi.isDir;
    fi.size = fi.isDir ? 0 : it->second.data.size();
    fi.modTime = it->second.modTime;
    entries.push_back(fi);
  }
  // The root exists even with no files in it; any other folder needs at least one.
  if (entries.empty() && p != ".") return fail("open " + p + ": file does not exist", std::string(kNotFound));
  FileInfo dir;
  dir.name = baseOf(p);
  dir.isDir = true;
  return std::unique_ptr<File>(new MemoryFile(dir, {}, std::move(entries), false));
}

namespace {

// Precondition: what a request's conditional headers make of its reply.
enum class Precondition { kServe, kFailed, kNotModified };

// An entity tag outranks a date in both pairs: If-Unmodified-Since counts only without If-Match,
// and If-Modified-Since only without If-None-Match.
Precondition checkPreconditions(Request& r, const std::string& etag, SysTime modTime) {
  bool getOrHead = r.method() == "GET" || r.method() == "HEAD";
  std::string im = r.header("If-Match");
  bool failed = false;
  if (!im.empty()) {
    failed = !etagListMatches(im, etag, false);
  } else if (auto ius = r.header("If-Unmodified-Since"); !ius.empty() && !zeroTime(modTime)) {
    failed = compareToHeader(modTime, ius) > 0;
  }
  if (failed) return Precondition::kFailed;
  std::string inm = r.header("If-None-Match");
  if (!inm.empty()) {
    if (!etagListMatches(inm, etag, true)) return Precondition::kServe;
    // A match tells a reader that its copy is current, but tells any other method that its
    // condition does not hold.
    return getOrHead ? Precondition::kNotModified : Precondition::kFailed;
  }
  if (auto ims = r.header("If-Modified-Since"); !ims.empty() && getOrHead && !zeroTime(modTime)) {
    // Tests for below 0 rather than "not above", because 0 stands for a date that could not be
    // parsed and must not lead to a 304.
    if (compareToHeader(modTime, ims) < 0) return Precondition::kNotModified;
  }
  return Precondition::kServe;
}

// setContentType: by extension, else by the first bytes; false after answering 500.
bool setContentType(ResponseWriter& w, std::string_view name, File& content) {
  Headers& h = w.Header();
  if (h.has("Content-Type")) return true;
  std::string type = contentTypeByExtension(extOf(name));
  if (type.empty()) {
    char buf[512];
    auto n = content.read(buf, sizeof buf);
    // The rewind matters: without it, a file without a fixed view could lose its first 512 bytes
    // to callers that read on from here.
    if (!n || !content.seek(0)) {
      writePlainError(w, 500, "seeker can't seek");
      return false;
    }
    type = detectContentType(std::string_view(buf, *n));
  }
  h.set("Content-Type", type);
  return true;
}

// requestedRanges: the ranges to send, none for the whole file; nullopt after answering
// 416.
std::optional<std::vector<ByteRange>> requestedRanges(Request& r, ResponseWriter& w, const std::string& etag,
                                                      SysTime modTime, uint64_t size) {
  std::vector<ByteRange> ranges;
  std::string rangeHeader = r.header("Range");
  if (rangeHeader.empty() || (r.method() != "GET" && r.method() != "HEAD")) return ranges;
  std::string ifRange = r.header("If-Range");
  if (!ifRange.empty()) {
    bool useRange = true;
    if (ifRange.starts_with("\"") || ifRange.starts_with("W/")) {
      useRange = etagListMatches(ifRange, etag, false);
    } else {
      auto t = parseHttpDate(ifRange);
      // The date must be equal, not merely no older, since the client wants to join the range to a
      // copy of exactly this state.
      useRange = t && !zeroTime(modTime) && std::chrono::floor<std::chrono::seconds>(modTime) == *t;
    }
    // A failed If-Range is no error: the client's partial copy is outdated, so it gets the whole
    // content.
    if (!useRange) return ranges;
  }
  bool noOverlap = false;
  auto parsed = parseRanges(rangeHeader, size, &noOverlap);
  if (!parsed || (parsed->empty() && noOverlap)) {
    w.Header().set("Content-Range", fmt::format("bytes */{}", size));
    writePlainError(w, 416, parsed ? "invalid range: failed to overlap" : "invalid range");
    return std::nullopt;
  }
  uint64_t sum = 0;
  for (const auto& rg : *parsed) sum += rg.length;
  // For size 100, "0-49,50-99" adds up to 100 and is kept, while "0-,0-" adds up to 200 and is
  // answered with the whole file.
  if (sum <= size) ranges = std::move(*parsed);  // more than the file: send it whole
  return ranges;
}

// writeRanges: several ranges as one multipart/byteranges body.
void writeRanges(ResponseWriter& w, File& content, const std::vector<ByteRange>& ranges, uint64_t size,
                 bool head) {
  Headers& h = w.Header();
  std::mt19937_64 rng(std::random_device{}());
  std::string boundary = fmt::format("{:016x}{:016x}", rng(), rng());
  // Read before the header is replaced below, since each part has to name the type of the content
  // itself.
  std::string type = h.get("Content-Type");
  std::vector<std::string> partHeads;
  uint64_t total = 0;
  // The part heads are built before anything is sent, so that Content-Length can count them
  // together with the data and the closing boundary.
  for (const auto& rg : ranges) {
    partHeads.push_back(fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                    boundary, rg.start, rg.start + rg.length - 1, size, type));
    total += partHeads.back().size() + rg.length;
  }
  std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  total += tail.size();
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (head) return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The status and length are already out, so a failure can only cut the body short; the closing
    // boundary is then left off.
    if (!w.Write(partHeads[i]) || !copyRange(w, content, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.Write(tail);
}

}  // namespace

void serveContent(Request& r, ResponseWriter& w, std::string_view name, SysTime modTime,
                  uint64_t size, File& content) {
  Headers& h = w.Header();
  // The tag is taken from the reply's own headers, so a caller that wants tag conditions to work
  // must set ETag before calling.
  std::string etag = h.get("ETag");
  Precondition pre = checkPreconditions(r, etag, modTime);
  if (pre == Precondition::kFailed) return w.WriteHeader(412);
  if (!zeroTime(modTime)) h.set("Last-Modified", httpDate(modTime));
  if (pre == Precondition::kNotModified) {
    h.del("Content-Type");
    h.del("Content-Length");
    h.del("Content-Encoding");
    // With a tag present the client can identify its copy by that alone, so the date is left out
    // of the 304.
    if (!etag.empty()) h.del("Last-Modified");
    return w.WriteHeader(304);
  }
  if (!setContentType(w, name, content)) return;
  auto ranges = requestedRanges(r, w, etag, modTime, size);
  if (!ranges) return;
  h.set("Accept-Ranges", "bytes");
  bool head = r.method() == "HEAD";
  if (ranges->size() == 1) {
    const auto& rg = ranges->front();
    h.set("Content-Range", fmt::format("bytes {}-{}/{}", rg.start, rg.start + rg.length - 1, size));
    // With a Content-Encoding already set, no length is added here, as `size` describes the given
    // content only.
    if (!h.has("Content-Encoding")) h.set("Content-Length", std::to_string(rg.length));
    w.WriteHeader(206);
    if (!head) (void)copyRange(w, content, rg.start, rg.length);
    return;
  }
  if (ranges->size() > 1) return writeRanges(w, content, *ranges, size, head);
  if (!h.has("Content-Encoding")) h.set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (!head) (void)copyRange(w, content, 0, size);
}

void serveContent(Request& r, ResponseWriter& w, std::string_view name, SysTime modTime,
                  std::string_view data) {
  StringFile f(data);
  serveContent(r, w, name, modTime, data.size(), f);
}

void serveFileSystem(Request& r, ResponseWriter& w, const FileSystem& fs, std::string_view path) {
  const std::string& url = r.path();
  // Gives the folder one address: "/docs/index.html" is sent to "/docs/". It looks at the
  // request's own path, not at `path`, which may differ from it.
  if (url.ends_with("/index.html")) return localRedirect(r, w, "./");
  std::string clean = cleanURLPath(std::string("/") + std::string(path));
  std::string name = clean == "/" ? "." : clean.substr(1);
  if (name.ends_with("/")) name.pop_back();
  auto f = fs.open(name);
  if (!f) return notFound(w);
  auto info = (*f)->stat();
  if (!info) return notFound(w);
  // Relative links resolve against the last slash. Without the redirect, "a.txt" listed at "/docs"
  // would lead to "/a.txt" instead of "/docs/a.txt".
  if (info->isDir && !url.ends_with("/")) return localRedirect(r, w, baseOf(url) + "/");
  if (!info->isDir && url.ends_with("/") && url != "/") return localRedirect(r, w, "../" + baseOf(url));
  if (info->isDir) {
    std::string index = name == "." ? "index.html" : name + "/index.html";
    if (auto idx = fs.open(index)) {
      auto ii = (*idx)->stat();
      // An index that is missing or not a regular file is passed over, and the folder's listing is
      // sent instead.
      if (ii && ii->isRegular) return serveContent(r, w, "index.html", ii->modTime, ii->size, **idx);
    }
    if (auto ims = r.header("If-Modified-Since"); !ims.empty() && !zeroTime(info->modTime) &&
                                                   compareToHeader(info->modTime, ims) < 0) {
      return w.WriteHeader(304);
    }
    auto entries = (*f)->readDir();
    if (!entries) return writePlainError(w, 500, "Error reading directory");
    // Directory entries come back from the disk in no particular order, so sorting keeps the
    // listing stable.
    std::sort(entries->begin(), entries->end(),
              [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    if (!zeroTime(info->modTime)) w.Header().set("Last-Modified", httpDate(info->modTime));
    w.Header().set("Content-Type", "text/html; charset=utf-8");
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : *entries) {
      std::string shown = e.name + (e.isDir ? "/" : "");
      std::string href = escapePath(shown);
      if (shown.find(':') != std::string::npos) href = "./" + href;  // not a scheme
      body += fmt::format("<a href=\"{}\">{}</a>\n", htmlEscape(href), htmlEscape(shown));
    }
    body += "</pre>\n";
    (void)w.Write(body);
    return;
  }
  if (!info->isRegular) return notFound(w);
  // Size and time come from the opened file, not from a second lookup by name, so they describe
  // the very file being sent.
  serveContent(r, w, info->name, info->modTime, info->size, **f);
}

// Opens the path as given: links and ".." are followed and no root bounds it, so the caller must
// choose the path and not pass on one from a request.
void serveFilePath(Request& r, ResponseWriter& w, const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the flag is cleared once
  // the file is known to be regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return notFound(w);
  DiskFile f(fd, baseOf(path));
  auto info = f.stat();
  if (!info || !info->isRegular) return notFound(w);
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  serveContent(r, w, info->name, info->modTime, info->size, f);
}

}  // namespace vantle
