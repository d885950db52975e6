#include "agent/claude/project_dirs.h"

#include <sys/stat.h>

namespace vantle::claude {

namespace {

constexpr std::string_view kJSONL = ".jsonl";
constexpr size_t kMinSessionID = 32;

bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// utf8Length: the bytes of the well-formed UTF-8 character at the start of `s`, or 1 when
// none starts there (a stray byte counts as a character of its own).
size_t utf8Length(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
           : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::string claudeProjectDirName(std::string_view path) {
  std::string name;
  name.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    if (asciiAlnum(path[i])) {
      name += path[i++];
      continue;
    }
    // The CLI counts characters in UTF-16: one outside the Basic Multilingual Plane (four
    // bytes in UTF-8) is two of them, so two "-".
    const size_t n = utf8Length(path.substr(i));
    name.append(n == 4 ? 2 : 1, '-');
    i += n;
  }
  return name;
}

std::string projectPathFromDirName(std::string_view name) {
  std::string path(name);
  for (char& c : path) {
    if (c == '-') c = '/';
  }
  return path;
}

bool isTranscriptName(std::string_view name) { return name.ends_with(kJSONL); }

bool isSessionTranscriptName(std::string_view name) {
  return isTranscriptName(name) && name.size() - kJSONL.size() >= kMinSessionID;
}

std::string_view transcriptID(std::string_view name) {
  return isTranscriptName(name) ? name.substr(0, name.size() - kJSONL.size()) : name;
}

std::chrono::system_clock::time_point timeOf(const struct timespec& t) {
  auto since = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

std::optional<std::chrono::system_clock::time_point> fileModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return timeOf(st.st_mtim);
}

}  // namespace vantle::claude
