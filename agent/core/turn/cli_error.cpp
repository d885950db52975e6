/*
 * Reduces a CLI's error text to a class name and, for an unknown message, a short hash that groups
 * similar ones. classifyCLIError takes the first non-blank line, lower-cases it and searches it
 * for the needles of kClassTable; only a line without a match goes on through normalise to the
 * hash. The lower-casing has its own UTF-8 decoder and encoder, which lets invalid bytes pass
 * through unchanged. The regexes and the locale are created once, on first use, and then shared.
 */
#include "agent/core/turn/cli_error.h"

#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "agent/platform/crypto.h"

namespace vantle::core {
namespace {

// One class with its lower-case needles. kErrNetwork already fills all 8 slots, so another needle
// there needs a larger array.
struct ClassRule {
  std::string_view errorClass;
  std::array<std::string_view, 8> needles;  // unused slots stay empty
};

// Tried in order; within a class, needles in order. All lower case.
constexpr std::array<ClassRule, 7> kClassTable{{
    {kErrAuthRequired,
     {"not logged in", "please log in", "invalid api key", "authentication", "unauthorized",
      "oauth token", "credit balance"}},
    {kErrCLIMissing,
     {"cannot find module", "command not found", "is not recognized",
      "no such file or directory"}},
    {kErrRateLimited, {"rate limit", "429", "too many requests", "usage limit"}},
    {kErrOverloaded, {"overloaded", "529", "503", "service unavailable"}},
    {kErrModelNotFound, {"model not found", "unknown model", "does not support", "invalid model"}},
    {kErrNetwork,
     {"enotfound", "econnrefused", "econnreset", "etimedout", "network", "proxy", "certificate",
      "tls"}},
    {kErrDisk, {"enospc", "no space left", "eacces", "permission denied", "read-only file system"}},
}};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The patterns work on bytes (Latin-1 mode): every character they name is ASCII, so
// multi-byte UTF-8 sequences pass through as ordinary "other" characters, and bytes that
// are not valid UTF-8 cannot upset the matcher.
const RE2& regex(int which) {
  // Compiled once. normalise applies the patterns in this order and pairs them with kRewrite by
  // index, so the two arrays must change together.
  static const std::array<std::unique_ptr<RE2>, 4> patterns = [] {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    opt.set_log_errors(false);
    return std::array<std::unique_ptr<RE2>, 4>{
        std::make_unique<RE2>(R"re("[^"]*"|'[^']*')re", opt),
        std::make_unique<RE2>(R"re((?:[A-Za-z]:)?[\\/][^\s:,]+)re", opt),
        std::make_unique<RE2>(R"re(\d+)re", opt),
        std::make_unique<RE2>(R"re(\s+)re", opt),
    };
  }();
  return *patterns[which];
}

// normalise: quoted stretches and paths become a blank, digit runs "0", white-space runs
// one blank; trimmed.
std::string normalise(std::string line) {
  // Quoted text goes first, so a quoted path with blanks vanishes whole; paths go before digits,
  // and white space comes last to merge the blanks the others put in. For example, open "a.txt" at
  // /tmp/x:12 failed becomes open at :0 failed.
  static constexpr std::array<std::string_view, 4> kRewrite{" ", " ", "0", " "};
  for (int i = 0; i < 4; ++i) {
    RE2::GlobalReplace(&line, regex(i), re2::StringPiece(kRewrite[i].data(), kRewrite[i].size()));
  }
  return std::string(trim(line));
}

locale_t utf8Locale() {
  // newlocale returns a null locale when C.UTF-8 is unavailable; lowerUnicode then keeps non-ASCII
  // characters as they are.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

// decodeUTF8: the code point at s[i] and its length; {-1, 1} for an invalid sequence.
std::pair<int32_t, size_t> decodeUTF8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len;
  int32_t cp;
  // The smallest code point that needs this many bytes: C0 80 decodes to 0, which is below 0x80,
  // and is rejected as overlong.
  int32_t min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // Keeps the loop below from reading past the end when the text stops inside a character.
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string lowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeUTF8(text, i);
    if (cp < 0) {
      out += text[i];  // not UTF-8: keep the byte
    } else if (cp < 0x80) {
      char c = static_cast<char>(cp);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (loc == locale_t(0)) {
      out.append(text.substr(i, len));
    } else {
      auto lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
      // Falls back to the original character if the mapping gives no valid code point, since
      // appendUTF8 checks nothing.
      if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) lower = static_cast<uint32_t>(cp);
      appendUTF8(out, lower);
    }
    i += len;
  }
  return out;
}

std::string firstLine(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

CLIErrorClass classifyCLIError(std::string_view text) {
  std::string line = firstLine(text);
  if (line.empty()) return {};
  line = lowerUnicode(line);
  // Table order decides between several matches: proxy error 503 is overloaded, not network,
  // because that class comes earlier.
  for (const ClassRule& rule : kClassTable) {
    for (std::string_view needle : rule.needles) {
      // An empty needle is found in any line, so without this check the unused slot of the first
      // class would claim every message.
      if (!needle.empty() && line.find(needle) != std::string::npos) {
        return {std::string(rule.errorClass), {}};
      }
    }
  }
  // The line is already lower-cased, so messages that differ only in case, quoted names, paths or
  // numbers share a fingerprint.
  std::string normal = normalise(std::move(line));
  if (normal.empty()) return {std::string(kErrUnknown), {}};
  return {std::string(kErrUnknown), sha256Hex(normal).substr(0, 8)};
}

}  // namespace vantle::core
