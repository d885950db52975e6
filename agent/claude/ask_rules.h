// ask_rules.h: the user's "ask" permission rules from the Claude settings files.
//
// A rule is a tool name ("Edit") or a tool name with an argument in parentheses: a prefix
// form "Bash(git push:*)", a glob form "Bash(npm run *)", a domain "WebFetch(domain:x.com)"
// or a gitignore-style path "Edit(src/**)", "Read(./.env)", "Read(~/x)", "Read(//etc/x)".
// A matching rule makes the agent put the tool to the phone even where it would otherwise
// allow it. The matcher follows the CLI's own rules where it can and errs towards asking:
// where the CLI asks, the agent asks too. Rules come from the user's
// and the project's .claude/settings.json and settings.local.json and are cached per
// project folder for 5 seconds.
//
//   AskRuleCache cache;
//   if (cache.asks(project, "Bash", input)) { /* ask the phone */ }
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantle::claude {

// askSettingsFiles: ~/.claude/settings.json and settings.local.json (when the home folder
// is known), then the same two under <project>/.claude (when `project` is not empty).
std::vector<std::string> askSettingsFiles(const std::string& homeDir, const std::string& project);

// readAskRules: the texts at permissions.ask of one settings file; nothing when the file is
// missing, unreadable, no JSON, or the list is not a list of texts.
std::vector<std::string> readAskRules(const std::string& path);

// splitRule: (tool name, argument) of a trimmed rule; the argument is what stands between
// the first "(" and a final ")", else empty.
std::pair<std::string, std::string> splitRule(std::string_view rule);

// globMatch: the whole text matches the pattern, where each "*" stands for any run of
// characters without a line feed and every other character for itself.
bool globMatch(std::string_view pattern, std::string_view text);

// AskPlace: where path rules are resolved: the project the settings belong to (and the
// tool's working folder), and the user's home folder.
struct AskPlace {
  std::string project{};
  std::string home{};
};

// ruleArgMatches: whether the argument matches the input's values: Bash's `command`; the
// file_path, notebook_path or path of a file tool; else the non-empty texts of command,
// file_path, path, url, pattern. "P:*" matches P itself and P followed by a blank and
// more. For Bash, a compound command also matches when any of its commands does, split at
// ";", "&", "|", line feeds, parentheses and backquotes and taken after leading "VAR=value"
// words, so "cd x && git push", "echo $(git push)" and "FOO=1 git push" all ask for
// "Bash(git push:*)". For WebFetch "domain:D" matches a URL on D or below it; for file
// tools the argument is a path pattern resolved at `at`.
bool ruleArgMatches(std::string_view argument, std::string_view tool,
                    const boost::json::value& input, const AskPlace& at = {});

// matchesAskRule: whether any rule covers the tool (an Edit rule covers Write, MultiEdit
// and NotebookEdit, a Read rule Grep, Glob and LS) without an argument, or with one that
// matches. False for an empty tool name.
bool matchesAskRule(const std::vector<std::string>& rules, std::string_view tool,
                    const boost::json::value& input, const AskPlace& at = {});

// AskRuleCache: the rules of each project folder, read at most once per `maxAge`. The
// lock is held while the files are read, so concurrent lookups read them once. `now` and
// `home` are injectable for tests (empty: the steady clock and the user's home folder).
class AskRuleCache {
 public:
  struct Options {
    std::chrono::milliseconds maxAge{5000};
    std::function<std::chrono::steady_clock::time_point()> now{};
    std::function<std::string()> home{};
  };
  AskRuleCache() : AskRuleCache(Options{}) {}
  explicit AskRuleCache(Options options) : options_(std::move(options)) {}

  // rulesFor: the rules of `project`, from the cache or freshly read.
  std::vector<std::string> rulesFor(const std::string& project);
  // asks: whether a rule of `project` asks for the tool call, paths resolved at the project
  // and the home folder.
  bool asks(const std::string& project, std::string_view tool, const boost::json::value& input);

 private:
  struct Entry {
    std::vector<std::string> rules;
    std::chrono::steady_clock::time_point readAt;
  };
  Options options_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace vantle::claude
