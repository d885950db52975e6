#include "agent/claude/ask_rules.h"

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

// ruleValue: the input value a rule argument is tested against; "" when there is none.
std::string ruleValue(std::string_view tool, const json::value& input) {
  if (!input.is_object()) return "";
  const json::object& o = input.as_object();
  if (tool == "Bash") return jsonString(o, "command");
  for (std::string_view key : {"command", "file_path", "path", "url", "pattern"}) {
    std::string v = jsonString(o, key);
    if (!v.empty()) return v;
  }
  return "";
}

bool valueMatches(std::string_view argument, std::string_view value) {
  if (value.empty()) return false;
  if (argument.ends_with(":*")) {
    std::string_view p = argument.substr(0, argument.size() - 2);
    return value == p || (value.size() > p.size() && value.starts_with(p) && value[p.size()] == ' ');
  }
  return globMatch(argument, value);
}

// simpleCommands: the parts of a shell line between ";", "&&", "||", "|" and line feeds,
// trimmed, empty ones left out. Quotes are not looked at: a separator inside quotes only
// makes more parts, so a rule asks more often, never less.
std::vector<std::string_view> simpleCommands(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  auto push = [&](size_t end) {
    std::string_view part = trim(line.substr(start, end - start));
    if (!part.empty()) parts.push_back(part);
  };
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    size_t width = 0;
    if (c == ';' || c == '\n') {
      width = 1;
    } else if ((c == '&' || c == '|') && i + 1 < line.size() && line[i + 1] == c) {
      width = 2;
    } else if (c == '|') {
      width = 1;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    push(i);
    i += width;
    start = i;
  }
  push(line.size());
  return parts;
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

bool ruleArgMatches(std::string_view argument, std::string_view tool, const json::value& input) {
  std::string value = ruleValue(tool, input);
  if (valueMatches(argument, value)) return true;
  if (tool != "Bash") return false;
  auto parts = simpleCommands(value);
  if (parts.size() < 2) return false;
  for (std::string_view part : parts) {
    if (valueMatches(argument, part)) return true;
  }
  return false;
}

bool matchesAskRule(const std::vector<std::string>& rules, std::string_view tool,
                    const json::value& input) {
  if (tool.empty()) return false;
  for (const std::string& rule : rules) {
    auto [name, argument] = splitRule(rule);
    if (name != tool) continue;
    if (argument.empty() || ruleArgMatches(argument, tool, input)) return true;
  }
  return false;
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
