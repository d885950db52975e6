#include "agent/core/store/pending_file.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>

#include <boost/json/object.hpp>

#include "agent/platform/json.h"

namespace vantle::core {
namespace {

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// decodeEntry: one line as a PendingEntry; listed keys must hold their types (null reads
// as empty).
Result<PendingEntry> decodeEntry(std::string_view line) {
  auto v = jsonParse(line);
  if (!v) return fail(v.error());
  const auto* o = v->if_object();
  if (!o) return fail("not an object");
  PendingEntry e;
  auto text = [&](std::string_view key, std::string& out) -> bool {
    const auto* f = jsonField(*o, key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = std::string(f->as_string());
    return true;
  };
  auto integer = [&](std::string_view key, int64_t& out) -> bool {
    const auto* f = jsonField(*o, key);
    if (!f || f->is_null()) return true;
    if (f->is_int64()) out = f->as_int64();
    else if (f->is_uint64() && f->as_uint64() <= INT64_MAX) out = static_cast<int64_t>(f->as_uint64());
    else return false;
    return true;
  };
  if (!integer("msgSeq", e.msgSeq) || !integer("ts", e.ts) || !text("txnId", e.txnId) ||
      !text("clientId", e.clientId) || !text("text", e.text) || !text("error", e.error)) {
    return fail("wrong field type");
  }
  if (const auto* images = jsonField(*o, "images"); images && !images->is_null()) {
    if (!images->is_array()) return fail("wrong field type");
    e.images = images->as_array();
  }
  return e;
}

bool endsWithLineAndText(std::string_view candidate, std::string_view text) {
  return candidate.size() > text.size() && candidate.ends_with(text) &&
         candidate[candidate.size() - text.size() - 1] == '\n';
}

std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Span: the part of one text block of a message that an entry settled on.
struct Span {
  size_t block = 0, from = 0, to = 0;
};

// Claims: what the entries settled so far took of one message. The CLI joins sends that
// reach it during a turn into one user message, their texts separated by line feeds, so
// one message may settle several entries, each on its own piece.
struct Claims {
  bool whole = false;
  std::vector<Span> spans;

  bool any() const { return whole || !spans.empty(); }
  bool overlaps(const Span& s) const {
    for (const Span& c : spans) {
      if (c.block == s.block && s.from < c.to && c.from < s.to) return true;
    }
    return false;
  }
};

// findPiece: the first place where `text` stands in `block` between line feeds (or its
// ends) and no earlier entry claimed it.
std::optional<Span> findPiece(std::string_view block, size_t index, std::string_view text,
                              const Claims& claims) {
  for (size_t at = block.find(text); at != std::string_view::npos; at = block.find(text, at + 1)) {
    const size_t end = at + text.size();
    bool bounded = (at == 0 || block[at - 1] == '\n') && (end == block.size() || block[end] == '\n');
    Span s{index, at, end};
    if (bounded && !claims.overlaps(s)) return s;
  }
  return std::nullopt;
}

// matchText: where the message shows `text`: as a piece of one of its text blocks, or, for
// a command message, as "<command> <args>" (equal, or after a line feed; then the whole
// message is taken).
std::optional<Span> matchText(const Message& m, std::string_view text, const Claims& claims,
                              bool& whole) {
  whole = false;
  if (text.empty() || claims.whole) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < m.content.size(); ++i) {
    const ContentBlock& b = m.content[i];
    if (b.type != "text" || b.text.empty()) continue;
    if (auto s = findPiece(b.text, i, text, claims)) return s;
    joined += b.text;
  }
  if (m.command.empty() || claims.any()) return std::nullopt;
  const std::string commandText = m.command + " " + joined;
  std::string_view withCommand = trimSpace(commandText);
  if (withCommand != text && !endsWithLineAndText(withCommand, text)) return std::nullopt;
  whole = true;
  return Span{};
}

bool idMatch(const Message& m, const PendingEntry& e) {
  return (!e.clientId.empty() && e.clientId == m.clientId) ||
         (!e.txnId.empty() && e.txnId == m.txnId) ||
         (e.msgSeq > 0 && m.clientId == "vantle-" + std::to_string(e.msgSeq));
}

// olderThanSend: the message was stamped before the send was accepted.
bool olderThanSend(const Message& m, const PendingEntry& e) {
  return m.ts > 0 && e.ts > 0 && m.ts < e.ts;
}

// imagePaths: the paths the entry's images name.
std::vector<std::string> imagePaths(const PendingEntry& e) {
  std::vector<std::string> out;
  for (const auto& image : e.images) {
    const auto* o = image.if_object();
    const auto* path = o ? jsonField(*o, "path") : nullptr;
    if (path && path->is_string() && !path->as_string().empty()) out.emplace_back(path->as_string());
  }
  return out;
}

// showsEveryImage: the message holds each of the images, as an image block under one of
// the blob IDs a backend gives it, or (a file the CLI was told to read) as a line of text.
bool showsEveryImage(const Message& m, const std::vector<std::vector<std::string>>& ids,
                     const std::vector<std::string>& paths) {
  static const Claims kNone;
  for (size_t p = 0; p < paths.size(); ++p) {
    bool shown = false;
    for (size_t i = 0; i < m.content.size() && !shown; ++i) {
      const ContentBlock& b = m.content[i];
      if (b.type == "image") {
        shown = std::find(ids[p].begin(), ids[p].end(), b.blobId) != ids[p].end();
      } else if (b.type == "text") {
        shown = findPiece(b.text, i, paths[p], kNone).has_value();
      }
    }
    if (!shown) return false;
  }
  return true;
}

// coversMessage: the span is the message's only text, whole.
bool coversMessage(const Message& m, const Span& s) {
  size_t texts = 0;
  for (const ContentBlock& b : m.content) texts += b.type == "text" && !b.text.empty();
  return texts == 1 && s.from == 0 && s.to == m.content[s.block].text.size();
}

}  // namespace

std::string encodePendingEntry(const PendingEntry& e) {
  boost::json::object o;
  if (e.msgSeq != 0) o.emplace("msgSeq", e.msgSeq);
  if (!e.txnId.empty()) o.emplace("txnId", e.txnId);
  if (!e.clientId.empty()) o.emplace("clientId", e.clientId);
  o.emplace("text", e.text);
  if (!e.images.empty()) o.emplace("images", e.images);
  o.emplace("ts", e.ts);
  if (!e.error.empty()) o.emplace("error", e.error);
  return jsonEncode(o);
}

Message pendingMessage(const PendingEntry& e, int64_t msgSeq, const ImageBlockOf& imageBlock) {
  Message m{.msgSeq = msgSeq,
            .role = "user",
            .status = std::string(kStatusComplete),
            .ts = e.ts,
            .clientId = e.clientId,
            .txnId = e.txnId};
  if (!e.text.empty()) m.content.push_back({.type = "text", .text = e.text});
  for (const std::string& p : imagePaths(e)) {
    auto block = imageBlock ? imageBlock(p) : std::nullopt;
    m.content.push_back(block ? std::move(*block)
                              : ContentBlock{.type = "text", .text = "[attachment] " + p});
  }
  return m;
}

std::vector<Message> placeByTheirReceipts(std::vector<Message> messages) {
  std::vector<int64_t> pins;
  pins.reserve(messages.size());
  for (const Message& m : messages) pins.push_back(m.receipt);
  std::vector<size_t> order = placeByReceipts(pins);
  std::vector<Message> out;
  out.reserve(messages.size());
  for (size_t i : order) out.push_back(std::move(messages[i]));
  return out;
}

std::string runReason(std::string_view reason, size_t count) {
  if (count < 2 || reason != kStoppedUnreadText) return std::string(reason);
  return "Stopped before the agent read the " + std::to_string(count) +
         " messages above; send them again to continue.";
}

std::vector<Message> weaveFailedSends(std::vector<Message> messages,
                                      const std::vector<PendingEntry>& failed,
                                      const ImageBlockOf& imageBlock) {
  if (failed.empty()) return messages;
  messages = insertFailedSends(std::move(messages), failed, imageBlock);
  for (size_t i = 0; i < messages.size(); ++i) messages[i].msgSeq = static_cast<int64_t>(i) + 1;
  return messages;
}

std::vector<Message> insertFailedSends(std::vector<Message> messages,
                                       const std::vector<PendingEntry>& failed,
                                       const ImageBlockOf& imageBlock) {
  auto placeOf = [&](const PendingEntry& f) {
    return static_cast<size_t>(std::find_if(messages.begin(), messages.end(),
                                            [&](const Message& m) { return f.ts > 0 && m.ts > f.ts; }) -
                               messages.begin());
  };
  // In the order they were sent; the file holds them in the order they failed. Those
  // already put in (by an earlier pass over the same list) are not put in again.
  std::set<int64_t> present;
  for (const Message& m : messages) {
    if (m.receipt > 0 && m.role == "user") present.insert(m.receipt);
  }
  std::vector<PendingEntry> sent;
  for (const PendingEntry& f : failed) {
    if (!present.contains(f.msgSeq)) sent.push_back(f);
  }
  if (sent.empty()) return messages;
  std::stable_sort(sent.begin(), sent.end(),
                   [](const PendingEntry& a, const PendingEntry& b) { return a.msgSeq < b.msgSeq; });
  for (size_t i = 0; i < sent.size();) {
    // A run: sends numbered one after another, so each was given its number before the one
    // ahead of it failed. Their reasons follow the last, each once; a record stamped between
    // them holds no receipt, so it waits behind them.
    const size_t at = placeOf(sent[i]);
    size_t end = i + 1;
    while (end < sent.size() && sent[end].msgSeq == sent[end - 1].msgSeq + 1) ++end;
    std::vector<Message> run;
    std::vector<std::string> reasons;
    for (size_t j = i; j < end; ++j) {
      run.push_back(pendingMessage(sent[j], 0, imageBlock));
      run.back().receipt = sent[j].msgSeq;
      if (std::find(reasons.begin(), reasons.end(), sent[j].error) == reasons.end()) reasons.push_back(sent[j].error);
    }
    if (reasons.size() == 1) reasons.front() = runReason(reasons.front(), end - i);
    // The reasons hold the places right after the run, so that one numbered meanwhile
    // (sent while the stop that kept these was under way) stands after them, never
    // between a run and what says it never ran.
    int64_t place = sent[end - 1].msgSeq;
    for (std::string& text : reasons) {
      Message reason{.role = "assistant", .status = std::string(kStatusError), .ts = sent[end - 1].ts};
      reason.content.push_back({.type = "text", .text = std::move(text)});
      reason.receipt = ++place;
      run.push_back(std::move(reason));
    }
    messages.insert(messages.begin() + static_cast<ptrdiff_t>(at), std::make_move_iterator(run.begin()),
                    std::make_move_iterator(run.end()));
    i = end;
  }
  return placeByTheirReceipts(std::move(messages));
}

PendingRead parsePendingFile(std::string_view bytes) {
  PendingRead out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    bool terminated = nl != std::string_view::npos;
    std::string_view line = bytes.substr(pos, terminated ? nl - pos : std::string_view::npos);
    pos = terminated ? nl + 1 : bytes.size();
    if (isBlank(line)) continue;
    auto e = decodeEntry(line);
    if (e) {
      out.entries.push_back(std::move(*e));
      continue;
    }
    if (!terminated) {
      out.tornTail = true;
      break;
    }
    out.err = e.error().wrap("invalid pending record");
    break;
  }
  return out;
}

