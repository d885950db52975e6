/*
 * Turns history records into compact JSON by appending to one string, with no JSON tree in
 * between. The message and marker encoders each own that string and walk their record's fields in
 * a fixed order through a Writer, which decides whether a key appears and where commas go. Nested
 * objects and block lists append to the same string, and blocks recurse through their tool
 * results. A message's receipt is not written, so it does not survive encoding.
 */
#include "agent/core/store/history.h"

#include <fmt/format.h>

namespace vantle::core {

// Defined here because ContentBlock is still incomplete where the header declares ToolResult.
// Comparing content recurses through ContentBlock's own operator==.
bool ToolResult::operator==(const ToolResult& o) const {
  return isError == o.isError && content == o.content;
}

namespace {

// Writer: appends "key":value pairs of one object, commas placed as needed.
class Writer {
 public:
  // Opens the object at once, so each Writer needs one close() after its last pair, or the braces
  // do not balance.
  Writer(std::string& out, JsonEscape esc) : out_(out), esc_(esc) { out_ += '{'; }
  void str(std::string_view key, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    this->key(key);
    out_ += jsonQuote(v, esc_);
  }
  void num(std::string_view key, int64_t v, bool always = false) {
    if (v == 0 && !always) return;
    this->key(key);
    out_ += fmt::format("{}", v);
  }
  void flag(std::string_view key, bool v) {
    if (!v) return;
    this->key(key);
    out_ += "true";
  }
  // Appended without quoting or checking, so json must already be one valid JSON value.
  void raw(std::string_view key, std::string_view json) {
    if (json.empty()) return;
    this->key(key);
    out_ += json;
  }
  // key: writes the key; the caller writes the value into out().
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += jsonQuote(k, esc_);
    out_ += ':';
  }
  std::string& out() { return out_; }
  JsonEscape esc() const { return esc_; }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  JsonEscape esc_;
  bool first_ = true;
};

void blockList(Writer& w, std::string_view key, const std::vector<ContentBlock>& blocks,
               bool always) {
  if (blocks.empty() && !always) return;
  w.key(key);
  w.out() += '[';
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) w.out() += ',';
    encodeBlock(blocks[i], w.esc(), w.out());
  }
  w.out() += ']';
}

}  // namespace

void encodeBlock(const ContentBlock& b, JsonEscape esc, std::string& out) {
  Writer w(out, esc);
  w.str("type", b.type, true);
  w.str("text", b.text);
  w.str("blobId", b.blobId);
  w.str("mediaType", b.mediaType);
  w.str("id", b.id);
  w.str("name", b.name);
  w.raw("input", b.input);
  // A result is written even when it holds nothing, as {}: the key alone tells an answered tool
  // call from an open one.
  if (b.result) {
    w.key("result");
    Writer r(w.out(), esc);
    blockList(r, "content", b.result->content, false);
    r.flag("isError", b.result->isError);
    r.close();
  }
  w.close();
}

std::string encodeMessage(const Message& m, JsonEscape esc) {
  std::string out;
  Writer w(out, esc);
  w.num("msgSeq", m.msgSeq, true);
  w.str("role", m.role, true);
  w.str("status", m.status, true);
  w.num("ts", m.ts, true);
  w.num("tsDone", m.tsDone);
  blockList(w, "content", m.content, true);
  w.str("cliUuid", m.cliUuid);
  w.str("model", m.model);
  // All-zero usage is dropped, not written as {}. Counts 3, 4, 5 and 0 give
  // {"in":3,"out":4,"cacheRead":5}.
  if (m.usage && *m.usage != Usage{}) {
    w.key("usage");
    Writer u(out, esc);
    u.num("in", m.usage->in);
    u.num("out", m.usage->out);
    u.num("cacheRead", m.usage->cacheRead);
    u.num("cacheCreate", m.usage->cacheCreate);
    u.close();
  }
  w.str("stopReason", m.stopReason);
  w.flag("isCompactSummary", m.isCompactSummary);
  w.str("origin", m.origin);
  w.str("command", m.command);
  w.str("clientId", m.clientId);
  w.str("txnId", m.txnId);
  w.close();
  return out;
}

std::string encodeMarker(const CompactionMarker& c, JsonEscape esc) {
  std::string out;
  Writer w(out, esc);
  // 0 is a real position here, so it is written too.
  w.num("afterMsgSeq", c.afterMsgSeq, true);
  w.num("ts", c.ts, true);
  w.str("kind", c.kind);
  w.str("trigger", c.trigger);
  w.num("preTokens", c.preTokens);
  w.num("postTokens", c.postTokens);
  w.num("durationMs", c.durationMs);
  w.str("originalModel", c.originalModel);
  w.str("fallbackModel", c.fallbackModel);
  w.str("refusalCategory", c.refusalCategory);
  w.close();
  return out;
}

}  // namespace vantle::core
