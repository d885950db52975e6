#include "agent/claude/jsonl_head.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <simdjson.h>

namespace vantle::claude {

namespace od = simdjson::ondemand;
using sv = std::string_view;

namespace {

constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;

// Typed readers: a value of another type reads as absent.
bool readText(od::value v, std::string& out) {
  if (v.type() != od::json_type::string) return false;
  out = sv(v.get_string());
  return true;
}

void readMessage(od::value v, TranscriptLine& out) {
  if (v.type() != od::json_type::object) return;
  out.hasMessage = true;
  for (auto field : v.get_object()) {
    sv key = field.unescaped_key();
    if (key == "model") {
      readText(field.value(), out.model);
    } else if (key == "content") {
      od::value c = field.value();
      out.contentIsText = false;
      out.contentText.clear();
      out.firstBlockText.clear();
      od::json_type kind = c.type();
      if (kind == od::json_type::string) {
        out.contentIsText = readText(c, out.contentText);
      } else if (kind == od::json_type::array) {
        for (od::value block : c.get_array()) {
          if (block.type() != od::json_type::object || !out.firstBlockText.empty()) continue;
          std::string type, text;
          for (auto bf : block.get_object()) {
            sv k = bf.unescaped_key();
            if (k == "type") readText(bf.value(), type);
            else if (k == "text") readText(bf.value(), text);
          }
          if (type == "text" && !text.empty()) out.firstBlockText = std::move(text);
        }
      }
    }
  }
}

// decodeLine: the keys of one line; false when it is not a JSON object.
bool decodeLine(od::parser& parser, sv line, size_t capacity, TranscriptLine& out) {
  out = TranscriptLine{};
  try {
    od::document doc = parser.iterate(line.data(), line.size(), capacity);
    for (auto field : doc.get_object()) {
      sv key = field.unescaped_key();
      od::value v = field.value();
      if (key == "type") readText(v, out.type);
      else if (key == "cwd") readText(v, out.cwd);
      else if (key == "lastPrompt") readText(v, out.lastPrompt);
      else if (key == "aiTitle") readText(v, out.aiTitle);
      else if (key == "isMeta") out.isMeta = v.type() == od::json_type::boolean && bool(v.get_bool());
      else if (key == "message") readMessage(v, out);
    }
    return true;
  } catch (const simdjson::simdjson_error&) {
    return false;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool scanTranscriptHead(const std::string& path, const HeadLimits& limits,
                        const std::function<bool(const TranscriptLine&)>& fn) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return false;
  if (limits.offset > 0 && ::lseek(file.fd, limits.offset, SEEK_SET) < 0) return false;

  const size_t maxLine = limits.maxLineBytes;
  size_t cap = std::min(std::max<size_t>(limits.initialBuffer, 4096), maxLine);
  auto buf = std::make_unique_for_overwrite<char[]>(cap + kPadding);
  size_t start = 0, scan = 0, end = 0, lines = 0, readSoFar = 0;
  bool eof = false, skipping = limits.skipFirstLine;
  od::parser parser;
  TranscriptLine decoded;

  // emit: one line [from, to); false ends the scan.
  auto emit = [&](size_t from, size_t to) {
    if (to - from + 1 > maxLine) return false;  // a line with its line feed over the limit
    if (skipping) {
      skipping = false;
      return true;
    }
    if (limits.maxLines > 0 && lines >= limits.maxLines) return false;
    ++lines;
    if (to > from && buf[to - 1] == '\r') --to;
    if (to == from) return true;
    if (!decodeLine(parser, sv(buf.get() + from, to - from), cap + kPadding - from, decoded)) {
      return true;
    }
    return fn(decoded);
  };

  for (;;) {
    while (scan < end) {
      auto* nl = static_cast<char*>(std::memchr(buf.get() + scan, '\n', end - scan));
      if (!nl) {
        scan = end;
        break;
      }
      size_t at = static_cast<size_t>(nl - buf.get());
      if (!emit(start, at)) return true;
      start = scan = at + 1;
    }
    if (eof) {
      if (skipping) return false;  // no line feed at all
      if (end > start) emit(start, end);
      return true;
    }
    if (end - start >= maxLine) return !skipping;  // the line is over the limit
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      scan -= start;
      start = 0;
    }
    if (end == cap) {
      size_t grown = std::min(cap * 2, maxLine);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown + kPadding);
      std::memcpy(bigger.get(), buf.get(), end);
      buf = std::move(bigger);
      cap = grown;
    }
    size_t want = cap - end;
    if (limits.maxBytes > 0) want = std::min(want, limits.maxBytes - readSoFar);
    if (want == 0) {
      eof = true;  // the byte bound reads as the end of the file
      continue;
    }
    ssize_t n = ::read(file.fd, buf.get() + end, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      continue;
    }
    end += static_cast<size_t>(n);
    readSoFar += static_cast<size_t>(n);
  }
}

}  // namespace vantle::claude
