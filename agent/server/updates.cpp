/*
 * Recognises release stamps and deletes leftover downloads. The clean-up sends both the running
 * executable's path and each candidate through the same link resolution before comparing them, so
 * a download that is running is kept even when its name is a link.
 */
#include "agent/server/updates.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "agent/core/config/config.h"
#include "agent/platform/fs.h"
#include "agent/platform/paths.h"

namespace vantle::server {

namespace {

// resolved: the path with symbolic links resolved, or as given when that fails.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

std::string installDir() { return core::defaultDataDir(); }

bool isReleaseVersion(std::string_view version) {
  // The length is tested as well because all_of is true for an empty text. The digits are not
  // checked as a date, so "99999999" passes.
  return version.size() == 8 &&
         std::all_of(version.begin(), version.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

void cleanupUpdateFiles(const std::string& dir) {
  std::string self = executablePath();
  if (!self.empty()) self = resolved(self);
  auto names = listDir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kUpdateFilePrefix)) continue;
    std::string path = joinPath(dir, name);
    if (resolved(path) == self) continue;
    (void)removeFile(path);
  }
}

}  // namespace vantle::server