std::vector<size_t> placeByReceipts(const std::vector<int64_t>& pins) {
  std::vector<size_t> order;
  order.reserve(pins.size());
  std::set<int64_t> ahead;  // the places receipts not yet placed hold
  for (int64_t p : pins) {
    if (p > 0) ahead.insert(p);
  }
  std::deque<size_t> waiting;
  auto next = [&] { return static_cast<int64_t>(order.size()) + 1; };
  auto flush = [&](int64_t below) {
    while (!waiting.empty() && next() < below && !ahead.contains(next())) {
      order.push_back(waiting.front());
      waiting.pop_front();
    }
  };
  for (size_t i = 0; i < pins.size(); ++i) {
    if (pins[i] > 0) {
      ahead.erase(pins[i]);
      flush(pins[i]);
      order.push_back(i);
    } else {
      waiting.push_back(i);
    }
    flush(INT64_MAX);
  }
  order.insert(order.end(), waiting.begin(), waiting.end());
  return order;
}

namespace {

// Piece: a span of a joined message and the msgSeq of the entry that settled on it.
struct Piece {
  Span span;
  int64_t msgSeq = 0;
};

std::string_view trimLines(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// splitJoined: the message as one message per piece (with its msgSeq) and one per run of
// what no piece took (with 0), in the message's order; a block that is not text goes with
// the message before it.
std::vector<std::pair<Message, int64_t>> splitJoined(const Message& m, std::vector<Piece> pieces) {
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    return a.span.block != b.span.block ? a.span.block < b.span.block : a.span.from < b.span.from;
  });
  Message shell = m;
  shell.content.clear();
  std::vector<std::pair<Message, int64_t>> parts;
  Message rest = shell;
  auto endRest = [&] {
    if (rest.content.empty()) return;
    parts.emplace_back(rest, 0);
    rest.content.clear();
  };
  auto keep = [&](std::string_view text) {
    if (text = trimLines(text); !text.empty()) rest.content.push_back({.type = "text", .text = std::string(text)});
  };
  size_t p = 0;
  for (size_t b = 0; b < m.content.size(); ++b) {
    const ContentBlock& block = m.content[b];
    if (p == pieces.size() || pieces[p].span.block != b) {
      if (block.type != "text" && rest.content.empty() && !parts.empty()) {
        parts.back().first.content.push_back(block);
      } else {
        rest.content.push_back(block);
      }
      continue;
    }
    size_t at = 0;
    for (; p < pieces.size() && pieces[p].span.block == b; ++p) {
      const Span& s = pieces[p].span;
      keep(std::string_view(block.text).substr(at, s.from - at));
      endRest();
      Message piece = shell;
      piece.content.push_back({.type = "text", .text = block.text.substr(s.from, s.to - s.from)});
      parts.emplace_back(std::move(piece), pieces[p].msgSeq);
      at = s.to;
    }
    keep(std::string_view(block.text).substr(at));
  }
  endRest();
  return parts;
}

}  // namespace

