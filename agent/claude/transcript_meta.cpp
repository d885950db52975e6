/*
 * Scans a bounded part of a transcript for its working directory, title or last user message. The
 * readers share one pattern: scanTranscriptHead calls a lambda for each line, the lambda keeps
 * what it needs in captured strings, and its return value says whether to go on. The choice
 * between the candidates is made after the scan, and texts that need a length limit pass through
 * cutCodePoints.
 */
#include "agent/claude/transcript_meta.h"

#include <sys/stat.h>

#include "agent/claude/jsonl_head.h"
#include "agent/claude/project_dirs.h"
#include "agent/claude/transcript_text.h"
#include "agent/platform/fs.h"

namespace vantle::claude {

namespace {

constexpr size_t kMiB = 1u << 20;
constexpr size_t kCwdLines = 20;
constexpr size_t kTitleBytes = 64u << 10;
constexpr size_t kTitleChars = 80;
// Must stay at least kTailBytes, or the offset readLastUserMessage computes could fall below zero.
constexpr int64_t kWholeFileUpTo = 512 << 10;
constexpr int64_t kTailBytes = 256 << 10;

// utf8Length: the length of the sequence starting with lead byte `c`, or 1 when `c` starts
// none.
size_t utf8Length(unsigned char c) {
  // 0xC0, 0xC1 and 0xF5 to 0xFF start no valid sequence and give 1, as does a lone continuation
  // byte.
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  return 1;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string cutCodePoints(std::string_view text, size_t n, bool* cut) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    size_t len = utf8Length(static_cast<unsigned char>(text[i]));
    // Counts the lead byte and the continuation bytes that follow. A sequence that breaks off
    // advances by one byte only: E2 82 at the end of the text has j = 2 but len = 3, so the two
    // bytes count as two code points.
    size_t j = 1;
    while (j < len && i + j < text.size() && continuation(static_cast<unsigned char>(text[i + j]))) ++j;
    i += j == len ? len : 1;
    ++count;
  }
  // Set only when bytes are left over, so a text of exactly `n` code points is not cut.
  if (cut) *cut = i < text.size();
  return std::string(text.substr(0, i));
}

std::string firstJSONLCwd(const std::string& path) {
  std::string cwd;
  // Other records than the conversation's do not count as lines; the bytes stay bounded as
  // the lines bound them.
  scanTranscriptHead(path, {.maxLines = kCwdLines, .maxLineBytes = kMiB, .maxBytes = kCwdLines * kMiB},
                     [&](const TranscriptLine& l) {
                       if (l.cwd.empty()) return true;
                       cwd = l.cwd;
                       return false;
                     });
  return cwd;
}

std::string readClaudeProjectCwd(const std::string& folder,
                                 const std::vector<std::string>& entries) {
  for (const std::string& name : entries) {
    if (!isTranscriptName(name)) continue;
    if (std::string cwd = firstJSONLCwd(joinPath(folder, name)); !cwd.empty()) return cwd;
  }
  return {};
}

std::string readLastUserMessage(const std::string& path, int maxChars) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  HeadLimits limits{.maxLineBytes = kMiB};
  if (st.st_size > kWholeFileUpTo) {
    // A file of 600 KiB is read from 344 KiB on. That offset can fall inside a line, hence the
    // skipped first one.
    limits.offset = st.st_size - kTailBytes;
    limits.skipFirstLine = true;
  }
  std::string userText, lastPrompt;
  bool read = scanTranscriptHead(path, limits, [&](const TranscriptLine& l) {
    // Later lines overwrite earlier ones, so the last match remains.
    if (l.type == "user" && l.contentIsText && !l.contentText.empty() &&
        !l.contentText.starts_with('<')) {
      userText = l.contentText;
    } else if (l.type == "last-prompt" && !l.lastPrompt.empty()) {
      lastPrompt = l.lastPrompt;
    }
    return true;
  });
  if (!read || maxChars <= 0) return {};
  // A last-prompt text wins even when a plain user text follows it in the file.
  return cutCodePoints(lastPrompt.empty() ? userText : lastPrompt, static_cast<size_t>(maxChars));
}

std::string cliCommandTitle(std::string_view text) {
  auto cmd = parseCommandMessage(text);
  if (!cmd) return {};
  return cmd->args.empty() ? cmd->name : cmd->name + " " + cmd->args;
}

std::string readSessionTitle(const std::string& path) {
  std::string aiTitle, plain, command;
  scanTranscriptHead(path, {.maxLineBytes = kMiB, .maxBytes = kTitleBytes},
                     [&](const TranscriptLine& l) {
                       // An ai-title ends the scan and outranks any text found before it.
                       if (l.type == "ai-title" && !l.aiTitle.empty()) {
                         aiTitle = l.aiTitle;
                         return false;
                       }
                       // Once a plain text is found, further user lines are passed over, but the
                       // scan goes on because an ai-title may still follow.
                       if (l.type != "user" || !plain.empty() || l.isMeta) return true;
                       const std::string& text = l.contentIsText ? l.contentText : l.firstBlockText;
                       if (text.empty()) return true;
                       if (!text.starts_with('<')) {
                         plain = text;
                       } else if (command.empty()) {
                         // Stays empty when the text is no slash command, so a later line can
                         // still fill it.
                         command = cliCommandTitle(text);
                       }
                       return true;
                     });
  if (!aiTitle.empty()) return aiTitle;
  bool cut = false;
  std::string title = cutCodePoints(plain.empty() ? command : plain, kTitleChars, &cut);
  // A text of 81 code points becomes its first 80 and the ellipsis; one of 80 stays as it is.
  return cut ? title + "\u2026" : title;
}

}  // namespace vantle::claude
