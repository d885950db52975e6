/*
 * Turns a prompt and its sorted attachments into content blocks, with kept attachments folded into
 * the text and images following as base64.
 */
#include "agent/cursor/cursor_prompt.h"

#include <boost/json.hpp>

#include "agent/core/turn/image_prompt.h"
#include "agent/platform/encoding.h"

namespace vantle::cursor {

namespace json = boost::json;

json::array cursorPrompt(std::string_view prompt, const core::TurnAttachments& attachments) {
  const std::string text = attachments.kept.empty() ? std::string(prompt)
                                                    : core::buildImagePrompt(attachments.kept, prompt);
  json::array blocks;
  // An empty prompt without images still gives one text block, so the result is never an empty
  // list.
  if (!text.empty() || attachments.images.empty()) {
    blocks.push_back(json::object{{"text", text}, {"type", "text"}});
  }
  for (const core::InlineImage& image : attachments.images) {
    blocks.push_back(json::object{{"data", base64Encode(image.bytes)}, {"mimeType", image.mimeType}, {"type", "image"}});
  }
  return blocks;
}

}  // namespace vantle::cursor
