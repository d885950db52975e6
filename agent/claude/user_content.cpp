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

std::string inlineImageType(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') return "";
    if (c != '.') continue;
    std::string ext(path.substr(i));
    for (char& e : ext) e = static_cast<char>(std::tolower(static_cast<unsigned char>(e)));
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".png") return "image/png";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    return "";
  }
  return "";
}

std::string buildImagePrompt(const json::array& images, std::string_view prompt) {
  std::vector<std::string_view> paths;
  for (const json::value& entry : images) {
    if (const json::string* p = pathOf(entry)) paths.emplace_back(p->data(), p->size());
  }
  if (paths.empty()) return std::string(prompt);
  std::string out = "The user attached " + std::to_string(paths.size()) +
                    " file(s). Use your Read tool to view them:\n";
  for (std::string_view p : paths) {
    out += p;
    out += '\n';
  }
  out += '\n';
  out += prompt;
  return out;
}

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
