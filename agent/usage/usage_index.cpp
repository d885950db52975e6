#include "agent/usage/usage_index.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "agent/platform/json.h"
#include "agent/platform/time_util.h"

namespace vantle::usage {

namespace json = boost::json;

void ScanState::forget(TrackedFile& f) {
  for (uint64_t h : f.requests) {
    auto it = seen.find(h);
    if (it != seen.end() && it->second == &f) seen.erase(it);
  }
  f.requests.clear();
}

std::string jsonTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string text = rfc3339(secs);  // "...:05Z"
  if (nanos == 0) return text;
  std::string frac = fmt::format("{:09}", nanos);
  while (frac.back() == '0') frac.pop_back();
  text.insert(text.size() - 1, "." + frac);
  return text;
}

namespace {

// --- Encoding ---

json::object rowJSON(const UsageKey& k, const UsageTotals& t) {
  return json::object{{"date", k.date},           {"backend", k.backend},
                      {"model", k.model},         {"input", t.input},
                      {"output", t.output},       {"cacheRead", t.cacheRead},
                      {"cacheWrite", t.cacheWrite}, {"requests", t.requests}};
}

json::object tokensJSON(const CodexRolloutTokens& t) {
  return json::object{{"input_tokens", t.input},
                      {"cached_input_tokens", t.cached},
                      {"cache_write_input_tokens", t.cacheWrite},
                      {"output_tokens", t.output}};
}

json::value windowJSON(const std::optional<CodexRolloutWindow>& w) {
  if (!w) return nullptr;
  return json::object{{"used_percent", w->usedPercent},
                      {"window_minutes", w->windowMinutes},
                      {"resets_at", w->resetsAt},
                      {"resets_in_seconds", w->resetsInSeconds}};
}

json::object limitsJSON(const CodexRolloutLimits& l) {
  return json::object{{"limit_id", l.limitId},
                      {"plan_type", l.planType},
                      {"primary", windowJSON(l.primary)},
                      {"secondary", windowJSON(l.secondary)}};
}

json::object savedFileJSON(const TrackedFile& tf) {
  const UsageFile& f = tf.file;
  json::object o;
  o["offset"] = f.offset;
  if (!f.buckets.empty()) {
    json::array rows;
    for (const auto& [k, t] : f.buckets) rows.push_back(rowJSON(k, t));
    o["buckets"] = std::move(rows);
  }
  if (!tf.requests.empty()) {
    json::array hashes;
    for (uint64_t h : tf.requests) hashes.push_back(h);
    o["requests"] = std::move(hashes);
  }
  if (f.hasPending) {
    o["pending"] = rowJSON(f.pendingKey, f.pending);
    if (f.pendingID != 0) o["pendingId"] = f.pendingID;
  }
  if (!f.model.empty()) o["model"] = f.model;
  o["prev"] = tokensJSON(f.prev);
  return o;
}

// --- Decoding: every member is type-checked; a mismatch fails the whole index. ---

struct Bad {
  std::string what;
};

[[noreturn]] void bad(std::string what) { throw Bad{std::move(what)}; }

const json::object& asObject(const json::value& v, std::string_view what) {
  if (!v.is_object()) bad(fmt::format("{} is {}, not an object", what, jsonKindName(v)));
  return v.as_object();
}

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

void decodeFile(const std::string& path, const json::object& o, ScanState& state) {
  TrackedFile& tf = state.files[path];
  UsageFile& f = tf.file;
  f.offset = intOf(o, "offset");
  f.model = strOf(o, "model");
  if (const json::value* prev = member(o, "prev")) f.prev = tokensOf(asObject(*prev, "prev"));
  if (const json::array* rows = arrayOf(o, "buckets")) {
    for (const json::value& row : *rows) {
      auto [k, t] = rowOf(row);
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
    for (const json::value& h : *hashes) tf.requests.push_back(hashOf(h, "a request hash"));
  }
}

}  // namespace

std::string encodeUsageIndex(const ScanState& state) {
  json::object files;
  for (const auto& [path, tf] : state.files) {
    if (tf.file.offset != 0) files[path] = savedFileJSON(tf);
  }
  json::object index{{"version", kUsageIndexVersion}, {"files", std::move(files)}};
  if (!state.codexLimits.empty()) {
    json::object limits;
    for (const auto& [id, snap] : state.codexLimits) {
      limits[id] = json::object{{"limits", limitsJSON(snap.limits)}, {"at", jsonTime(snap.at)}};
    }
    index["codexLimits"] = std::move(limits);
  }
  return jsonEncode(index);
}

Result<IndexLoad> decodeUsageIndex(std::string_view text, ScanState& state) {
  auto parsed = jsonParse(text);
  if (!parsed) return std::unexpected(parsed.error());
  ScanState next;
  try {
    const json::object& index = asObject(*parsed, "the index");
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
    for (uint64_t h : tf.requests) next.seen[h] = &tf;
  }
  state = std::move(next);
  return IndexLoad::kLoaded;
}

}  // namespace vantle::usage
