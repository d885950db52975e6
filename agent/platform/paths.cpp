/*
 * Finds the user's folders, the running program and the host name from environment variables, the
 * password database and system calls. Environment reads all end in lookupEnv, which tells unset
 * from empty; getEnv merges the two for callers that treat them alike. The config and data folders
 * go through xdgDir and then homeDir.
 */
#include "agent/platform/paths.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vantle {

std::string homeDir() {
  if (auto h = lookupEnv("HOME"); h && !h->empty()) return *h;
  // Holds the strings that pw points into, so pw_dir is copied into the result before this goes
  // away.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry also gives 0; only a null found tells that case apart.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

namespace {

// xdgDir: the XDG variable when it holds an absolute path, else <home>/<fallback>.
std::string xdgDir(const std::string& var, std::string_view fallback) {
  std::string v = getEnv(var);
  if (!v.empty() && v[0] == '/') return v;
  std::string home = homeDir();
  if (home.empty()) return {};
  return home + "/" + std::string(fallback);
}

}  // namespace

std::string userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

std::string userDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

std::string tempDir() {
  std::string t = getEnv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::string executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  // readlink writes no terminating zero, so the length has to come from n.
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string absoluteProgramPath(std::string_view argv0, std::string_view cwd,
                                std::string_view pathList) {
  if (argv0.empty() || argv0.front() == '/') return std::string(argv0);
  if (argv0.find('/') != std::string_view::npos) {
    // With cwd "/srv", "./bin/app" becomes "/srv/bin/app". One leading "./" is dropped; ".." parts
    // stay.
    std::string out(cwd);
    if (out.empty() || out.back() != '/') out += '/';
    if (argv0.starts_with("./")) argv0.remove_prefix(2);
    return out + std::string(argv0);
  }
  while (!pathList.empty()) {
    size_t colon = pathList.find(':');
    // Without a colon, substr takes the whole rest and the list then becomes empty, which ends the
    // loop.
    std::string_view dir = pathList.substr(0, colon);
    pathList = colon == std::string_view::npos ? std::string_view() : pathList.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // a relative entry would not be absolute
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += argv0;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string(argv0);
}

std::string selfProgramPath() {
  if (std::string exe = executablePath(); !exe.empty()) return exe;
  char cwd[PATH_MAX + 1];
  const char* dir = ::getcwd(cwd, sizeof cwd);
  return absoluteProgramPath(program_invocation_name ? program_invocation_name : "",
                             dir ? dir : "", getEnv("PATH"));
}

std::string hostName() {
  // Zero-filled and passed one byte short, so the name is terminated even when cut.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string getEnv(const std::string& name) { return lookupEnv(name).value_or(std::string()); }

std::optional<std::string> lookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace vantle
