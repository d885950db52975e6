#include "agent/server/uploads.h"

#include <array>
#include <algorithm>
#include <cctype>

#include "agent/platform/fs.h"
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
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

void serveUploadFile(Request& r, ResponseWriter& w, const std::string& path) {
  if (!isRegularFile(path)) return notFound(w);
  w.Header().set("X-Content-Type-Options", "nosniff");
  if (!isInlineImageExt(uploadExt(path))) w.Header().set("Content-Disposition", "attachment");
  serveFilePath(r, w, path);
}

void handleUploads(const std::string& dir, Request& r, ResponseWriter& w) {
  std::string_view name = r.path();
  if (name.starts_with(kRoutePrefix)) name.remove_prefix(kRoutePrefix.size());
  if (name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos) {
    return notFound(w);
  }
  serveUploadFile(r, w, joinPath(dir, name));
}

}  // namespace vantle::server
