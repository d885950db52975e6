#include "agent/server/git_views.h"

#include <dirent.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "agent/platform/fs.h"

namespace vantle::server {

namespace {

constexpr char kUnit = '\x1f';
constexpr char kRecord = '\x1e';
// kMaxDocDepth: a folder is entered while its path below the work folder holds fewer
// separators than this.
constexpr int kMaxDocDepth = 4;

std::string_view trim(std::string_view s, std::string_view chars) {
  size_t a = s.find_first_not_of(chars);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(chars);
  return s.substr(a, b - a + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool skippedDir(std::string_view name) {
  return name == "node_modules" || name == ".git" || name.starts_with('.');
}

// DocBudget: what is left of the documents' total cap.
struct DocBudget {
  size_t left = kMaxDocsTotalBytes;
};

// cutAtCharacter: where `text` may be cut at or before `at` without splitting a UTF-8
// sequence.
size_t cutAtCharacter(std::string_view text, size_t at) {
  if (at >= text.size()) return text.size();
  for (int back = 0; back < 3 && at > 0; ++back) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) break;
    --at;
  }
  return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 ? at + 1 : at;
}

// readDoc: the document record of the regular file `name` in folder `dirFd` (opened
// without following a link), its content cut to kMaxDocBytes and to what `budget` has
// left, with "size" and "truncated" when cut; nullopt when it cannot be read.
std::optional<boost::json::object> readDoc(int dirFd, const char* name, const std::string& path,
                                           DocBudget& budget) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> text;
  size_t limit = 0;  // the bytes taken, at most
  int64_t size = 0;  // the file's bytes, as far as known
  bool cut = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    size = st.st_size;
    limit = std::min({static_cast<size_t>(st.st_size), kMaxDocBytes, budget.left});
    // One byte past the limit tells a file cut (or grown since fstat) from one that fits.
    text.emplace(limit + 1, '\0');
    size_t got = 0;
    while (got < text->size()) {
      ssize_t n = ::read(fd, text->data() + got, text->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (text) {
      cut = got > limit || static_cast<size_t>(st.st_size) > limit;
      size = std::max(size, static_cast<int64_t>(got));
      text->resize(got > limit ? cutAtCharacter(*text, limit) : got);
    }
  }
  ::close(fd);
  if (!text) return std::nullopt;
  budget.left -= text->size();
  boost::json::object doc{{"content", *text}, {"path", path}};
  if (cut) {
    doc["size"] = size;
    doc["truncated"] = true;
  }
  return doc;
}

// walkDocs: the documents of the open folder `dirFd` (its path below the work folder is
// `rel`, "" for the work folder), closing it.
void walkDocs(int dirFd, const std::string& rel, int separators, DocBudget& budget,
              boost::json::array& out) {
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      int depth = rel.empty() ? 0 : separators + 1;
      if (skippedDir(name) || depth >= kMaxDocDepth) continue;
      int sub = ::openat(::dirfd(d), name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walkDocs(sub, path, depth, budget, out);
    } else if (S_ISREG(st.st_mode) && name.ends_with(".md")) {
      if (auto doc = readDoc(::dirfd(d), name.c_str(), path, budget)) out.push_back(std::move(*doc));
    }
  }
  ::closedir(d);
}

// kQuietSettings: settings over the repository's own that keep a view from starting any
// command the repository names: the file-system monitor, hooks (an index refresh runs
// post-index-change), a pager, signature checks, and any transport (a partial clone
// fetches missing objects).
constexpr std::pair<std::string_view, std::string_view> kQuietSettings[] = {
    {"core.fsmonitor", "false"},       {"core.hooksPath", "/dev/null"},
    {"core.pager", "cat"},             {"log.showSignature", "false"},
    {"protocol.allow", "never"},
};

// filterDrivers: the names of the clean/smudge filters the repository's own configuration
// defines (its local and work-tree files and what they include); the user's own drivers,
// such as a large-file filter, keep working. Reading configuration runs nothing.
std::vector<std::string> filterDrivers(const std::string& dir, const ExecLimits& limits,
                                       const std::vector<std::string>& env) {
  std::string out = execCmd(dir, "git",
                            {"--no-pager", "config", "--show-scope", "-z", "--name-only",
                             "--get-regexp", "^filter\\."},
                            limits, env);
  std::vector<std::string_view> fields = split(out, '\0');
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {  // scope, then key
    if (fields[i] != "local" && fields[i] != "worktree") continue;
    // "filter.<driver>.<setting>"; the driver name may itself hold dots.
    std::string_view key = fields[i + 1];
    size_t first = key.find('.'), last = key.rfind('.');
    if (first == std::string_view::npos || last <= first) continue;
    std::string name(key.substr(first + 1, last - first - 1));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// gitEnv: the environment that puts `settings` over the repository's own.
std::vector<std::string> gitEnv(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> env = {"GIT_PAGER=cat", "GIT_OPTIONAL_LOCKS=0",
                                  "GIT_CONFIG_COUNT=" + std::to_string(settings.size())};
  for (size_t i = 0; i < settings.size(); ++i) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + settings[i].first);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + settings[i].second);
  }
  return env;
}

