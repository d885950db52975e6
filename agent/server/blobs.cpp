/*
 * Answers a blob request by the form of its ID: one with the upload prefix goes to the
 * stored-upload server, any other to the lookup callback in the sources, whose bytes are written
 * here. Each check that fails writes its own reply and returns, so the headers of a found image
 * are set only once nothing can turn the reply into an error. Upload replies are written
 * elsewhere, so they pass through a wrapper that decides on the cache header when the status
 * becomes known. The history lookup goes from session to backend to that backend's conversation
 * files, and reports "nothing there" as an empty blob.
 */
#include "agent/server/blobs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "agent/platform/fs.h"
#include "agent/server/http_helpers.h"
#include "agent/server/uploads.h"

namespace vantle::server {
namespace {

constexpr std::string_view kUploadPrefix = "upload-";
constexpr std::array<std::string_view, 7> kInlineBlobMIMEs = {
    "image/png", "image/jpeg",   "image/gif",
    "image/webp", "image/bmp", "image/x-icon", "image/vnd.microsoft.icon"};

void notFound(ResponseWriter& w) { writePlainError(w, 404, "404 page not found"); }

// CacheOnSuccess: passes a reply through and adds the immutable cache header when its
// status turns out to be a success (2xx or 3xx), so an error reply of the file server (a
// missing file, a bad range) is never cached.
class CacheOnSuccess : public ResponseWriter {
 public:
  explicit CacheOnSuccess(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  // The header has to be set before the status is passed on. An inner status of 0 means none has
  // been sent yet, so a repeated call adds nothing. A 206 for a range gets the header, a 416 does
  // not.
  void WriteHeader(int status) override {
    if (inner_.status() == 0 && status >= 200 && status < 400) {
      inner_.Header().set("Cache-Control", kImmutableCache);
    }
    inner_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    // A body without an explicit status counts as 200. Going through this class's WriteHeader
    // keeps the cache header, which the inner writer would not add by itself.
    if (inner_.status() == 0) WriteHeader(200);
    return inner_.Write(data);
  }
  Status Flush() override {
    if (inner_.status() == 0) WriteHeader(200);
    return inner_.Flush();
  }
  void SetWriteDeadline(std::chrono::milliseconds t) override { inner_.SetWriteDeadline(t); }
  bool canFlush() const override { return inner_.canFlush(); }
  int status() const override { return inner_.status(); }

 private:
  ResponseWriter& inner_;
};

}  // namespace

bool inlineBlobMIMEs(std::string_view baseType) {
  return std::find(kInlineBlobMIMEs.begin(), kInlineBlobMIMEs.end(), baseType) !=
         kInlineBlobMIMEs.end();
}

std::string blobBaseType(std::string_view mediaType) {
  // Without a ";" find gives npos, and substr then takes the whole string.
  std::string_view base = mediaType.substr(0, mediaType.find(';'));
  // The cast matters because isspace and tolower are undefined for negative char values.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!base.empty() && space(base.front())) base.remove_prefix(1);
  while (!base.empty() && space(base.back())) base.remove_suffix(1);
  std::string out(base);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<core::HistoryBlob> historyBlob(const core::SessionManager* manager, std::string_view sessionId,
                                      std::string_view blobId) {
  // An empty blob is not an error: handleV2Blob answers it with 404, while a failed read gives
  // 500.
  if (!manager) return core::HistoryBlob{};
  auto session = manager->Get(sessionId);
  auto backend = session ? core::backendFor(*session) : manager->services().backends->named("");
  auto* files = core::offered<core::ConversationFiles>(backend.get());
  if (!files) return core::HistoryBlob{};  // no images of its own the phone fetches
  return files->ReadBlob(std::string(sessionId), blobId);
}

void handleV2Blob(const BlobSources& sources, Request& r, ResponseWriter& w,
                  std::string_view sessionId, std::string_view blobId) {
  if (blobId.empty()) return writePlainError(w, 400, "missing blob id");
  // Tested before blobFor, so uploads are served even when no history lookup is set.
  if (blobId.starts_with(kUploadPrefix)) {
    std::string_view name = blobId.substr(kUploadPrefix.size());
    if (name.empty()) return notFound(w);
    CacheOnSuccess cached(w);
    return serveUploadNamed(sources.uploadsDir, name, r, cached);
  }
  if (!sources.blobFor) return notFound(w);
  auto blob = sources.blobFor(sessionId, blobId);
  if (!blob) return writeJSONError(w, "blob read: " + blob.error().message(), 500);
  // Must come before the headers below, or the 404 would carry the immutable cache header.
  if (blob->data.empty()) return notFound(w);
  std::string type = blob->mediaType.empty() ? "application/octet-stream" : blob->mediaType;
  w.Header().set("X-Content-Type-Options", "nosniff");
  // Only the comparison uses the reduced type; Content-Type keeps its parameters. "image/png;
  // charset=binary" is therefore inline, and the octet-stream fallback an attachment.
  if (!inlineBlobMIMEs(blobBaseType(type))) w.Header().set("Content-Disposition", "attachment");
  w.Header().set("Content-Type", type);
  w.Header().set("Cache-Control", kImmutableCache);
  w.Header().set("Content-Length", std::to_string(blob->data.size()));
  w.WriteHeader(200);
  (void)w.Write(blob->data);
}

}  // namespace vantle::server
