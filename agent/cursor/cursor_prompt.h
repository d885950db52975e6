// cursor_prompt.h: the content blocks of a Cursor prompt: the text, then the inlined images.
//
// An image attachment is sent as the image itself only when the agent accepts images and
// the file is a stored upload (a plain file directly in the uploads folder); any other
// attachment, an upload that cannot be read and any path outside that folder become the
// attachment note in the text, so the agent reads them, if at all, through its own tools
// and their permissions rather than through this server.
//
//   json::array blocks = cursorPrompt(init.promptImage, turn, joinPath(dataDir, ".uploads"));
#pragma once

#include <boost/json/array.hpp>

#include <string>

namespace vantle::core {
struct queuedTurn;
}

namespace vantle::cursor {

// cursorPrompt: [{type "text", text}] followed by one {type "image", data (base64),
// mimeType} per inlined image; the text block is left out only when it is empty and an
// image was inlined.
boost::json::array cursorPrompt(bool acceptsImages, const core::queuedTurn& turn, const std::string& uploadsDir);

}  // namespace vantle::cursor
