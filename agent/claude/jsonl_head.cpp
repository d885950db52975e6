#include "agent/claude/jsonl_head.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include <simdjson.h>

#include "agent/platform/line_reader.h"

namespace vantle::claude {

namespace od = simdjson::ondemand;
using sv = std::string_view;

namespace {

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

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

// isConversationRecord: a record of the conversation itself, of a type the history reads.
// The CLI writes records of other types between them, as many as it likes (a
// "queue-operation" for every message queued during a turn), so those do not use up a
// scan's lines.
bool isConversationRecord(sv type) {
  return type == "user" || type == "assistant" || type == "attachment" || type == "system";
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
  od::parser parser;
  TranscriptLine decoded;
  size_t lines = 0;
  // A line over the limit or a read error ends the scan, keeping what was found.
  (void)readLines(file.fd,
                      {.maxLineBytes = limits.maxLineBytes,
                       .initialBuffer = limits.initialBuffer,
                       .maxBytes = limits.maxBytes,
                       .skipFirstLine = limits.skipFirstLine},
                      [&](sv line, size_t capacity) {
                        bool ok = decodeLine(parser, line, capacity, decoded);
                        bool counted = !ok || isConversationRecord(decoded.type);
                        if (limits.maxLines > 0 && counted && ++lines > limits.maxLines) return false;
                        return !ok || fn(decoded);
                      });
  return true;
}

}  // namespace vantle::claude
