// blobs.h: the blob endpoint, the bytes of an image that a session's history names.
//
// GET <session>/blobs/<blob ID>: "upload-<name>" names a stored upload (reached only by a
// plain file name, whatever the session); any other ID names an image of the session's
// history, as its backend reads it (Claude: the SHA-256 of its base64 text in the
// transcript). A blob ID names fixed bytes, so a served blob carries a one-year immutable
// cache header; an error reply never does, so a blob that appears later is not hidden by a
// cached 404.
//
//   BlobSources blobs{.uploadsDir = uploadsDir(dataDir), .blobFor = find};
//   routes.blob = [blobs](std::string_view id, std::string_view blob, Request& r,
//                         ResponseWriter& w) { handleV2Blob(blobs, r, w, id, blob); };
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/core/session/session_manager.h"
#include "agent/core/turn/backend.h"
#include "agent/platform/error.h"
#include "agent/platform/net/http_types.h"

namespace vantle::server {

// kImmutableCache: the Cache-Control of a served blob.
inline constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";

// inlineBlobMIMEs: whether a media type (lower case, without parameters) is served for
// display: image/png, image/jpeg, image/gif, image/webp, image/bmp, image/x-icon and
// image/vnd.microsoft.icon. Every other type is served as an attachment.
bool inlineBlobMIMEs(std::string_view baseType);

// blobBaseType: the part of a media type before its first ";", trimmed of white space and
// lower-cased ("Image/PNG; q=1" gives "image/png").
std::string blobBaseType(std::string_view mediaType);

// BlobSources: where blobs come from.
struct BlobSources {
  std::string uploadsDir{};  // the stored uploads
  // blobFor: the image of a session ID's history (its backend's ReadBlob); empty: none.
  std::function<Result<core::HistoryBlob>(std::string_view sessionId, std::string_view blobId)> blobFor{};
};

// historyBlob: the image `blobId` of the history of `sessionId`, read by the session's
// backend, or by the registry's default one for an ID that no session has; none without
// a manager.
Result<core::HistoryBlob> historyBlob(const core::SessionManager* manager, std::string_view sessionId,
                                      std::string_view blobId);

// handleV2Blob: the endpoint. Empty ID: 400 "missing blob id" (plain text). An upload:
// served as the uploads route serves it. A transcript image: its bytes with its media type
// ("application/octet-stream" when it has none), "X-Content-Type-Options: nosniff",
// "Content-Disposition: attachment" unless inline; 500 "blob read: <cause>" when the
// transcript cannot be read. Not found, or an upload name holding "/" or "..": 404
// "404 page not found" (plain text). The cache header goes only on a success.
void handleV2Blob(const BlobSources& sources, Request& r, ResponseWriter& w,
                  std::string_view sessionId, std::string_view blobId);

}  // namespace vantle::server
