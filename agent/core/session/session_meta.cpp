/*
 * Converts a live Session into the bytes of its metadata file and reads such bytes back into a
 * DiskMeta. On the way out metaOf copies the session into a DiskMeta and encodeMeta builds the
 * JSON from it; serializeMeta chains the two. On the way in decodeMeta reads through Reader
 * objects, which collect type mismatches under their JSON path. Mismatches in the turn arrays are
 * checked first and fail the whole read, while those found later go into a list for the caller.
 * Nothing is kept between calls.
 */
#include "agent/core/session/session_meta.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "agent/platform/json.h"

namespace vantle::core {
namespace json = boost::json;

DurableTurn toDurable(const QueuedTurn& t) {
  // Fields are matched by position, and the two ids are adjacent strings, so swapping them would
  // still compile.
  return DurableTurn{t.prompt, t.images, t.userMsgSeq, t.txnID, t.clientID, t.acceptedAt};
}

QueuedTurn fromDurable(const DurableTurn& d) {
  return QueuedTurn{d.prompt, d.images, d.msgSeq, d.txnId, d.clientId, d.acceptedAt, false};
}

namespace {

// --- encoding -------------------------------------------------------------------------------

json::value encodeTurn(const DurableTurn& t) {
  json::object o;
  o.emplace("prompt", t.prompt);
  // An empty array and a missing key decode to the same empty `images`, so leaving it out loses
  // nothing.
  if (!t.images.empty()) o.emplace("images", t.images);
  o.emplace("msgSeq", t.msgSeq);
  putIfSet(o, "txnId", t.txnId);
  putIfSet(o, "clientId", t.clientId);
  o.emplace("acceptedAt", t.acceptedAt);
  return o;
}

json::value encodeTurns(const std::vector<DurableTurn>& turns) {
  json::array a;
  a.reserve(turns.size());
  for (const auto& t : turns) a.push_back(encodeTurn(t));
  return a;
}

// --- decoding -------------------------------------------------------------------------------

// Reader: field reads whose type errors read "\"<path><key>\" is not <kind>".
class Reader : public JsonFieldReader {
 public:
  // `path` is glued straight onto the key, so it must be empty or end in a dot: "queue[0]." and
  // "msgSeq" give "queue[0].msgSeq".
  Reader(const json::object& o, std::string path)
      : JsonFieldReader(o), path_(std::move(path)) {}

  std::string error() const {
    if (mismatches().empty()) return {};
    return describe(mismatches().front());
  }

  // reportTo: every type error so far, for fields that are then read as absent.
  void reportTo(std::vector<std::string>& out) const {
    for (const Mismatch& m : mismatches()) out.push_back(describe(m));
  }

 private:
  std::string describe(const Mismatch& m) const {
    return fmt::format("\"{}{}\" is not {}", path_, m.key, m.want);
  }

