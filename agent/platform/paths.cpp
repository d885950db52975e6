#include "agent/platform/paths.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vantle {

std::string homeDir() {
  if (auto h = lookupEnv("HOME"); h && !h->empty()) return *h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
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
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string hostName() {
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
