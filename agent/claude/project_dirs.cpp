#include "agent/claude/project_dirs.h"

#include <sys/stat.h>

namespace vantle::claude {

namespace {

constexpr std::string_view kJSONL = ".jsonl";
constexpr size_t kMinSessionID = 32;

bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string claudeProjectDirName(std::string_view path) {
  std::string name(path);
  for (char& c : name) {
    if (!asciiAlnum(c)) c = '-';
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