namespace {

// placeAtReceipts: each entry's message in `out.merged` at the place its receipt gave it
// (the first `count` are the history's: `wholeSeq` or `pieces` hold what settled on them;
// the rest are fallbacks, whose receipts are `fallbackSeq`); `out.moved` says whether any
// message left the place the history gave it.
void placeAtReceipts(PendingMerge& out, size_t count, const std::vector<int64_t>& wholeSeq,
                     std::vector<std::vector<Piece>>& pieces, const std::vector<int64_t>& fallbackSeq) {
  // Each entry's message at the place its receipt gave it; fallbacks keep their msgSeqs
  // (past the history's), split pieces that of the message they came from.
  std::vector<Message> list;
  std::vector<int64_t> pins;
  list.reserve(out.merged.size());
  for (size_t i = 0; i < out.merged.size(); ++i) {
    if (i < count && !pieces[i].empty()) {
      out.moved = true;
      for (auto& [part, seq] : splitJoined(out.merged[i], std::move(pieces[i]))) {
        list.push_back(std::move(part));
        pins.push_back(seq);
      }
      continue;
    }
    list.push_back(std::move(out.merged[i]));
    pins.push_back(i < count ? (wholeSeq[i] ? wholeSeq[i] : list.back().receipt) : fallbackSeq[i - count]);
  }
  for (size_t k = 0; k < list.size(); ++k) list[k].receipt = pins[k];
  std::vector<size_t> order = placeByReceipts(pins);
  out.merged.clear();
  for (size_t k = 0; k < order.size(); ++k) {
    out.moved = out.moved || order[k] != k;
    out.merged.push_back(std::move(list[order[k]]));
  }
}

}  // namespace

