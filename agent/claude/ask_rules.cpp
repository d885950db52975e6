#include "agent/claude/ask_rules.h"

#include <algorithm>
#include <cctype>

#include <boost/json/object.hpp>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/paths.h"

namespace vantle::claude {

namespace json = boost::json;

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// valueMatches: the prefix form "P:*" matches P and P followed by a blank and more; a
// pattern ending in " *" with no other star also matches what stands before the blank
// ("ls *" matches "ls"); any other pattern is a glob.
bool valueMatches(std::string_view argument, std::string_view value) {
  if (value.empty()) return false;
  if (argument.ends_with(":*")) {
    std::string_view p = argument.substr(0, argument.size() - 2);
    return value == p || (value.size() > p.size() && value.starts_with(p) && isSpace(value[p.size()]));
  }
  if (argument.ends_with(" *") && argument.find('*') == argument.size() - 1 &&
      value == argument.substr(0, argument.size() - 2)) {
    return true;
  }
  return globMatch(argument, value);
}

// splitShell: the parts of a shell line between the places where a new command may start:
// ";", "&", "|" (single or doubled), line feeds, parentheses (subshells and "$( )") and
// backquotes; trimmed, empty ones left out. Quotes are not looked at: a separator inside
// quotes only makes more parts, so a rule asks more often, never less.
std::vector<std::string_view> splitShell(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  auto push = [&](size_t end) {
    std::string_view part = trim(line.substr(start, end - start));
    if (!part.empty()) parts.push_back(part);
  };
  for (size_t i = 0; i < line.size(); ++i) {
    switch (line[i]) {
      case ';': case '&': case '|': case '\n': case '\r': case '(': case ')': case '`':
        push(i);
        start = i + 1;
        break;
      default: break;
    }
  }
  push(line.size());
  return parts;
}

// isAssignment: a word "NAME=value" that sets a variable for the command after it.
bool isAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// withoutLeadingWords: the command after its leading variable assignments and the shell
// words that only introduce a command ("{", "!", "then", "do", "else", "if", "while",
// "until", "time").
std::string_view withoutLeadingWords(std::string_view command) {
  static constexpr std::string_view kIntroducers[] = {"{", "!", "then", "do", "else", "elif",
                                                      "if", "while", "until", "time"};
  for (;;) {
    command = trim(command);
    size_t end = 0;
    while (end < command.size() && !isSpace(command[end])) ++end;
    std::string_view word = command.substr(0, end);
    bool skip = isAssignment(word) ||
                std::find(std::begin(kIntroducers), std::end(kIntroducers), word) != std::end(kIntroducers);
    if (!skip || end == command.size()) return command;
    command.remove_prefix(end);
  }
}

bool bashMatches(std::string_view argument, std::string_view command) {
  if (valueMatches(argument, command)) return true;
  for (std::string_view part : splitShell(command)) {
    if (valueMatches(argument, part) || valueMatches(argument, withoutLeadingWords(part))) return true;
  }
  return false;
}

// The tools a rule's name covers: an Edit rule stands for every tool that changes files,
// a Read rule for every tool that reads them, as the CLI applies them.
bool coversTool(std::string_view name, std::string_view tool) {
  if (name == tool) return true;
  if (name == "Edit") return tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
  if (name == "Read") return tool == "Grep" || tool == "Glob" || tool == "LS" || tool == "NotebookRead";
  return false;
}

bool isPathTool(std::string_view tool) {
  return coversTool("Edit", tool) || coversTool("Read", tool);
}

// hostOf: the host of a URL, lower-cased, without user, port or brackets.
std::string hostOf(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    rest = rest.substr(1, rest.find(']') - 1);
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  std::string host(rest);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (host.ends_with('.')) host.pop_back();
  return host;
}

// domainMatches: "domain:example.com" matches that host and its subdomains; a star in the
// domain is a glob.
bool domainMatches(std::string_view domain, std::string_view url) {
  std::string host = hostOf(url);
  if (host.empty()) return false;
  std::string want(trim(domain));
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (want.starts_with("*.")) want.erase(0, 2);
  return host == want || host.ends_with("." + want) || globMatch(want, host);
}

// pathPatterns: the absolute patterns a path rule stands for, gitignore-style: "//x" from
// the root, "~/x" from the home folder, "/x" from the settings' project (and, asking more,
// from the root too), "./x" and "x" from the project; a pattern without a "/" before its
// end matches at any depth.
std::vector<std::string> pathPatterns(std::string_view pattern, const AskPlace& at) {
  std::vector<std::string> out;
  auto under = [&](std::string_view base, std::string_view rest) {
    if (base.empty()) return;
    std::string b(base);
    while (b.size() > 1 && b.ends_with('/')) b.pop_back();
    out.push_back((b == "/" ? "" : b) + "/" + std::string(rest));
  };
  if (pattern.starts_with("//")) {
    out.emplace_back(pattern.substr(1));
  } else if (pattern.starts_with("~/")) {
    under(at.home, pattern.substr(2));
  } else if (pattern.starts_with('/')) {
    under(at.project, pattern.substr(1));
    under(at.home, pattern.substr(1));
    out.emplace_back(pattern);
  } else {
    std::string_view rel = pattern.starts_with("./") ? pattern.substr(2) : pattern;
    std::string_view body = rel.ends_with('/') ? rel.substr(0, rel.size() - 1) : rel;
    under(at.project, rel);
    // As the CLI does, "./x" too matches at any depth when x holds no "/".
    if (body.find('/') == std::string_view::npos) out.push_back("*/" + std::string(rel));
  }
  return out;
}

// pathMatches: the path (made absolute against the project) matches a pattern, or lies
// under a folder that does.
bool pathMatches(std::string_view pattern, std::string_view value, const AskPlace& at) {
  std::string path(value);
  if (path.starts_with("file://")) path.erase(0, 7);
  if (!path.starts_with('/') && !at.project.empty()) path = joinPath(at.project, path);
  path = cleanPath(path);
  for (std::string p : pathPatterns(pattern, at)) {
    while (p.size() > 1 && p.ends_with('/')) p.pop_back();
    if (globMatch(p, path) || globMatch(p + "/*", path)) return true;
  }
  return false;
}

// ruleValues: the input values a rule argument is tested against: Bash's `command`; the
// paths of a file tool; else each non-empty text of command, file_path, path, url, pattern.
std::vector<std::string> ruleValues(std::string_view tool, const json::value& input) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  const json::object& o = input.as_object();
  auto add = [&](std::string_view key) {
    std::string v = jsonString(o, key);
    if (!v.empty()) out.push_back(std::move(v));
  };
  if (tool == "Bash") {
    add("command");
  } else if (isPathTool(tool)) {
    for (std::string_view key : {"file_path", "notebook_path", "path"}) add(key);
  } else {
    for (std::string_view key : {"command", "file_path", "path", "url", "pattern"}) add(key);
  }
  return out;
}

}  // namespace

