// uploads.h: stored uploads: their folder, the "/uploads/<name>" route and how one is served.
//
// Uploaded images live as plain files in "<data folder>/.uploads". A stored upload is
// reached only by its plain file name, never through a symbolic link; images are served for display, anything else as a
// download, and never sniffed into another type.
//
//   makeUploadsDir(config.dataDir);            // before the route is registered
//   router.handle("/uploads/", requireToken(token, [dir](Request& r, ResponseWriter& w) {
//     handleUploads(dir, r, w);
//   }));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/platform/net/http_types.h"

namespace vantle::server {

// kUploadsDirName: the uploads folder's name inside the data folder.
inline constexpr std::string_view kUploadsDirName = ".uploads";

// uploadsDir: <dataDir>/.uploads.
std::string uploadsDir(const std::string& dataDir);

// makeUploadsDir: creates uploadsDir(dataDir) with mode 0755; an error is ignored.
void makeUploadsDir(const std::string& dataDir);

// isInlineImageExt: whether a lower-case extension (no dot) is one of the images served
// for display: png, jpg, jpeg, gif, webp, ico, bmp.
bool isInlineImageExt(std::string_view ext);

// uploadExt: the text after the last "." of the path's final element, lower-cased; ""
// without a dot.
std::string uploadExt(std::string_view path);

// UploadLimits: an upload's body bound (1 GiB) and how much of it is held in memory
// (32 MiB); the rest of a form waits in temporary files, removed when the request ends.
struct UploadLimits {
  uint64_t maxBody = 1ull << 30;
  size_t memory = 32u << 20;
  // spillDir: where a file part over `memory` waits ("" the system's temporary folder); the
  // server's is its data folder, whose leftovers (kMultipartSpillPrefix) it removes at start.
  std::string spillDir{};
};

// newUploadName: "<new lower-case UUID>.<uploadExt(clientName)>", or the bare UUID when
// the client's name has no extension.
std::string newUploadName(std::string_view clientName);

// handleUpload: POST a multipart form whose "file" part is stored in `dir` under
// newUploadName (0644) and answered {"filename", "path", "url": "/uploads/<name>"}. 405
// plain text for another method; 413 "File too large" for a body over the limit or a form
// that does not parse; 400 "No file"; 500 with the error when the file cannot be
// created or closed; 400 with the error when the copy fails, the partial file removed.
void handleUpload(const std::string& dir, Request& r, ResponseWriter& w,
                  const UploadLimits& limits = {});

// serveUploadNamed: serves the file `name` in `dir`: 404 "404 page not found" (plain
// text) when the name holds ".." or "/", or names nothing, a folder or a symbolic link
// (links are never followed there); otherwise X-Content-Type-Options "nosniff",
// Content-Disposition "attachment" unless isInlineImageExt, then the standard file
// serving (content type, length, modification time, ranges, conditional requests).
void serveUploadNamed(const std::string& dir, std::string_view name, Request& r,
                      ResponseWriter& w);

// handleUploads: the "/uploads/" route behind the token wrapper. The name is the request
// path after "/uploads/"; one holding ".." or "/" gets 404 "404 page not found" (plain
// text); otherwise serveUploadFile of that name in `dir`.
void handleUploads(const std::string& dir, Request& r, ResponseWriter& w);

}  // namespace vantle::server
