#include "agent/claude/user_content.h"

#include <cctype>
#include <vector>

#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"

namespace vantle::claude {

namespace json = boost::json;

namespace {

// pathOf: the entry's `path` when the entry is an object whose `path` is text.
const json::string* pathOf(const json::value& entry) {
  if (!entry.is_object()) return nullptr;
  const json::value* p = entry.as_object().if_contains("path");
  return p && p->is_string() ? &p->as_string() : nullptr;
}

}  // namespace

json::value buildUserContent(std::string_view prompt, const json::array& images) {
  json::array imageBlocks;
  json::array fallback;
  for (const json::value& entry : images) {
    const json::string* p = pathOf(entry);
    if (!p || p->empty()) continue;
    std::string path(p->data(), p->size());
    std::string type = inlineImageType(path);
    if (type.empty()) {
      fallback.push_back(entry);
      continue;
    }
    auto bytes = readFile(path);
    if (!bytes) {
      logf("image read failed ({}), falling back to Read tool: {}", path, bytes.error().message());
      fallback.push_back(entry);
      continue;
    }
    imageBlocks.push_back(json::object{
        {"source", json::object{{"data", base64Encode(*bytes)},
                                {"media_type", type},
                                {"type", "base64"}}},
        {"type", "image"}});
  }
  std::string text = fallback.empty() ? std::string(prompt) : buildImagePrompt(fallback, prompt);
  if (imageBlocks.empty()) return json::string(text);
  json::array content;
  if (!text.empty()) content.push_back(json::object{{"text", text}, {"type", "text"}});
  for (json::value& b : imageBlocks) content.push_back(std::move(b));
  return content;
}

json::object userMessageRecord(json::value content) {
  return json::object{
      {"message", json::object{{"content", std::move(content)}, {"role", "user"}}},
      {"type", "user"}};
}

}  // namespace vantle::claude
