/*
 * Picks an image's media type from its file extension and puts attachment paths in front of a
 * prompt as text.
 */
#include "agent/core/turn/image_prompt.h"

#include <boost/json.hpp>

#include <cctype>
#include <vector>

namespace vantle::core {

namespace json = boost::json;

std::string inlineImageType(std::string_view path) {
  // Scans from the end, so only the last dot counts: "a/b.PNG" gives ".png" after lowering, while
  // "dir.png/file" meets the slash first and gives "".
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
    if (!entry.is_object()) continue;
    const json::value* p = entry.as_object().if_contains("path");
    if (p && p->is_string()) paths.emplace_back(p->as_string().data(), p->as_string().size());
  }
  // Only usable paths are counted: three entries, one without a text `path`, give "2 file(s)";
  // with none, the prompt gets no header.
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

}  // namespace vantle::core
