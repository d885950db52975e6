// upload_image.h: the history block of an uploaded image.
//
//   auto block = uploadImageBlock(joinPath(dataDir, ".uploads"), "file:///d/.uploads/a.png");
//   // {type "image", blobId "upload-a.png", mediaType "image/png"}
#pragma once

#include <optional>
#include <string_view>

#include "agent/core/store/history.h"

namespace vantle::core {

// uploadImageBlock: an image block for `path` ("file://" prefix allowed) when its folder,
// cleaned, is exactly `uploadsDir` and its extension is an inline image type (png, jpg,
// jpeg, gif, webp, ico, bmp, any case); blobId is "upload-" and the file name as written.
std::optional<ContentBlock> uploadImageBlock(std::string_view uploadsDir, std::string_view path);

}  // namespace vantle::core
