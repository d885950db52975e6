// cursor_prompt.h: the content blocks of a Cursor prompt: the text, then the inlined images.
//
// The attachments are sorted by the rule every backend follows (core::sortAttachments,
// reading, with the agent's image capability): an image it accepts is sent as the image
// itself; any other attachment, and an image it refuses, becomes the attachment note in the
// text, so the agent reads them, if at all, through its own tools and their permissions
// rather than through this server.
//
//   json::array blocks = cursorPrompt(turn.prompt, core::sortAttachments(turn.images, uploads,
//                                     core::ImageBytes::kRead, init.promptImage));
#pragma once

#include <boost/json/array.hpp>

#include <string_view>

#include "agent/core/turn/turn_attachments.h"

namespace vantle::cursor {

// cursorPrompt: [{type "text", text}] followed by one {type "image", data (base64),
// mimeType} per accepted image; the text block is left out only when it is empty and an
// image was inlined.
boost::json::array cursorPrompt(std::string_view prompt, const core::TurnAttachments& attachments);

}  // namespace vantle::cursor
