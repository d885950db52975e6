/*
 * Stores the "file" part of a posted form under a fresh name and serves stored files back by that
 * name. The client's own name contributes just its extension, which later decides between display
 * and download. An upload goes from the parsed form through copyInto into a newly created file,
 * and a failure after creation removes that file before the error is answered. Serving goes from
 * the route through the name check to a lookup that follows no links.
 */
#include "agent/server/uploads.h"

#include <array>
#include <algorithm>
#include <cctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/net/multipart.h"
#include "agent/server/http_helpers.h"
#include "agent/platform/net/file_server.h"

namespace vantle::server {

namespace {

constexpr std::string_view kRoutePrefix = "/uploads/";
constexpr std::array<std::string_view, 7> kInlineImageExts = {"png",  "jpg", "jpeg", "gif",
                                                              "webp", "ico", "bmp"};

void notFound(ResponseWriter& w) { writePlainError(w, 404, "404 page not found"); }

}  // namespace

std::string uploadsDir(const std::string& dataDir) { return joinPath(dataDir, kUploadsDirName); }

void makeUploadsDir(const std::string& dataDir) { (void)mkdirAll(uploadsDir(dataDir), 0755); }

bool isInlineImageExt(std::string_view ext) {
  return std::find(kInlineImageExts.begin(), kInlineImageExts.end(), ext) !=
         kInlineImageExts.end();
}

std::string uploadExt(std::string_view path) {
  // A client may send a Windows path, so both separators count: "C:\a.b\Photo.JPG" gives "jpg". A
  // name ending in a dot gives "", and newUploadName then adds no dot.
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

namespace {

// serveUploadFile: `name` in `dir`, opened without following any link: a link put into the
// folder must not hand out the file it points to.
void serveUploadFile(Request& r, ResponseWriter& w, const std::string& dir,
                     std::string_view name) {
  auto root = DirFileSystem::open(dir, DirResolve::kNoLinks);
  if (!root) return notFound(w);
  auto file = (*root)->open(name);
  if (!file) return notFound(w);
  auto info = (*file)->stat();
  if (!info || !info->isRegular) return notFound(w);
  // The headers are set after the checks, so a 404 does not carry them, and before serveContent,
  // which sends the reply.
  w.Header().set("X-Content-Type-Options", "nosniff");
  if (!isInlineImageExt(uploadExt(name))) w.Header().set("Content-Disposition", "attachment");
  serveContent(r, w, info->name, info->modTime, info->size, **file);
}

}  // namespace

std::string newUploadName(std::string_view clientName) {
  std::string ext = uploadExt(clientName);
  return ext.empty() ? newUUID() : newUUID() + "." + ext;
}

namespace {

// copyInto: the part's bytes written to `fd`.
Status copyInto(int fd, BodyReader& in) {
  char buf[65536];
  for (;;) {
    auto n = in.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    // write may take fewer bytes than offered: of 65536 bytes, 40000 written leave 25536 for the
    // next round, starting at offset 40000. An interrupted call is repeated from the same place.
    for (size_t done = 0; done < *n;) {
      ssize_t k = ::write(fd, buf + done, *n - done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return fail(Error::fromErrno("write", errno));
      done += static_cast<size_t>(k);
    }
  }
}

}  // namespace

void handleUpload(const std::string& dir, Request& r, ResponseWriter& w,
                  const UploadLimits& limits) {
  if (r.method() != "POST") return writePlainError(w, 405, "Method not allowed");
  auto form = parseMultipartForm(r, limits.memory, limits.maxBody, limits.spillDir);
  if (!form) return writeJSONError(w, "File too large", 413);
  const FormFile* part = form->file("file");
  if (!part) return writeJSONError(w, "No file", 400);
  auto in = part->open();
  if (!in) return writeJSONError(w, in.error().message(), 500);

  const std::string name = newUploadName(part->fileName);
  // This path is for the reply and the error texts; the file itself is created relative to the
  // opened folder.
  const std::string path = joinPath(dir, name);
  // The folder itself is not followed if it was replaced by a link, and the fresh name is
  // never written through a link or over a file already there.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return writeJSONError(w, Error::fromErrno("open " + dir, errno).message(), 500);
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(dirFd);
    return writeJSONError(w, Error::fromErrno("open " + path, err).message(), 500);
  }
  ::fchmod(fd, 0644);  // whatever the umask
  // Ends a failed upload. The unlink goes through dirFd, so dirFd is closed after it, and callers
  // close or have closed `fd` themselves.
  auto discard = [&] {
    (void)::unlinkat(dirFd, name.c_str(), 0);
    ::close(dirFd);
  };
  if (auto st = copyInto(fd, **in); !st) {
    ::close(fd);
    discard();
    return writeJSONError(w, st.error().message(), 400);
  }
  // Some file systems report a failed write only at close, so success is not answered before this.
  // The descriptor is not closed a second time on failure.
  if (::close(fd) != 0) {
    int err = errno;
    discard();
    return writeJSONError(w, Error::fromErrno("close " + path, err).message(), 500);
  }
  ::close(dirFd);
  writeJSON(w, boost::json::object{
                   {"filename", name}, {"path", path}, {"url", "/uploads/" + name}});
}

void serveUploadNamed(const std::string& dir, std::string_view name, Request& r,
                      ResponseWriter& w) {
  // The test is for the two dots anywhere, so "a..b.png" is refused too; names from newUploadName
  // hold at most one dot.
  if (name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos) {
    return notFound(w);
  }
  serveUploadFile(r, w, dir, name);
}

void handleUploads(const std::string& dir, Request& r, ResponseWriter& w) {
  std::string_view name = r.path();
  // A path without the prefix is passed on whole; its leading slash then makes the name check
  // answer 404.
  if (name.starts_with(kRoutePrefix)) name.remove_prefix(kRoutePrefix.size());
  serveUploadNamed(dir, name, r, w);
}

}  // namespace vantle::server
