// user_content.h: the user message a Claude turn sends, with its image attachments.
//
// An attachment whose extension names an image type the model reads inline is sent as a
// base64 image block; every other attachment (and an image that cannot be read) becomes a
// path line in the prompt for the CLI's Read tool. The Codex and Cursor backends use
// inlineImageType and buildImagePrompt for their own prompts.
//
//   boost::json::value content = buildUserContent(turn.prompt, turn.images);
//   writer.writeJSON(userMessageRecord(content));
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "agent/core/turn/image_prompt.h"

namespace vantle::claude {

using core::buildImagePrompt;
using core::inlineImageType;

// buildUserContent: the `content` of a user message: the text as a plain string, or, when
// at least one image was inlined, an array of a text block (left out when the text is
// empty) followed by the image blocks in attachment order. Entries that are not objects
// with a non-empty text `path` are skipped.
boost::json::value buildUserContent(std::string_view prompt, const boost::json::array& images);

// userMessageRecord: {"message": {"content": ..., "role": "user"}, "type": "user"}.
boost::json::object userMessageRecord(boost::json::value content);

}  // namespace vantle::claude
