#include "agent/cursor/cursor_prompt.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/core/session/session.h"
#include "agent/core/turn/image_prompt.h"
#include "agent/platform/encoding.h"
#include "agent/platform/error.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"

namespace vantle::cursor {

namespace json = boost::json;

namespace {

// readUpload: the bytes of a regular file directly in `uploadsDir`, never through a
// symbolic link; nullopt for anything else.
std::optional<std::string> readUpload(const std::string& path, const std::string& uploadsDir) {
  if (uploadsDir.empty() || dirName(path) != cleanPath(uploadsDir) || !isPlainFileName(baseName(path))) {
    return std::nullopt;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    if (n == 0) out = std::move(data);
  }
  ::close(fd);
  return out;
}

}  // namespace

json::array cursorPrompt(bool acceptsImages, const core::queuedTurn& turn, const std::string& uploadsDir) {
  json::array images;
  json::array kept;
  for (const json::value& entry : turn.images) {
    if (!entry.is_object()) continue;
    const json::value* p = entry.as_object().if_contains("path");
    const std::string path = p && p->is_string() ? std::string(p->as_string()) : std::string();
    const std::string type = core::inlineImageType(path);
    if (acceptsImages && !type.empty()) {
      if (auto bytes = readUpload(path, uploadsDir)) {
        images.push_back(json::object{{"data", base64Encode(*bytes)}, {"mimeType", type}, {"type", "image"}});
        continue;
      }
      logf("cursor: image {} is not a readable upload; sent as a path", path);
    }
    kept.push_back(entry);
  }
  const std::string text = kept.empty() ? turn.prompt : core::buildImagePrompt(kept, turn.prompt);
  json::array blocks;
  if (!text.empty() || images.empty()) blocks.push_back(json::object{{"text", text}, {"type", "text"}});
  for (json::value& image : images) blocks.push_back(std::move(image));
  return blocks;
}

}  // namespace vantle::cursor