std::vector<std::string> askSettingsFiles(const std::string& homeDir, const std::string& project) {
  std::vector<std::string> files;
  for (const std::string& base : {homeDir, project}) {
    if (base.empty()) continue;
    std::string dir = joinPath(base, ".claude");
    files.push_back(joinPath(dir, "settings.json"));
    files.push_back(joinPath(dir, "settings.local.json"));
  }
  return files;
}

std::vector<std::string> readAskRules(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  auto v = jsonParse(*text);
  if (!v || !v->is_object()) return {};
  const json::object* perms = jsonObject(v->as_object(), "permissions");
  if (!perms) return {};
  const json::array* ask = jsonArray(*perms, "ask");
  if (!ask) return {};
  std::vector<std::string> rules;
  for (const json::value& r : *ask) {
    if (!r.is_string()) return {};
    rules.emplace_back(r.as_string());
  }
  return rules;
}

std::pair<std::string, std::string> splitRule(std::string_view rule) {
  rule = trim(rule);
  size_t open = rule.find('(');
  if (open == std::string_view::npos || !rule.ends_with(')') || rule.size() < open + 2) {
    return {std::string(rule), ""};
  }
  return {std::string(rule.substr(0, open)),
          std::string(rule.substr(open + 1, rule.size() - open - 2))};
}

bool globMatch(std::string_view pattern, std::string_view text) {
  // Split at the stars: the first piece anchors the start, the last the end, and the
  // pieces between are found left to right in what remains, none across a line feed.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t star; (star = pattern.find('*', start)) != std::string_view::npos; start = star + 1) {
    pieces.push_back(pattern.substr(start, star - start));
  }
  pieces.push_back(pattern.substr(start));
  if (pieces.size() == 1) return text == pieces[0];
  if (!text.starts_with(pieces.front())) return false;
  size_t pos = pieces.front().size();
  const std::string_view last = pieces.back();
  if (text.size() < pos + last.size() || !text.ends_with(last)) return false;
  const size_t endOfMiddle = text.size() - last.size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    size_t found = text.substr(0, endOfMiddle).find(pieces[i], pos);
    if (found == std::string_view::npos) return false;
    // What the star before this piece covered must hold no line feed.
    if (text.substr(pos, found - pos).find('\n') != std::string_view::npos) return false;
    pos = found + pieces[i].size();
  }
  return text.substr(pos, endOfMiddle - pos).find('\n') == std::string_view::npos;
}

bool ruleArgMatches(std::string_view argument, std::string_view tool, const json::value& input,
                    const AskPlace& at) {
  std::vector<std::string> values = ruleValues(tool, input);
  // A file tool without a path works in the project.
  if (values.empty() && isPathTool(tool) && !at.project.empty()) values.push_back(at.project);
  for (const std::string& value : values) {
    if (valueMatches(argument, value)) return true;
    if (tool == "Bash" && bashMatches(argument, value)) return true;
    if (tool == "WebFetch" && argument.starts_with("domain:") &&
        domainMatches(argument.substr(7), value)) {
      return true;
    }
    if (isPathTool(tool) && pathMatches(argument, value, at)) return true;
  }
  return false;
}

bool matchesAskRule(const std::vector<std::string>& rules, std::string_view tool,
                    const json::value& input, const AskPlace& at) {
  if (tool.empty()) return false;
  for (const std::string& rule : rules) {
    auto [name, argument] = splitRule(rule);
    if (!coversTool(name, tool)) continue;
    if (argument.empty() || ruleArgMatches(argument, tool, input, at)) return true;
  }
  return false;
}

bool AskRuleCache::asks(const std::string& project, std::string_view tool, const json::value& input) {
  std::string home = options_.home ? options_.home() : homeDir();
  return matchesAskRule(rulesFor(project), tool, input, AskPlace{.project = project, .home = home});
}

std::vector<std::string> AskRuleCache::rulesFor(const std::string& project) {
  std::string home = options_.home ? options_.home() : homeDir();
  std::vector<std::string> files = askSettingsFiles(home, project);
  auto now = options_.now ? options_.now() : std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(project);
  if (it != entries_.end() && now - it->second.readAt < options_.maxAge) return it->second.rules;
  std::vector<std::string> rules;
  for (const std::string& f : files) {
    auto more = readAskRules(f);
    rules.insert(rules.end(), more.begin(), more.end());
  }
  entries_[project] = Entry{rules, now};
  return rules;
}

}  // namespace vantle::claude