PendingMerge pendingFallback(
    std::vector<Message> messages, const std::vector<PendingEntry>& entries,
    const ImageBlockOf& imageBlock,
    const std::function<std::vector<std::string>(const std::string&)>& imageBlobIds,
    size_t settledBefore) {
  PendingMerge out;
  const size_t count = messages.size();
  out.merged = std::move(messages);
  // The receipts of what settled: a message taken whole, or its pieces.
  std::vector<int64_t> wholeSeq(count, 0);
  std::vector<std::vector<Piece>> pieces(count);
  std::vector<int64_t> fallbackSeq;
  // A message that holds a receipt already (a failed send put in) is no CLI record.
  auto candidate = [](const Message& m) {
    return m.role == "user" && !m.isCompactSummary && m.origin != "task-notification" && m.receipt == 0;
  };
  std::vector<Claims> claims(count);
  // Once every candidate is taken whole, later entries need no scan.
  auto open = static_cast<size_t>(std::count_if(out.merged.begin(), out.merged.end(), candidate));
  // The message the previous settled entry took: a send without text settles only on a
  // later one.
  size_t after = 0;
  for (size_t n = 0; n < entries.size(); ++n) {
    const PendingEntry& e = entries[n];
    bool settled = false;
    auto take = [&](size_t i) {
      claims[i].whole = settled = true;
      wholeSeq[i] = e.msgSeq;
      --open;
      after = i + 1;
    };
    for (size_t i = 0; i < count && !settled && open > 0; ++i) {
      const Message& m = out.merged[i];
      if (claims[i].whole || !candidate(m)) continue;
      if (!claims[i].any() && idMatch(m, e)) {
        take(i);
        break;
      }
      if (olderThanSend(m, e)) continue;
      bool whole = false;
      auto span = matchText(m, e.text, claims[i], whole);
      if (!span) continue;
      if (whole || coversMessage(m, *span)) {
        take(i);
      } else {
        claims[i].spans.push_back(*span);
        pieces[i].push_back({*span, e.msgSeq});
        settled = true;
        after = i + 1;
      }
    }
    // Without text: the first later message that shows every one of its images, taken
    // whole and only when no other entry took any of it.
    if (!settled && e.text.empty() && open > 0) {
      std::vector<std::string> paths = imagePaths(e);
      std::vector<std::vector<std::string>> ids;
      for (const std::string& p : paths) {
        std::vector<std::string> known = imageBlobIds ? imageBlobIds(p) : std::vector<std::string>{};
        if (auto block = imageBlock ? imageBlock(p) : std::nullopt) known.push_back(block->blobId);
        ids.push_back(std::move(known));
      }
      for (size_t i = after; i < count && !paths.empty(); ++i) {
        const Message& m = out.merged[i];
        if (claims[i].any() || !candidate(m) || olderThanSend(m, e)) continue;
        if (showsEveryImage(m, ids, paths)) {
          take(i);
          break;
        }
      }
    }
    if (settled) {
      if (n >= settledBefore) out.settled.push_back(e);
      continue;
    }
    if (n < settledBefore) {
      ++out.unshown;
      continue;
    }
    out.remaining.push_back(e);
    out.merged.push_back(pendingMessage(e, static_cast<int64_t>(out.merged.size()) + 1, imageBlock));
    fallbackSeq.push_back(e.msgSeq);
  }
  placeAtReceipts(out, count, wholeSeq, pieces, fallbackSeq);
  return out;
}

}  // namespace vantle::core
