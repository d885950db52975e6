/*
 * Builds the JSON of one user message in two steps: the prompt and its sorted attachments become
 * the content value, which is then wrapped unchanged in the record.
 */
#include "agent/claude/user_content.h"

#include "agent/platform/encoding.h"

namespace vantle::claude {

namespace json = boost::json;

json::value buildUserContent(std::string_view prompt, const core::TurnAttachments& attachments) {
  std::string text =
      attachments.kept.empty() ? std::string(prompt) : buildImagePrompt(attachments.kept, prompt);
  // With no image the content stays a string, even "" for an empty prompt; an empty prompt with
  // one image gives an array holding just the image block.
  if (attachments.images.empty()) return json::string(text);
  json::array content;
  if (!text.empty()) content.push_back(json::object{{"text", text}, {"type", "text"}});
  for (const core::InlineImage& image : attachments.images) {
    content.push_back(json::object{
        {"source", json::object{{"data", base64Encode(image.bytes)},
                                {"media_type", image.mimeType},
                                {"type", "base64"}}},
        {"type", "image"}});
  }
  return content;
}

json::object userMessageRecord(json::value content) {
  return json::object{
      {"message", json::object{{"content", std::move(content)}, {"role", "user"}}},
      {"type", "user"}};
}

}  // namespace vantle::claude
