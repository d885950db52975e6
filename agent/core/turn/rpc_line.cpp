/*
 * Decodes one line in two passes: the JSON parser checks it and supplies the method and error,
 * then a small scanner walks the same bytes to cut out the id, params and result unchanged. The
 * scanner does little checking of its own, so it must run only on text the parser has accepted.
 * Classification and the integer id are then worked out from the decoded struct alone, and nothing
 * is kept between lines.
 */
#include "agent/core/turn/rpc_line.h"

#include <boost/json.hpp>

#include <functional>

#include "agent/platform/json.h"

namespace vantle::core {

namespace json = boost::json;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && isSpace(s[i])) ++i;
}

// skipString: past the string that starts at s[i] == '"'.
void skipString(std::string_view s, size_t& i) {
  for (++i; i < s.size(); ++i) {
    // A backslash takes the next character with it, so the escaped quote in "a\"b" does not end
    // the string.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      ++i;
      return;
    }
  }
}

// skipValue: past one JSON value of a text already known to be valid JSON.
void skipValue(std::string_view s, size_t& i) {
  if (i >= s.size()) return;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, since valid JSON pairs them correctly: {"a":[1]} goes
    // 1, 2, 1, 0 and stops just past the last brace.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are skipped whole, or a bracket inside one, as in ["]"], would upset the depth.
      if (c == '"') {
        skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return;
        }
      }
      ++i;
    }
    return;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
}

// topLevelRaw: the raw text of each top-level member of a valid JSON object, by its
// decoded key; a repeated key keeps its last value, as the parser does.
void topLevelRaw(std::string_view s, const std::function<void(std::string_view, std::string_view)>& fn) {
  size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return;
  ++i;
  while (true) {
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return;
    size_t keyStart = i;
    skipString(s, i);
    std::string_view rawKey = s.substr(keyStart, i - keyStart);
    std::string key;
    if (rawKey.find('\\') == std::string_view::npos) {
      key = rawKey.substr(1, rawKey.size() - 2);
    } else if (auto v = jsonParse(rawKey); v && v->is_string()) {
      key = v->as_string();
    }
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return;
    ++i;
    skipSpace(s, i);
    size_t valueStart = i;
    skipValue(s, i);
    // Spaces around the value are left out: {"id": 7 } yields exactly 7, which lets the caller
    // compare the raw text with null.
    fn(key, s.substr(valueStart, i - valueStart));
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ',') return;
    ++i;
  }
}

}  // namespace

std::optional<RpcLine> parseRpcLine(std::string_view line) {
  auto parsed = jsonParse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& o = parsed->as_object();
  RpcLine msg;
  if (auto* m = o.if_contains("method"); m && m->is_string()) msg.method = m->as_string();
  if (auto* e = o.if_contains("error"); e && e->is_object()) {
    const json::object& eo = e->as_object();
    RpcLineError err{.code = toInt64(eo.if_contains("code")), .message = jsonString(eo, "message")};
    if (auto* d = eo.if_contains("data"); d && !d->is_null()) err.data = jsonEncode(*d, JsonEscape::kRaw);
    msg.error = std::move(err);
  }
  topLevelRaw(line, [&](std::string_view key, std::string_view raw) {
    if (key == "id" && raw != "null") msg.id = raw;
    if (key == "params") msg.params = raw;
    if (key == "result") msg.result = raw;
  });
  return msg;
}

RpcLineKind rpcLineKind(const RpcLine& msg) {
  bool id = !msg.id.empty();
  bool method = !msg.method.empty();
  // Both fields must be tested first, as a request would otherwise pass for a notification. A
  // reply is recognised by its id alone, whether or not it has a result or error.
  if (id && method) return RpcLineKind::kRequest;
  if (method) return RpcLineKind::kNotification;
  if (id) return RpcLineKind::kReply;
  return RpcLineKind::kNone;
}

std::optional<int64_t> replyID(const RpcLine& msg) {
  auto v = jsonParse(msg.id);
  if (!v) return std::nullopt;
  // Only integers count: 7.0 parses as a double and gives nullopt, as does an unsigned value above
  // INT64_MAX.
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) return int64_t(v->as_uint64());
  return std::nullopt;
}

}  // namespace vantle::core
