// user_content.h: the user message a Claude turn sends, with its image attachments.
//
// The attachments are sorted by the rule every backend follows (turn_attachments.h): an
// image it accepts is sent as a base64 image block; every other attachment (and an image
// it refuses) becomes a path line in the prompt for the CLI's Read tool.
//
//   core::TurnAttachments sorted =
//       core::sortAttachments(turn.images, core::uploadsDirOf(s), core::ImageBytes::kRead);
//   boost::json::value content = buildUserContent(turn.prompt, sorted);
//   writer.writeJSON(userMessageRecord(content));
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "agent/core/turn/image_prompt.h"
#include "agent/core/turn/turn_attachments.h"

namespace vantle::claude {

using core::buildImagePrompt;
using core::inlineImageType;

// buildUserContent: the `content` of a user message: the text (the prompt, after the note
// of the kept attachments) as a plain string, or, when an image was accepted, an array of
// a text block (left out when the text is empty) followed by the image blocks in
// attachment order.
boost::json::value buildUserContent(std::string_view prompt, const core::TurnAttachments& attachments);

// userMessageRecord: {"message": {"content": ..., "role": "user"}, "type": "user"}.
boost::json::object userMessageRecord(boost::json::value content);

}  // namespace vantle::claude
