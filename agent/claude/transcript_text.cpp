/*
 * Picks tagged pieces out of user texts with RE2 patterns and turns them into commands, output or
 * a one-line summary; times go through the RFC 3339 parser instead. Matches are views into the
 * caller's text, and the public functions copy them into strings before returning, so results
 * outlive the input. Each pattern is a function-local static, compiled once on first use and then
 * shared.
 */
#include "agent/claude/transcript_text.h"

#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/platform/time_util.h"

namespace vantle::claude {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Only moves the ends of the view, so the result is valid no longer than the text behind s.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// collapseSpace: every run of white space becomes one blank; the ends are trimmed.
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : trim(s)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      gap = true;
      continue;
    }
    // The blank is written only once another character follows, so "a \n b" gives "a b". The
    // trimmed input starts with a character, so no blank leads.
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// firstElement: the content of the first <tag>...</tag> (shortest match, across lines).
std::optional<std::string_view> firstElement(std::string_view text, const RE2& re) {
  re2::StringPiece capture;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &capture)) {
    return std::nullopt;
  }
  return std::string_view(capture.data(), capture.size());
}

const RE2& commandNameRe() {
  // (?s) lets the dot cross line breaks, and .*? stops at the first closing tag.
  static const RE2 re("(?s)<command-name>(.*?)</command-name>");
  return re;
}
const RE2& commandArgsRe() {
  static const RE2 re("(?s)<command-args>(.*?)</command-args>");
  return re;
}
const RE2& commandWordRe() {
  static const RE2 re("^/?[A-Za-z0-9][\\w:.-]*$");
  return re;
}
const RE2& localStdoutRe() {
  static const RE2 re("(?s)<local-command-stdout>(.*?)</local-command-stdout>");
  return re;
}
const RE2& taskPartRe() {
  // RE2 has no backreferences, so the closing tag cannot be tied to the opening one. The (?:...)
  // group keeps the captures at two, for tag and value.
  static const RE2 re("(?s)<(task-id|status|summary)>(.*?)</(?:task-id|status|summary)>");
  return re;
}

}  // namespace

int64_t parseCLITime(std::string_view text) {
  if (text.empty()) return 0;
  auto t = parseRFC3339(text);
  return t ? unixMillis(*t) : 0;
}

std::optional<CommandMessage> parseCommandMessage(std::string_view text) {
  auto rawName = firstElement(text, commandNameRe());
  if (!rawName) return std::nullopt;
  std::string_view name = trim(*rawName);
  if (name.empty() || !RE2::FullMatch(re2::StringPiece(name.data(), name.size()), commandWordRe())) {
    return std::nullopt;
  }
  CommandMessage cmd;
  cmd.name = name.front() == '/' ? std::string(name) : fmt::format("/{}", name);
  if (auto args = firstElement(text, commandArgsRe())) cmd.args = std::string(trim(*args));
  return cmd;
}

std::optional<std::string> localCommandOutput(std::string_view text) {
  auto out = firstElement(text, localStdoutRe());
  if (!out) return std::nullopt;
  return std::string(trim(*out));
}

std::string summarizeTaskNotification(std::string_view text) {
  std::map<std::string, std::string, std::less<>> parts;
  re2::StringPiece rest(text.data(), text.size()), tag, value;
  // Each match moves rest past itself, which ends the loop; a repeated tag overwrites the earlier
  // value.
  while (RE2::FindAndConsume(&rest, taskPartRe(), &tag, &value)) {
    parts[std::string(tag.data(), tag.size())] = collapseSpace({value.data(), value.size()});
  }
  // operator[] creates "" for a tag that never came, so absent and empty are treated alike.
  std::string summary = parts["summary"];
  if (summary.empty()) {
    const std::string& id = parts["task-id"];
    summary = id.empty() ? std::string("Background agent reported back")
                         : fmt::format("Background agent {} reported back", id);
  }
  const std::string& status = parts["status"];
  if (!status.empty() && status != "completed") return fmt::format("{}: {}", status, summary);
  return summary;
}

}  // namespace vantle::claude