  std::string path_;
};

// Each decoder returns the first type error found, or "".
std::string decodeTurn(const json::value& v, const std::string& where, DurableTurn& t) {
  // A null element fails here too: null counts as absent for a key, but not for an entry of the
  // array.
  if (!v.is_object()) return fmt::format("\"{}\" is not an object", where);
  Reader r(v.as_object(), where + ".");
  r.str("prompt", t.prompt);
  // A null pointer means either no images or a value of the wrong type; the second case is
  // recorded in `r` and comes out through r.error() below.
  if (const json::array* a = r.array("images")) t.images = *a;
  r.integer("msgSeq", t.msgSeq);
  r.str("txnId", t.txnId);
  r.str("clientId", t.clientId);
  r.integer("acceptedAt", t.acceptedAt);
  return r.error();
}

// Appends the turns under `key` to `out`, stopping at the first bad one. Turns before it stay in
// `out`, so the caller must discard the result on error, as decodeMeta does.
std::string decodeTurns(Reader& r, std::string_view key, std::vector<DurableTurn>& out) {
  const json::array* a = r.array(key);
  // Absent and wrongly typed both give a null pointer; error() tells them apart, being empty when
  // the key is simply absent.
  if (!a) return r.error();
  for (size_t i = 0; i < a->size(); ++i) {
    DurableTurn t;
    if (auto e = decodeTurn((*a)[i], fmt::format("{}[{}]", key, i), t); !e.empty()) return e;
    out.push_back(std::move(t));
  }
  return {};
}

// decodeStats: a field of the wrong type is read as absent and named in `ignored`.
void decodeStats(const json::object& o, SessionStats& st, std::vector<std::string>& ignored) {
  Reader r(o, "cachedStats.");
  if (const json::object* models = r.object("models")) {
    for (const auto& kv : *models) {
      std::string key(kv.key());
      // A null model is skipped without a report, the same as a missing one.
      if (kv.value().is_null()) continue;
      if (!kv.value().is_object()) {
        ignored.push_back(fmt::format("\"cachedStats.models.{}\" is not an object", key));
        continue;
      }
      Reader m(kv.value().as_object(), "cachedStats.models." + key + ".");
      ModelUsage u;
      m.integer("input", u.input);
      m.integer("output", u.output);
      m.integer("cacheRead", u.cacheRead);
      m.integer("cacheCreate", u.cacheCreate);
      m.number("cost", u.cost);
      m.integer("contextWindow", u.contextWindow);
      m.reportTo(ignored);
      // The model is stored even if some of its fields were dropped: {"m":{"cost":"x"}} still
      // yields an entry "m", with its cost left at the default.
      st.models[key] = u;
    }
  }
  r.number("totalCost", st.totalCost);
  r.integer("totalOutput", st.totalOutput);
  r.integer("turns", st.turns);
  r.reportTo(ignored);
}

}  // namespace

boost::json::value encodeStats(const SessionStats& st) {
  json::object models;
  for (const auto& [model, u] : st.models) {  // std::map: sorted keys
    json::object m;
    m.emplace("input", u.input);
    m.emplace("output", u.output);
    m.emplace("cacheRead", u.cacheRead);
    m.emplace("cacheCreate", u.cacheCreate);
    m.emplace("cost", u.cost);
    // Zero is the default on reading, so a window of zero survives the round trip without its key.
    putIfSet(m, "contextWindow", u.contextWindow);
    models.emplace(model, std::move(m));
  }
  json::object o;
  o.emplace("models", std::move(models));
  o.emplace("totalCost", st.totalCost);
  o.emplace("totalOutput", st.totalOutput);
  o.emplace("turns", st.turns);
  return o;
}

// Boost.JSON objects keep insertion order, so the sequence of calls here is the key order in the
// file. Moving a line changes the bytes and breaks the golden tests.
std::string encodeMeta(const DiskMeta& m) {
  json::object o;
  if (!m.queue.empty()) o.emplace("queue", encodeTurns(m.queue));
  if (!m.activeSends.empty()) o.emplace("activeSends", encodeTurns(m.activeSends));
  putIfSet(o, "acceptedMsgSeq", m.acceptedMsgSeq);
  o.emplace("id", m.id);
  o.emplace("name", m.name);
  o.emplace("project", m.project);
  putIfSet(o, "backend", m.backend);
  putIfSet(o, "cliSessionId", m.cliSessionId);
  o.emplace("permissionMode", m.permissionMode);
  o.emplace("createdAt", m.createdAt);
  o.emplace("updatedAt", m.updatedAt);
  o.emplace("messageCount", m.messageCount);
  putIfSet(o, "model", m.model);
  putIfSet(o, "effort", m.effort);
  // Presence decides here, not content: statistics that are all zero are still written, so that
  // "no statistics" and "empty statistics" stay distinct after decoding.
  if (m.cachedStats) o.emplace("cachedStats", encodeStats(*m.cachedStats));
  if (!m.disabledMCPs.empty()) {
    json::array a;
    for (const auto& name : m.disabledMCPs) a.emplace_back(name);
    o.emplace("disabledMCPs", std::move(a));
  }
  putIfSet(o, "icon", m.icon);
  putIfSet(o, "emoji", m.emoji);
  putIfSet(o, "tempDir", m.tempDir);
  if (m.lastTurn) {
    json::object lt;
    lt.emplace("outcome", m.lastTurn->outcome);
    lt.emplace("endedAt", m.lastTurn->endedAt);
    o.emplace("lastTurn", std::move(lt));
  }
  if (m.worktree) {
    json::object wt;
    wt.emplace("path", m.worktree->path);
    putIfSet(wt, "branch", m.worktree->branch);
    o.emplace("worktree", std::move(wt));
  }
  putIfSet(o, "seq", m.seq);
  return jsonEncode(o, JsonEscape::kRaw);
}

Result<DiskMeta> decodeMeta(std::string_view bytes, std::vector<std::string>* ignored) {
  auto parsed = jsonParse(bytes);
  if (!parsed) return fail(parsed.error().wrap("decode metadata"));
  if (!parsed->is_object()) return fail("decode metadata: not a JSON object");
  DiskMeta m;
  // Filled in reading order, not file order: nested problems are added as their object is decoded,
  // top-level ones last. With both "disabledMCPs[1]" and "cachedStats.turns" wrong, the latter is
  // named first even if it comes later in the file.
  std::vector<std::string> dropped;
  {
    // Queued sends are all or nothing: a half-read turn must neither run nor vanish.
    Reader r(parsed->as_object(), "");
    // Both calls share one Reader, whose error() reports the first mismatch since its creation.
    // The second call therefore runs only if the first found nothing, or it could return an error
    // about "queue".
    std::string err = decodeTurns(r, "queue", m.queue);
    if (err.empty()) err = decodeTurns(r, "activeSends", m.activeSends);
    if (!err.empty()) return fail("decode metadata: " + err);
  }
  // A second Reader starts with no mismatches. The two turn arrays have passed by now, so what it
  // reports concerns the remaining top-level keys.
  Reader r(parsed->as_object(), "");
  r.integer("acceptedMsgSeq", m.acceptedMsgSeq);
  r.str("id", m.id);
  r.str("name", m.name);
  r.str("project", m.project);
  r.str("backend", m.backend);
  r.str("cliSessionId", m.cliSessionId);
  r.str("permissionMode", m.permissionMode);
  r.str("createdAt", m.createdAt);
  r.str("updatedAt", m.updatedAt);
  r.integer("messageCount", m.messageCount);
  r.str("model", m.model);
  r.str("effort", m.effort);
  if (const json::object* st = r.object("cachedStats")) {
    // Created before decoding, so an object with no usable field still gives present statistics
    // with default values.
    m.cachedStats.emplace();
    decodeStats(*st, *m.cachedStats, dropped);
  }
  if (const json::array* a = r.array("disabledMCPs")) {
    for (size_t i = 0; i < a->size(); ++i) {
      if (!(*a)[i].is_string()) {
        // The index is the position in the file, not in the result: ["a",2,"b"] keeps "a" and "b"
        // and names "disabledMCPs[1]".
        dropped.push_back(fmt::format("\"disabledMCPs[{}]\" is not a string", i));
        continue;
      }
      m.disabledMCPs.emplace_back((*a)[i].as_string());
    }
  }
  r.str("icon", m.icon);
  r.str("emoji", m.emoji);
  r.str("tempDir", m.tempDir);
  if (const json::object* lt = r.object("lastTurn")) {
    Reader l(*lt, "lastTurn.");
    LastTurnInfo info;
    l.str("outcome", info.outcome);
    l.str("endedAt", info.endedAt);
    l.reportTo(dropped);
    // Set even when a field was dropped: {"outcome":1} gives a last turn with the default outcome,
    // not an absent one.
    m.lastTurn = info;
  }
  if (const json::object* wt = r.object("worktree")) {
    Reader w(*wt, "worktree.");
    WorktreeInfo info;
    w.str("path", info.path);
    w.str("branch", info.branch);
    w.reportTo(dropped);
    m.worktree = info;
  }
  r.integer("seq", m.seq);
  r.reportTo(dropped);
  // Replaces whatever the caller's vector held. The error returns above come earlier, so on
  // failure the vector is left as it was.
  if (ignored) *ignored = std::move(dropped);
  return m;
}

// The result holds its own copies, so a caller may release s.mu after this call and run encodeMeta
// without the lock.
DiskMeta metaOf(const Session& s) {
  DiskMeta m;
  m.queue.reserve(s.queue.size());
  for (const auto& t : s.queue) m.queue.push_back(toDurable(t));
  for (const auto& t : s.activeSends) m.activeSends.push_back(toDurable(t));
  m.acceptedMsgSeq = s.acceptedMsgSeq;
  m.id = s.id;
  m.name = s.name;
  m.project = s.project;
  m.backend = s.backend;
  m.cliSessionId = s.cliSessionId;
  m.permissionMode = s.permissionMode;
  m.createdAt = s.createdAt;
  m.updatedAt = s.updatedAt;
  m.messageCount = s.messageCount;
  m.model = s.model;
  m.effort = s.effort;
  m.cachedStats = s.cachedStats;
  m.disabledMCPs = s.disabledMCPs;
  m.icon = s.icon;
  m.emoji = s.emoji;
  m.tempDir = s.tempDir;
  m.lastTurn = s.lastTurn;
  // Loads the shared pointer once and keeps it in `wt`, so the null check and the copy see the
  // same object, and it stays alive while being copied even if another one is stored meanwhile.
  if (auto wt = s.worktree.load()) m.worktree = *wt;
  m.seq = s.seq;
  return m;
}

std::string serializeMeta(const Session& s) { return encodeMeta(metaOf(s)); }

}  // namespace vantle::core
