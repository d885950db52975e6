#include "agent/core/store/pending_file.h"

#include <algorithm>

#include <boost/json/object.hpp>

#include "agent/platform/json.h"

namespace vantle::core {
namespace {

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// decodeEntry: one line as a pendingEntry; listed keys must hold their types (null reads
// as empty).
Result<pendingEntry> decodeEntry(std::string_view line) {
  auto v = jsonParse(line);
  if (!v) return fail(v.error());
  const auto* o = v->if_object();
  if (!o) return fail("not an object");
  pendingEntry e;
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
      !text("clientId", e.clientId) || !text("text", e.text)) {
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

bool matchesText(const Message& m, std::string_view text) {
  if (text.empty()) return false;
  std::string joined;
  for (const ContentBlock& b : m.content) {
    if (b.type != "text" || b.text.empty()) continue;
    if (b.text == text || endsWithLineAndText(b.text, text)) return true;
    joined += b.text;
  }
  if (m.command.empty()) return false;
  const std::string commandText = m.command + " " + joined;
  std::string_view withCommand = trimSpace(commandText);
  return withCommand == text || endsWithLineAndText(withCommand, text);
}

bool matches(const Message& m, const pendingEntry& e) {
  bool idMatch = (!e.clientId.empty() && e.clientId == m.clientId) ||
                 (!e.txnId.empty() && e.txnId == m.txnId) ||
                 (e.msgSeq > 0 && m.clientId == "vantle-" + std::to_string(e.msgSeq));
  if (idMatch) return true;
  if (m.ts > 0 && e.ts > 0 && m.ts < e.ts) return false;
  return matchesText(m, e.text);
}

}  // namespace

std::string encodePendingEntry(const pendingEntry& e) {
  boost::json::object o;
  if (e.msgSeq != 0) o.emplace("msgSeq", e.msgSeq);
  if (!e.txnId.empty()) o.emplace("txnId", e.txnId);
  if (!e.clientId.empty()) o.emplace("clientId", e.clientId);
  o.emplace("text", e.text);
  if (!e.images.empty()) o.emplace("images", e.images);
  o.emplace("ts", e.ts);
  return jsonEncode(o);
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

PendingMerge pendingFallback(
    std::vector<Message> messages, const std::vector<pendingEntry>& entries,
    const std::function<std::optional<ContentBlock>(const std::string&)>& imageBlock) {
  PendingMerge out;
  const size_t count = messages.size();
  out.merged = std::move(messages);
  auto candidate = [](const Message& m) {
    return m.role == "user" && !m.isCompactSummary && m.origin != "task-notification";
  };
  std::vector<bool> claimed(count, false);
  // Once every candidate is claimed, later entries need no scan.
  auto unclaimed = static_cast<size_t>(
      std::count_if(out.merged.begin(), out.merged.end(), candidate));
  for (const pendingEntry& e : entries) {
    bool settled = false;
    for (size_t i = 0; i < count && !settled && unclaimed > 0; ++i) {
      const Message& m = out.merged[i];
      if (claimed[i] || !candidate(m)) continue;
      if (matches(m, e)) {
        claimed[i] = settled = true;
        --unclaimed;
      }
    }
    if (settled) continue;
    out.remaining.push_back(e);
    Message fb{.msgSeq = static_cast<int64_t>(out.merged.size()) + 1,
               .role = "user",
               .status = std::string(kStatusComplete),
               .ts = e.ts,
               .clientId = e.clientId,
               .txnId = e.txnId};
    if (!e.text.empty()) fb.content.push_back({.type = "text", .text = e.text});
    for (const auto& image : e.images) {
      const auto* o = image.if_object();
      const auto* path = o ? jsonField(*o, "path") : nullptr;
      if (!path || !path->is_string() || path->as_string().empty()) continue;
      std::string p(path->as_string());
      auto block = imageBlock ? imageBlock(p) : std::nullopt;
      fb.content.push_back(block ? std::move(*block)
                                 : ContentBlock{.type = "text", .text = "[attachment] " + p});
    }
    out.merged.push_back(std::move(fb));
  }
  return out;
}

}  // namespace vantle::core
