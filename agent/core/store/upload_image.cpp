/*
 * Decides from a path's folder and extension whether an upload becomes an inline image block, and
 * derives the block's ID and media type from the file name.
 */
#include "agent/core/store/upload_image.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "agent/platform/fs.h"
#include "agent/platform/net/mime.h"

namespace vantle::core {

std::optional<ContentBlock> uploadImageBlock(std::string_view uploadsDir, std::string_view path) {
  static constexpr std::array<std::string_view, 7> kInline = {"png", "jpg", "jpeg", "gif",
                                                              "webp", "ico", "bmp"};
  if (path.starts_with("file://")) path.remove_prefix(7);
  if (path.empty() || dirName(path) != cleanPath(uploadsDir)) return std::nullopt;
  std::string name = baseName(path);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  // Only the extension is lowered: a.PNG matches as png and takes its media type from that, while
  // blobId stays upload-a.PNG. The unsigned char parameter matters because tolower is undefined
  // for negative char values.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kInline.begin(), kInline.end(), ext) == kInline.end()) return std::nullopt;
  return ContentBlock{.type = "image",
                      .blobId = "upload-" + name,
                      .mediaType = contentTypeByExtension("." + ext)};
}

}  // namespace vantle::core
