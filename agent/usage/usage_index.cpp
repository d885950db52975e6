/*
 * Turns a ScanState into the JSON text of the usage index and back. Encoding appends to flat
 * buffers and caches a file's finished text in its TrackedFile, so an unchanged file goes into the
 * next save as it stands. Decoding parses the text into a tree, checks it into a fresh ScanState
 * and replaces the caller's state as its last step. The member names on both sides must agree,
 * because a name the decoder does not find reads as zero or empty, not as an error.
 */
#include "agent/usage/usage_index.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <iterator>

#include <fmt/format.h>

#include "agent/platform/json.h"
#include "agent/platform/time_util.h"

namespace vantle::usage {

namespace json = boost::json;

// Must run before a file is erased from `files` or reset, because `seen` holds raw pointers to it
// and would otherwise keep its requests from being counted again.
void ScanState::forget(TrackedFile& f) {
  for (uint64_t h : f.requests) {
    auto it = seen.find(h);
    // A hash can be listed by two files after a load, while `seen` names one owner; the entry goes
    // only if that owner is `f`.
    if (it != seen.end() && it->second == &f) seen.erase(it);
  }
  f.requests.clear();
  f.changed();
}

std::string jsonTime(std::chrono::system_clock::time_point t) {
  // Rounding down, not towards zero, keeps nanos non-negative before 1970 too: -0.5 s gives second
  // -1 and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string text = rfc3339(secs);  // "...:05Z"
  if (nanos == 0) return text;
  // Padding to nine digits keeps leading zeros: 50000000 ns becomes "050000000", then "05". The
  // trimming loop ends because nanos is not 0 here.
  std::string frac = fmt::format("{:09}", nanos);
  while (frac.back() == '0') frac.pop_back();
  text.insert(text.size() - 1, "." + frac);
  return text;
}

namespace {

// --- Encoding: written straight into one buffer; the index holds a hash for every
// request of the window, and a tree of JSON values for them would cost more than the
// scan that follows an append. ---

using Out = fmt::memory_buffer;

void quote(Out& out, std::string_view s) {
  std::string q = jsonQuote(s);
  out.append(q.data(), q.data() + q.size());
}

void put(Out& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

void row(Out& out, const UsageKey& k, const UsageTotals& t) {
  put(out, R"({"date":)");
  quote(out, k.date);
  put(out, R"(,"backend":)");
  quote(out, k.backend);
  put(out, R"(,"model":)");
  quote(out, k.model);
  // Doubled braces stand for one brace in these format strings, while text passed to `put` is
  // written as it is.
  fmt::format_to(std::back_inserter(out),
                 R"(,"input":{},"output":{},"cacheRead":{},"cacheWrite":{},"requests":{}}})",
                 t.input, t.output, t.cacheRead, t.cacheWrite, t.requests);
}

void tokens(Out& out, const CodexRolloutTokens& t) {
  fmt::format_to(std::back_inserter(out),
                 R"({{"input_tokens":{},"cached_input_tokens":{},"cache_write_input_tokens":{},"output_tokens":{}}})",
                 t.input, t.cached, t.cacheWrite, t.output);
}

void window(Out& out, const std::optional<CodexRolloutWindow>& w) {
  // The decoder treats null like a missing member, so an absent window comes back as nullopt.
  if (!w) return put(out, "null");
  put(out, R"({"used_percent":)");
  put(out, jsonEncode(json::value(w->usedPercent)));
  fmt::format_to(std::back_inserter(out), R"(,"window_minutes":{},"resets_at":{},"resets_in_seconds":{}}})",
                 w->windowMinutes, w->resetsAt, w->resetsInSeconds);
}

void limits(Out& out, const CodexRolloutLimits& l) {
  put(out, R"({"limit_id":)");
  quote(out, l.limitId);
  put(out, R"(,"plan_type":)");
  quote(out, l.planType);
  put(out, R"(,"primary":)");
  window(out, l.primary);
  put(out, R"(,"secondary":)");
  window(out, l.secondary);
  put(out, "}");
}

// Members at their defaults are mostly left out, which decodeFile restores as empty or zero. A new
// member of UsageFile has to be added to both functions or it is lost on restart.
void savedFile(Out& out, const TrackedFile& tf) {
  const UsageFile& f = tf.file;
  fmt::format_to(std::back_inserter(out), R"({{"offset":{})", f.offset);
  if (!f.buckets.empty()) {
    put(out, R"(,"buckets":[)");
    bool first = true;
    for (const auto& [k, t] : f.buckets) {
      if (!first) put(out, ",");
      first = false;
      row(out, k, t);
    }
    put(out, "]");
  }
  if (!tf.requests.empty()) {
    put(out, R"(,"requests":[)");
    bool first = true;
    for (uint64_t h : tf.requests) {
      if (!first) put(out, ",");
      // Written as a bare integer with all its digits, since a hash uses the full 64 bits and must
      // compare equal after a reload.
      fmt::format_int digits(h);
      out.append(digits.data(), digits.data() + digits.size());
      first = false;
    }
    put(out, "]");
  }
  if (f.hasPending) {
    put(out, R"(,"pending":)");
    row(out, f.pendingKey, f.pending);
    if (f.pendingID != 0) fmt::format_to(std::back_inserter(out), R"(,"pendingId":{})", f.pendingID);
  }
  if (!f.model.empty()) {
    put(out, R"(,"model":)");
    quote(out, f.model);
  }
  put(out, R"(,"prev":)");
  tokens(out, f.prev);
  put(out, "}");
}

// --- Decoding: every member is type-checked; a mismatch fails the whole index. ---

struct Bad {
  // Thrown by the helpers below and caught in decodeUsageIndex, so it never leaves this file.
  std::string what;
};

[[noreturn]] void bad(std::string what) { throw Bad{std::move(what)}; }

const json::object& asObject(const json::value& v, std::string_view what) {
  if (!v.is_object()) bad(fmt::format("{} is {}, not an object", what, jsonKindName(v)));
  return v.as_object();
}

// Folds a missing member and an explicit null into nullptr, which lets the readers below give both
// the same default.
const json::value* member(const json::object& o, std::string_view key) {
  const json::value* v = jsonField(o, key);
  return (v && !v->is_null()) ? v : nullptr;
}

int64_t intOf(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() || v->is_double()) return toInt64(v);
  bad(fmt::format("{} is {}, not a number", key, jsonKindName(*v)));
}

// The parser yields int64 for integers that fit and uint64 above that, so both kinds are accepted:
// 5 arrives as int64, 9223372036854775808 as uint64. A double is refused because it cannot hold
// every 64-bit hash exactly.
uint64_t hashOf(const json::value& v, std::string_view what) {
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<uint64_t>(v.as_int64());
  bad(fmt::format("{} is no unsigned 64-bit integer", what));
}

double doubleOf(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return 0;
  if (auto d = jsonNumber(*v)) return *d;
  bad(fmt::format("{} is {}, not a number", key, jsonKindName(*v)));
}

std::string strOf(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return {};
  if (!v->is_string()) bad(fmt::format("{} is {}, not a string", key, jsonKindName(*v)));
  return std::string(v->as_string());
}

std::pair<UsageKey, UsageTotals> rowOf(const json::value& v) {
  const json::object& o = asObject(v, "a usage row");
  return {UsageKey{strOf(o, "date"), strOf(o, "backend"), strOf(o, "model")},
          UsageTotals{intOf(o, "input"), intOf(o, "output"), intOf(o, "cacheRead"),
                      intOf(o, "cacheWrite"), intOf(o, "requests")}};
}

// The pointer leads into the parsed tree and is valid only while that tree lives.
const json::array* arrayOf(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return nullptr;
  if (!v->is_array()) bad(fmt::format("{} is {}, not a list", key, jsonKindName(*v)));
  return &v->as_array();
}

CodexRolloutTokens tokensOf(const json::object& o) {
  return {intOf(o, "input_tokens"), intOf(o, "cached_input_tokens"),
          intOf(o, "cache_write_input_tokens"), intOf(o, "output_tokens")};
}

std::optional<CodexRolloutWindow> windowOf(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return std::nullopt;
  const json::object& w = asObject(*v, key);
  return CodexRolloutWindow{doubleOf(w, "used_percent"), intOf(w, "window_minutes"),
                            intOf(w, "resets_at"), intOf(w, "resets_in_seconds")};
}

CodexRolloutLimits limitsOf(const json::object& o) {
  return {strOf(o, "limit_id"), strOf(o, "plan_type"), windowOf(o, "primary"),
          windowOf(o, "secondary")};
}

// May throw halfway and leave a partly filled entry, so `state` must be one the caller can
// discard.
void decodeFile(const std::string& path, const json::object& o, ScanState& state) {
  TrackedFile& tf = state.files[path];
  UsageFile& f = tf.file;
  f.offset = intOf(o, "offset");
  // A negative offset could never be read from; the index is damaged.
  if (f.offset < 0) bad("offset is negative");
  f.model = strOf(o, "model");
  if (const json::value* prev = member(o, "prev")) f.prev = tokensOf(asObject(*prev, "prev"));
  if (const json::array* rows = arrayOf(o, "buckets")) {
    for (const json::value& row : *rows) {
      auto [k, t] = rowOf(row);
      // Rows with the same key add up: inputs of 10 and 5 give 15.
      f.buckets[k].add(t);
    }
  }
  if (const json::value* pending = member(o, "pending")) {
    auto [k, t] = rowOf(*pending);
    f.hasPending = true;
    f.pendingKey = std::move(k);
    f.pending = t;
    if (const json::value* id = member(o, "pendingId")) f.pendingID = hashOf(*id, "pendingId");
  }
  if (const json::array* hashes = arrayOf(o, "requests")) {
    // The hashes are only collected here; decodeUsageIndex fills `seen` from them afterwards.
    for (const json::value& h : *hashes) tf.requests.push_back(hashOf(h, "a request hash"));
  }
}

}  // namespace

// Although `state` is const, this fills the `saved` caches, so two threads must not encode the
// same state at once. A later `changed` drops only the TrackedFile's reference, and pieces already
// handed out stay intact.
IndexText encodeUsageIndexParts(const ScanState& state) {
  static const auto head = std::make_shared<const std::string>(
      fmt::format(R"({{"version":{},"files":{{)", kUsageIndexVersion));
  static const auto comma = std::make_shared<const std::string>(",");
  IndexText parts;
  // Room for the head, the entries, their commas and the tail: three files need 1 + 3 + 2 + 1 = 7
  // of the 8 reserved.
  parts.reserve(2 * state.files.size() + 2);
  parts.push_back(head);
  for (const auto& [path, tf] : state.files) {
    // A file with nothing consumed is left out, as a missing entry also starts at offset 0.
    if (tf.file.offset == 0) continue;
    // Tests the pieces pushed so far, not the loop position, so skipped files leave no stray
    // comma.
    if (parts.size() > 1) parts.push_back(comma);
    if (!tf.saved) {
      Out entry;
      quote(entry, path);
      put(entry, ":");
      savedFile(entry, tf);
      tf.saved = std::make_shared<const std::string>(entry.data(), entry.size());
    }
    parts.push_back(tf.saved);
  }
  Out out;
  // Closes "files"; the brace after the limits closes the index itself.
  put(out, "}");
  if (!state.codexLimits.empty()) {
    put(out, R"(,"codexLimits":{)");
    bool first = true;
    for (const auto& [id, snap] : state.codexLimits) {
      if (!first) put(out, ",");
      first = false;
      quote(out, id);
      put(out, R"(:{"limits":)");
      limits(out, snap.limits);
      put(out, R"(,"at":)");
      quote(out, jsonTime(snap.at));
      put(out, "}");
    }
    put(out, "}");
  }
  put(out, "}");
  parts.push_back(std::make_shared<const std::string>(out.data(), out.size()));
  return parts;
}

std::string encodeUsageIndex(const ScanState& state) {
  std::string text;
  for (const auto& part : encodeUsageIndexParts(state)) text += *part;
  return text;
}

Result<IndexLoad> decodeUsageIndex(std::string_view text, ScanState& state) {
  auto parsed = jsonParse(text);
  if (!parsed) return std::unexpected(parsed.error());
  ScanState next;
  try {
    const json::object& index = asObject(*parsed, "the index");
    // Checked before anything else is decoded, so another version's layout cannot raise an error.
    // A missing version reads as 0 and counts as another version.
    if (intOf(index, "version") != kUsageIndexVersion) return IndexLoad::kOtherVersion;
    if (const json::value* files = member(index, "files")) {
      for (const auto& [path, saved] : asObject(*files, "files")) {
        if (saved.is_null()) continue;
        decodeFile(std::string(path), asObject(saved, "a saved file"), next);
      }
    }
    if (const json::value* limits = member(index, "codexLimits")) {
      for (const auto& [id, saved] : asObject(*limits, "codexLimits")) {
        if (saved.is_null()) continue;
        const json::object& o = asObject(saved, "a saved limit");
        CodexLimitSnap snap;
        if (const json::value* l = member(o, "limits")) snap.limits = limitsOf(asObject(*l, "limits"));
        std::string at = strOf(o, "at");
        // Without a time the snapshot keeps the epoch, so a log line with any later time replaces
        // it.
        if (!at.empty()) {
          auto t = parseRFC3339(at);
          if (!t) bad("at: " + t.error().message());
          snap.at = *t;
        }
        next.codexLimits[std::string(id)] = std::move(snap);
      }
    }
  } catch (const Bad& b) {
    return fail(b.what);
  }
  // The hashes are entered once every file has its final address.
  for (auto& [path, tf] : next.files) {
    // When two files list one hash, the later path becomes the owner, which is why `forget` checks
    // the owner before erasing.
    for (uint64_t h : tf.requests) next.seen[h] = &tf;
  }
  // This has to be a move: moving the map keeps its nodes in place, so the pointers in `seen` stay
  // valid, whereas copies would point into `next`, which is destroyed on return.
  state = std::move(next);
  return IndexLoad::kLoaded;
}

}  // namespace vantle::usage
