/*
 * Converts the tunnel's JSON text frames to and from plain structs. Both parsers first get the
 * root object from parseObject, then let a Reader copy members into a struct whose defaults stand
 * for whatever is absent. Type errors gather in the Reader instead of stopping at each member, so
 * status() must be checked before the struct is returned. Encoding goes the other way and writes
 * only members that differ from their defaults.
 */
#include "agent/gateway/tunnel_messages.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/platform/json.h"

namespace vantle::gateway {

namespace json = boost::json;

namespace {

// Reader: typed access to the members of one object; the first type error is kept.
class Reader {
 public:
  // Only a reference is kept, so the object must outlive the Reader.
  explicit Reader(const json::object& o) : o_(o) {}

  void text(std::string_view key, std::string& out) {
    const json::value* v = jsonField(o_, key);
    // Null counts as absent: the output keeps the value it had, which is the struct's default in
    // the parsers here.
    if (!v || v->is_null()) return;
    if (!v->is_string()) return bad(key, "a string");
    out = std::string(v->as_string());
  }
  void flag(std::string_view key, bool& out) {
    const json::value* v = jsonField(o_, key);
    if (!v || v->is_null()) return;
    if (!v->is_bool()) return bad(key, "a boolean");
    out = v->as_bool();
  }
  void textMap(std::string_view key, std::map<std::string, std::string>& out) {
    const json::value* v = jsonField(o_, key);
    if (!v || v->is_null()) return;
    if (!v->is_object()) return bad(key, "an object");
    for (const auto& [k, item] : v->as_object()) {
      if (item.is_null()) continue;
      // The error names the entry: {"headers":{"A":1}} gives "headers.A is not a string". Entries
      // copied before it remain in the map, but the recorded error makes the parser discard the
      // whole result.
      if (!item.is_string()) return bad(fmt::format("{}.{}", key, std::string_view(k)), "a string");
      out[std::string(k)] = std::string(item.as_string());
    }
  }
  // A null result means absent, JSON null or the wrong type; only status() tells the last case
  // apart.
  const json::array* array(std::string_view key) {
    const json::value* v = jsonField(o_, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) {
      bad(key, "an array");
      return nullptr;
    }
    return &v->as_array();
  }
  void bad(std::string_view key, std::string_view want) {
    // Later errors are dropped, so the order in which a parser reads members decides which fault
    // is reported.
    if (error_.empty()) error_ = fmt::format("{} is not {}", key, want);
  }
  Status status() const {
    if (!error_.empty()) return fail(error_);
    return {};
  }

 private:
  const json::object& o_;
  std::string error_;
};

// The returned pointer leads into `holder`, which the caller owns and must keep alive and
// unchanged while reading from it.
Result<const json::object*> parseObject(std::string_view text, json::value& holder) {
  auto v = jsonParse(text);
  if (!v) return std::unexpected(v.error());
  holder = std::move(*v);
  if (!holder.is_object()) return fail("not a JSON object");
  return &holder.as_object();
}

}  // namespace

Result<Welcome> parseWelcome(std::string_view text) {
  json::value holder;
  auto o = parseObject(text, holder);
  if (!o) return std::unexpected(o.error());
  Welcome w;
  Reader r(**o);
  r.text("slug", w.slug);
  r.text("agentId", w.agentId);
  r.text("ip", w.ip);
  r.text("caps", w.caps);
  if (const json::array* peers = r.array("peers")) {
    for (const json::value& p : *peers) {
      if (p.is_null()) {
        // A null entry becomes a peer with empty members, so the list keeps its length and
        // positions.
        w.peers.emplace_back();
        continue;
      }
      if (!p.is_object()) {
        // This only records the error; the status check after the loop turns it into a failure,
        // unless an earlier member's error was kept first.
        r.bad("peers[]", "an object");
        break;
      }
      WelcomePeer peer;
      Reader pr(p.as_object());
      pr.text("agentId", peer.agentId);
      pr.text("agentName", peer.agentName);
      pr.text("userAgent", peer.userAgent);
      // Each peer has its own Reader, so its error needs the "peers[]" prefix: "peers[]: agentName
      // is not a string". It returns at once, ahead of an error already held by the outer Reader.
      if (auto st = pr.status(); !st) return fail(st.error().wrap("peers[]"));
      w.peers.push_back(std::move(peer));
    }
  }
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return w;
}

Result<TunnelRequest> parseTunnelRequest(std::string_view text) {
  json::value holder;
  auto o = parseObject(text, holder);
  if (!o) return std::unexpected(o.error());
  TunnelRequest q;
  Reader r(**o);
  r.text("id", q.id);
  r.text("method", q.method);
  r.text("path", q.path);
  r.textMap("headers", q.headers);
  r.text("query", q.query);
  r.text("body", q.body);
  r.text("bodyBase64", q.bodyBase64);
  r.flag("cancel", q.cancel);
  r.flag("bodyStream", q.bodyStream);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return q;
}

std::string encodeTunnelResponse(const TunnelResponse& r) {
  json::object o;
  // Boost.JSON objects keep insertion order, so the order of these statements is the order of
  // members in the output.
  if (!r.id.empty()) o["id"] = r.id;
  // Status 0 means not set, which lets a later frame for the same ID carry just a chunk or the
  // done mark.
  if (r.status != 0) o["status"] = r.status;
  if (!r.headers.empty()) {
    json::object h;
    for (const auto& [k, v] : r.headers) h[k] = v;
    o["headers"] = std::move(h);
  }
  if (!r.body.empty()) o["body"] = r.body;
  if (!r.bodyBase64.empty()) o["bodyBase64"] = r.bodyBase64;
  if (r.streaming) o["streaming"] = true;
  if (!r.chunk.empty()) o["chunk"] = r.chunk;
  if (r.done) o["done"] = true;
  return jsonEncode(o);
}

}  // namespace vantle::gateway
