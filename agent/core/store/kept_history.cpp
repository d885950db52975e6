/*
 * Stores a message list as one JSON object per line and reads it back. Writing goes through the
 * shared message encoder after turning each tool input into a JSON string; reading splits on
 * newlines, parses each line and rebuilds the blocks recursively, undoing that quoting. Both
 * directions have to agree on key names and on the quoted input, or the copy no longer matches
 * what was stored.
 */
#include "agent/core/store/kept_history.h"

#include <boost/json.hpp>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"

namespace vantle::core {
namespace {

namespace json = boost::json;

// Declared ahead because blockOf and blocksOf call each other: a tool result holds blocks of its
// own.
std::vector<ContentBlock> blocksOf(const json::object& o, std::string_view key);

ContentBlock blockOf(const json::object& o) {
  ContentBlock b{.type = jsonString(o, "type"),
                 .text = jsonString(o, "text"),
                 .blobId = jsonString(o, "blobId"),
                 .mediaType = jsonString(o, "mediaType"),
                 .id = jsonString(o, "id"),
                 .name = jsonString(o, "name")};
  // The input is kept as the text it was (writeKeptHistory), which a number's JSON form
  // would not give back.
  if (const json::value* input = jsonField(o, "input")) {
    // A string is the quoted form and yields the original text; any other value, as encodeMessage
    // alone writes it, is encoded again and may differ in spelling.
    b.input = input->is_string() ? std::string(input->as_string()) : jsonEncode(*input, JsonEscape::kRaw);
  }
  if (const json::object* r = jsonObject(o, "result")) {
    b.result = ToolResult{.content = blocksOf(*r, "content"), .isError = jsonBool(*r, "isError")};
  }
  return b;
}

std::vector<ContentBlock> blocksOf(const json::object& o, std::string_view key) {
  std::vector<ContentBlock> out;
  if (const json::array* list = jsonArray(o, key)) {
    for (const json::value& v : *list) {
      if (v.is_object()) out.push_back(blockOf(v.as_object()));
    }
  }
  return out;
}

}  // namespace

Result<Message> decodeMessage(std::string_view text) {
  auto v = jsonParse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("history message: not an object");
  const json::object& o = v->as_object();
  Message m{.msgSeq = toInt64(jsonField(o, "msgSeq")),
            .role = jsonString(o, "role"),
            .status = jsonString(o, "status"),
            .ts = toInt64(jsonField(o, "ts")),
            .tsDone = toInt64(jsonField(o, "tsDone")),
            .content = blocksOf(o, "content"),
            .cliUuid = jsonString(o, "cliUuid"),
            .model = jsonString(o, "model"),
            .stopReason = jsonString(o, "stopReason"),
            .isCompactSummary = jsonBool(o, "isCompactSummary"),
            .origin = jsonString(o, "origin"),
            .command = jsonString(o, "command"),
            .clientId = jsonString(o, "clientId"),
            .txnId = jsonString(o, "txnId")};
  if (const json::object* u = jsonObject(o, "usage")) {
    m.usage = Usage{.in = toInt64(jsonField(*u, "in")),
                    .out = toInt64(jsonField(*u, "out")),
                    .cacheRead = toInt64(jsonField(*u, "cacheRead")),
                    .cacheCreate = toInt64(jsonField(*u, "cacheCreate"))};
  }
  // Only the role is required; other keys may be absent, as the encoder leaves out empty ones.
  if (m.role.empty()) return fail("history message: no role");
  return m;
}

Status writeKeptHistory(const std::string& path, const std::vector<Message>& messages) {
  if (path.empty()) return {};
  std::string text;
  // Taken by value: the inputs are rewritten below and the caller's list must stay as it is.
  for (Message m : messages) {
    for (ContentBlock& b : m.content) {
      if (!b.input.empty()) b.input = jsonQuote(b.input, JsonEscape::kRaw);
    }
    // Line breaks inside strings are escaped, the quoted input's too, so a record stays on one
    // line.
    text += encodeMessage(m, JsonEscape::kRaw) + "\n";
  }
  // A copy, renewed at every change: a crash may lose its last renewal, not the old copy.
  return replaceFileContent(path, text, 0600);
}

std::shared_ptr<const std::vector<Message>> readKeptHistory(const std::string& path) {
  if (path.empty()) return nullptr;
  auto text = readFile(path);
  if (!text) return nullptr;
  std::vector<Message> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // With no newline left, end is npos and line takes all the rest. "a\nb" gives "a" with rest
    // "b", then "b" with rest empty, which ends the loop.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    auto m = decodeMessage(line);
    if (!m) return nullptr;
    out.push_back(std::move(*m));
  }
  // An empty file gets here too and gives an empty list, not null.
  return std::make_shared<const std::vector<Message>>(std::move(out));
}

}  // namespace vantle::core
