#include "agent/server/messages.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "agent/platform/json.h"
#include "agent/server/http_helpers.h"

namespace vantle::server {
namespace {

// parseInt64: a signed decimal integer with an optional sign; 0 for anything else.
int64_t parseInt64(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

void appendField(std::string& out, std::string_view key) {
  out += ',';
  out += jsonQuote(key, JsonEscape::kRaw);
  out += ':';
}

void appendBool(std::string& out, std::string_view key, bool v) {
  appendField(out, key);
  out += v ? "true" : "false";
}

void appendInt(std::string& out, std::string_view key, int64_t v) {
  appendField(out, key);
  out += std::to_string(v);
}

// writeInSlices: `body` through the writer a slice at a time: the writer copies what it is
// given and hands it to the event loop, waiting once for each slice. A mebibyte a slice
// keeps those waits few (they cost more than the copies) and bounds what a request holds
// beside the cached page.
void writeInSlices(ResponseWriter& w, std::string_view body) {
  constexpr size_t kSlice = 1 << 20;
  for (size_t at = 0; at < body.size(); at += kSlice) {
    if (!w.Write(body.substr(at, kSlice))) return;
  }
}

}  // namespace

MessagePage pageMessages(std::span<const core::Message> messages, int64_t from, int64_t before,
                         int64_t limit) {
  if (limit < 1) limit = kDefaultPageSize;
  if (limit > kMaxPageSize) limit = kMaxPageSize;
  const size_t n = messages.size();
  const auto lim = static_cast<size_t>(limit);
  auto firstWhere = [&](auto pred) {
    return static_cast<size_t>(std::find_if(messages.begin(), messages.end(), pred) -
                               messages.begin());
  };
  size_t start = 0, end = n;
  bool hasMore = false;
  if (before > 0) {
    end = firstWhere([&](const core::Message& m) { return m.msgSeq >= before; });
    start = end > lim ? end - lim : 0;
    hasMore = start > 0;
  } else if (from > 0) {
    start = firstWhere([&](const core::Message& m) { return m.msgSeq > from; });
    end = std::min(start + lim, n);
    hasMore = end < n;
  } else {
    start = n > lim ? n - lim : 0;
    hasMore = start > 0;
  }
  return {messages.subspan(start, end - start), hasMore};
}

MessagesQuery readMessagesQuery(const Request& r) {
  return {.from = parseInt64(r.query("from")),
          .before = parseInt64(r.query("before")),
          .limit = parseInt64(r.query("limit")),
          .rev = r.query("rev")};
}

namespace {

// PageStart: where a page starts after the rev rules: a phone whose copy is still valid
// gets everything newer than its `from` in one reply; otherwise it starts over from the
// latest page (`reset`).
struct PageStart {
  int64_t from = 0, limit = 0;
  bool reset = false;
};

PageStart pageStart(const MessagesQuery& q, const std::vector<core::Message>& all,
                    const std::string& currentRev) {
  PageStart at{.from = q.from, .limit = q.limit};
  if (q.rev.empty() || q.before != 0) return at;
  if (q.rev != currentRev || at.from < 1) return {.from = 0, .limit = at.limit, .reset = true};
  int64_t newer = 0;
  for (auto it = all.rbegin(); it != all.rend() && it->msgSeq > at.from; ++it) ++newer;
  if (newer > kMaxPageSize) return {.from = 0, .limit = at.limit, .reset = true};
  at.limit = kMaxPageSize;
  return at;
}

// shownMarkers: the markers a page carries: with a valid rev every one from `from` on,
// else those that fall among the page's messages.
std::vector<const core::CompactionMarker*> shownMarkers(const std::vector<core::CompactionMarker>& markers,
                                                        const MessagePage& page, const PageStart& at,
                                                        bool revGiven, int64_t lastSeq) {
  std::vector<const core::CompactionMarker*> shown;
  if (revGiven && !at.reset) {
    for (const auto& m : markers) {
      if (m.afterMsgSeq >= at.from) shown.push_back(&m);
    }
  } else if (!markers.empty() && !page.messages.empty()) {
    const int64_t first = page.messages.front().msgSeq, last = page.messages.back().msgSeq;
    for (const auto& m : markers) {
      int64_t seq = std::min(m.afterMsgSeq + 1, lastSeq);
      if (seq >= first && seq <= last) shown.push_back(&m);
    }
  }
  return shown;
}

// PageTail: what follows a page's messages in the reply.
struct PageTail {
  int64_t from = 0, to = 0, lastSeq = 0, stable = 0;
  bool hasMore = false, reset = false;
  const core::InFlightBuilding* building = nullptr;
  std::vector<const core::CompactionMarker*> markers;
  std::string_view rev;
  std::string_view notice;
};

// encodeTail: the reply after the messages' array opened, from its closing bracket on.
std::string encodeTail(const PageTail& t) {
  std::string out = "]";
  appendInt(out, "from", t.from);
  appendInt(out, "to", t.to);
  appendInt(out, "msgSeq", t.lastSeq);
  appendBool(out, "complete", true);
  appendBool(out, "processing", t.building->processing);
  appendField(out, "building");
  out += t.building->building ? core::encodeMessage(*t.building->building, JsonEscape::kRaw) : "null";
  appendBool(out, "hasMore", t.hasMore);
  if (!t.markers.empty()) {
    appendField(out, "markers");
    out += '[';
    for (size_t i = 0; i < t.markers.size(); ++i) {
      if (i) out += ',';
      out += core::encodeMarker(*t.markers[i], JsonEscape::kRaw);
    }
    out += ']';
  }
  appendInt(out, "stable", t.stable);
  if (!t.rev.empty()) {
    appendField(out, "rev");
    out += jsonQuote(t.rev, JsonEscape::kRaw);
  }
  if (t.reset) appendBool(out, "reset", true);
  if (!t.notice.empty()) {
    appendField(out, "notice");
    out += jsonQuote(t.notice, JsonEscape::kRaw);
  }
  out += "}\n";
  return out;
}

// serveMessages: handleV2Messages, read again once (`retry`) when the history's lines are
// no longer those it was outlined from.
void serveMessages(core::MessageStore& store, EncodedPages& pages, Request& r, ResponseWriter& w,
                   std::string_view sessionId, bool retry) {
  const std::string id(sessionId);
  MessagesQuery q = readMessagesQuery(r);
  core::HistoryView history = store.get(id);
  if (history.err) return writeJSONError(w, "parse error: " + history.err->message(), 500);
  static const std::vector<core::Message> kNoMessages;
  static const std::vector<core::CompactionMarker> kNoMarkers;
  const std::vector<core::Message>& all = history.messages ? *history.messages : kNoMessages;
  const std::vector<core::CompactionMarker>& markers =
      history.markers ? *history.markers : kNoMarkers;

  auto mark = store.historyMarkOf(id);
  const std::string currentRev = mark ? mark->rev : std::string();
  const PageStart at = pageStart(q, all, currentRev);
  MessagePage page = pageMessages(all, at.from, q.before, at.limit);
  const int64_t lastSeq = all.empty() ? 0 : all.back().msgSeq;
  core::InFlightBuilding building = store.inFlightBuilding(id, lastSeq + 1);

  // Written by hand: the page's messages are already in their wire form.
  const auto start = static_cast<size_t>(page.messages.data() - all.data());
  const size_t end = start + page.messages.size();
  auto encoded = pages.get(id, history.version, start, end, [&]() -> Result<std::string> {
    // An outline's messages are read whole for the page only.
    auto whole = history.whole(start, end);
    if (!whole) return fail(whole.error());
    std::string json;
    for (size_t i = 0; i < whole->size(); ++i) {
      if (i) json += ',';
      json += core::encodeMessage((*whole)[i], JsonEscape::kRaw);
    }
    return json;
  });
  if (!encoded) {
    // The transcript changed under the outline: read it again, once.
    store.Invalidate(id);
    if (retry) return serveMessages(store, pages, r, w, sessionId, false);
    return writeJSONError(w, "parse error: " + encoded.error().message(), 500);
  }
  std::string out = encodeTail({.from = at.from,
                                .to = page.messages.empty() ? at.from : page.messages.back().msgSeq,
                                .lastSeq = lastSeq,
                                .stable = mark ? mark->stable : 0,
                                .hasMore = page.hasMore,
                                .reset = at.reset,
                                .building = &building,
                                .markers = shownMarkers(markers, page, at, !q.rev.empty(), lastSeq),
                                .rev = currentRev,
                                .notice = history.notice});

  w.Header().set("Cache-Control", "no-store");
  w.Header().set("Content-Type", "application/json");
  if (!w.Write("{\"messages\":[")) return;
  writeInSlices(w, **encoded);
  (void)w.Write(out);
}

}  // namespace

void handleV2Messages(core::MessageStore& store, EncodedPages& pages, Request& r, ResponseWriter& w,
                      std::string_view sessionId) {
  serveMessages(store, pages, r, w, sessionId, /*retry=*/true);
}

}  // namespace vantle::server