// repositoryTop: the folder at or above `dir` that holds the ".git" git finds from `dir`,
// with links resolved; nullopt when there is none.
std::optional<std::string> repositoryTop(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string at = real;
  ::free(real);
  for (;;) {
    struct stat st;
    if (::lstat((at == "/" ? std::string("/.git") : at + "/.git").c_str(), &st) == 0 &&
        (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      return at;
    }
    if (at == "/") return std::nullopt;
    at = dirName(at);
  }
}

// pinnedWorkTree: the work tree the views read: the folder that holds the repository's
// ".git". A repository whose own settings (core.worktree) put its work tree anywhere
// else could show files outside the project through its index, so it gets nullopt, as
// does a folder in no repository.
std::optional<std::string> pinnedWorkTree(const std::string& dir, const ExecLimits& limits,
                                          const std::vector<std::string>& env) {
  std::optional<std::string> top = repositoryTop(dir);
  if (!top) return std::nullopt;
  // The work tree as the repository's settings make it; reading it reads no file of it.
  std::string shown(trim(execCmd(dir, "git", {"--no-pager", "rev-parse", "--show-toplevel"}, limits, env),
                         " \t\r\n"));
  if (shown != *top) return std::nullopt;
  return top;
}

// gitQuiet: `git` with `args` in `dir`, no pager, with kQuietSettings and every filter
// driver emptied, and its work tree pinned (pinnedWorkTree; "" when refused). The settings
// go in the environment (GIT_CONFIG_COUNT and its pairs), where a driver name holding "="
// cannot be misread as a value, and reach any git that this one starts.
std::string gitQuiet(const std::string& dir, std::vector<std::string> args,
                     const ExecLimits& limits) {
  std::vector<std::pair<std::string, std::string>> settings(std::begin(kQuietSettings),
                                                            std::end(kQuietSettings));
  std::optional<std::string> workTree = pinnedWorkTree(dir, limits, gitEnv(settings));
  if (!workTree) return "";
  for (const std::string& driver : filterDrivers(dir, limits, gitEnv(settings))) {
    for (std::string_view key : {"clean", "smudge", "process"}) {
      settings.emplace_back("filter." + driver + "." + std::string(key), "");
    }
    settings.emplace_back("filter." + driver + ".required", "false");
  }
  std::vector<std::string> env = gitEnv(settings);
  env.push_back("GIT_WORK_TREE=" + *workTree);
  args.insert(args.begin(), "--no-pager");
  return execCmd(dir, "git", std::move(args), limits, env);
}

}  // namespace

std::string gitBranch(const std::string& dir, const ExecLimits& limits) {
  return std::string(
      trim(gitQuiet(dir, {"rev-parse", "--abbrev-ref", "HEAD"}, limits), " \t\r\n"));
}

std::string gitDiff(const std::string& dir, const ExecLimits& limits) {
  // No external diff or text conversion programs, and no git run inside submodules.
  // "--" keeps a file named HEAD from making the revision ambiguous.
  return gitQuiet(dir,
                  {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty",
                   "--no-color", "HEAD", "--"},
                  limits);
}

boost::json::array parseGitLog(std::string_view out) {
  boost::json::array commits;
  for (std::string_view piece : split(out, kRecord)) {
    piece = trim(piece, "\r\n");
    if (piece.empty()) continue;
    auto f = split(piece, kUnit);
    if (f.size() < 8) continue;
    int64_t ts = 0;
    if (std::from_chars(f[4].data(), f[4].data() + f[4].size(), ts).ec != std::errc{}) ts = 0;
    commits.push_back(boost::json::object{{"author", f[2]},
                                          {"date", f[5]},
                                          {"email", f[3]},
                                          {"hash", f[0]},
                                          {"refs", f[7]},
                                          {"short", f[1]},
                                          {"subject", f[6]},
                                          {"ts", ts}});
  }
  return commits;
}

boost::json::object gitLog(const std::string& dir, int count, const ExecLimits& limits) {
  std::string branch = gitBranch(dir, limits);
  std::string format = "--pretty=format:%H\x1f%h\x1f%an\x1f%ae\x1f%at\x1f%cI\x1f%s\x1f%D\x1e";
  std::string out = gitQuiet(dir, {"log", "-n" + std::to_string(count), format, "--"}, limits);
  return boost::json::object{{"branch", branch}, {"commits", parseGitLog(out)}};
}

boost::json::array findMarkdownDocs(const std::string& dir) {
  boost::json::array out;
  if (skippedDir(baseName(dir))) return out;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DocBudget budget;
  if (fd >= 0) walkDocs(fd, "", 0, budget, out);
  return out;
}

}  // namespace vantle::server
