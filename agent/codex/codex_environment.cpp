#include "agent/codex/codex_environment.h"

#include <limits.h>
#include <stdlib.h>

#include "agent/platform/fs.h"

namespace vantle::codex {

namespace {

// valueOf: the value of `name` in `env`; "" when absent.
std::string valueOf(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

void drop(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
  });
}

// resolved: the clean path with its links resolved, as Codex compares it; the clean path
// when it does not exist.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : cleanPath(path);
}

// inside: whether `path` is `folder` or lies under it.
bool inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

std::string codexHomeOf(const std::vector<std::string>& env) {
  if (std::string home = valueOf(env, "CODEX_HOME"); !home.empty()) return home;
  const std::string home = valueOf(env, "HOME");
  return home.empty() ? std::string() : joinPath(home, ".codex");
}

std::vector<std::string> codexEnvironment(std::vector<std::string> env, const std::string& selfExe,
                                          const std::string& ownTmp) {
  drop(env, "VANTLE_BIN");
  env.push_back("VANTLE_BIN=" + selfExe);
  const std::string home = codexHomeOf(env);
  std::string tmp = valueOf(env, "TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  if (!ownTmp.empty() && !home.empty() && inside(resolved(home), resolved(tmp))) {
    drop(env, "TMPDIR");
    env.push_back("TMPDIR=" + ownTmp);
  }
  return env;
}

}  // namespace vantle::codex
