// image_prompt.h: how a turn's attachments reach a CLI that reads images inline or
// through its own file tool; shared by every backend.
//
//   if (!inlineImageType(path).empty()) ... send the image itself
//   std::string text = buildImagePrompt(otherAttachments, turn.prompt);
#pragma once

#include <boost/json/array.hpp>

#include <string>
#include <string_view>

namespace vantle::core {

// inlineImageType: "image/jpeg", "image/png", "image/gif" or "image/webp" by the path's
// extension (any case: ".jpg", ".jpeg", ".png", ".gif", ".webp"); "" for anything else,
// for a name without a dot, and when a "/" or "\" comes after the last dot.
std::string inlineImageType(std::string_view path);

// buildImagePrompt: `prompt` unchanged when no entry of `images` is an object with a text
// `path`; otherwise "The user attached N file(s). Use your Read tool to view them:\n", one
// path per line, a blank line, then the prompt.
std::string buildImagePrompt(const boost::json::array& images, std::string_view prompt);

}  // namespace vantle::core
