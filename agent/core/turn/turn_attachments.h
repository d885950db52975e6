// turn_attachments.h: the one rule by which every backend sends a turn's images.
//
// An attachment whose extension names an inline image type is sent as an image only when
// it is a regular file directly in the data folder's uploads folder, at most
// kMaxInlineImageBytes long. The file is opened without following a link and without
// blocking (a FIFO named "x.png" is refused at once, so a stop still ends the turn). Every
// other attachment, and every image the rule refuses, goes into the attachment note of the
// prompt (buildImagePrompt), which the CLI reads, if at all, with its own tools and their
// permissions; the user is told why each refused image was not sent.
//
//   core::TurnAttachments sorted = core::sortAttachments(turn.images, core::uploadsDirOf(s),
//                                                        core::ImageBytes::kRead);
//   core::reportRefusedImages(s, sorted);   // before the turn's first event
//   ... sorted.images (path, type, bytes), buildImagePrompt(sorted.kept, turn.prompt)
#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"

namespace vantle::core {

class Session;

// kMaxInlineImageBytes: the largest image file sent inline (20 MiB).
inline constexpr int64_t kMaxInlineImageBytes = int64_t{20} << 20;

// ImageBytes: whether the rule reads an accepted image (a backend that sends the bytes) or
// only checks it (a backend whose CLI reads the file by its path).
enum class ImageBytes { kRead, kCheckOnly };

// InlineImage: an image attachment the rule accepted.
struct InlineImage {
  std::string path;      // as the attachment named it
  std::string mimeType;  // inlineImageType of the path
  std::string bytes;     // the file's content; empty with ImageBytes::kCheckOnly
};

// TurnAttachments: a turn's attachments sorted by the rule.
struct TurnAttachments {
  std::vector<InlineImage> images;   // to send as images, in attachment order
  boost::json::array kept;           // for the attachment note, in attachment order
  std::vector<std::string> refused;  // for the user: why an image was not sent, one each
};

// inlineUpload: `path` (whose extension must be an inline image type) as an InlineImage,
// or the reason it is refused ("it is not a file uploaded to the agent", "it is a link",
// "it is not a regular file", "it is larger than 20 MiB", or why it could not be opened
// or read). Never blocks on a special file.
Result<InlineImage> inlineUpload(std::string_view path, std::string_view uploadsDir, ImageBytes bytes,
                                 int64_t maxBytes = kMaxInlineImageBytes);

// sortAttachments: applies the rule to each attachment that is an object with a non-empty
// text `path`; other entries are skipped. With `acceptsImages` false (a CLI that takes no
// images) every such attachment goes to the note and nothing is refused.
TurnAttachments sortAttachments(const boost::json::array& attachments, std::string_view uploadsDir,
                                ImageBytes bytes, bool acceptsImages = true);

// uploadsDirOf: the session's uploads folder ("<dataDir>/.uploads"); "" without a manager,
// which makes the rule refuse every image.
std::string uploadsDirOf(const Session& session);

// reportRefusedImages: logs each refusal and shows it to the user as an error event of the
// session's live stream ("Image <path> was not sent: <reason>"). Takes the session's mu
// briefly; call it with no lock held.
void reportRefusedImages(Session& session, const TurnAttachments& attachments);

}  // namespace vantle::core
