/*
 * Starts a Cursor agent process, performs the ACP handshake over its RPC connection and returns
 * the live connection together with the parsed reply. startCursorConnection sets the order: start,
 * initialize, version check, then authenticate if a method was chosen. parseCursorInit supplies
 * both the version that is checked and the authMethods that chooseAuthMethod picks from. The
 * member helpers take a null object and answer with an empty value, so nested lookups chain
 * without a check at each level.
 */
#include "agent/cursor/cursor_connection.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include "agent/platform/json.h"

namespace vantle::cursor {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// An absent member gives "", but a null one gives the text "null" and an empty object "{}".
// capabilityAdvertised depends on this: it rejects the first two and accepts "{}".
std::string rawMember(const json::object* o, std::string_view key) {
  if (!o) return {};
  const json::value* v = o->if_contains(key);
  return v ? jsonEncode(*v, JsonEscape::kRaw) : std::string();
}

bool boolMember(const json::object* o, std::string_view key) {
  if (!o) return false;
  const json::value* v = o->if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

std::string textMember(const json::object* o, std::string_view key) {
  if (!o) return {};
  const json::value* v = o->if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The pointer refers into the parsed value, so it must not outlive it. Null for a missing or
// non-object member can go straight into the next helper.
const json::object* objectMember(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const json::value* v = o->if_contains(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

}  // namespace

CursorInit parseCursorInit(const json::value& result) {
  CursorInit init;
  const json::object* o = result.is_object() ? &result.as_object() : nullptr;
  if (!o) return init;
  // A missing or non-integer version leaves 0, which startCursorConnection then refuses as
  // protocol 0.
  if (const json::value* v = o->if_contains("protocolVersion"); v && (v->is_int64() || v->is_uint64())) {
    init.protocolVersion = v->to_number<int64_t>();
  }
  const json::object* caps = objectMember(o, "agentCapabilities");
  init.loadSession = boolMember(caps, "loadSession");
  init.promptImage = boolMember(objectMember(caps, "promptCapabilities"), "image");
  const json::object* session = objectMember(caps, "sessionCapabilities");
  init.listCapability = rawMember(session, "list");
  init.resumeCapability = rawMember(session, "resume");
  init.closeCapability = rawMember(session, "close");
  if (const json::value* v = o->if_contains("authMethods"); v && v->is_array()) {
    for (const json::value& m : v->as_array()) {
      if (!m.is_object()) continue;
      init.authMethods.push_back(
          {.id = textMember(&m.as_object(), "id"), .type = textMember(&m.as_object(), "type")});
    }
  }
  const json::object* info = objectMember(o, "agentInfo");
  init.agentName = textMember(info, "name");
  init.agentVersion = textMember(info, "version");
  return init;
}

bool capabilityAdvertised(std::string_view raw) {
  const auto space = std::string_view(" \t\r\n\v\f");
  size_t a = raw.find_first_not_of(space);
  if (a == std::string_view::npos) return false;
  // A non-space character is known to exist here, so the second search finds one too. For "  null
  // \n" the first is at 2 and the last at 5, which leaves the 4 characters "null".
  raw = raw.substr(a, raw.find_last_not_of(space) - a + 1);
  return raw != "null";
}

std::string chooseAuthMethod(const std::vector<CursorAuthMethod>& methods) {
  std::string chosen;
  for (const CursorAuthMethod& m : methods) {
    if (m.type == "terminal") continue;
    // The first usable id is only provisional: with api_key before cursor_login, chosen is api_key
    // and then gets replaced. An entry with an empty id leaves chosen empty, so the next usable
    // one can still take its place.
    if (chosen.empty() || m.id == "cursor_login") chosen = m.id;
    if (m.id == "cursor_login") break;
  }
  return chosen;
}

Result<CursorConnected> startCursorConnection(CursorConnectOptions options) {
  auto rpc = CursorRPC::Start({.bin = options.bin,
                               .dir = options.dir,
                               .onNotify = std::move(options.onNotify),
                               .onRequest = std::move(options.onRequest),
                               .configure = std::move(options.configure),
                               .command = std::move(options.command)});
  if (!rpc) return fail(rpc.error());
  std::shared_ptr<CursorRPC> conn = *rpc;
  // Holds conn by reference, so it may only be used before conn is moved into the result at the
  // end.
  auto closeWith = [&conn](Error e) -> Result<CursorConnected> {
    conn->Close();
    return fail(std::move(e));
  };
  json::object params{
      {"clientCapabilities",
       json::object{{"auth", json::object{{"terminal", false}}},
                    {"fs", json::object{{"readTextFile", false}, {"writeTextFile", false}}},
                    {"terminal", false}}},
      {"clientInfo", json::object{{"name", "vantle"}, {"version", options.version}}},
      {"protocolVersion", 1}};
  auto reply = conn->Call("initialize", json::value(std::move(params)), options.initTimeout, 0ms);
  if (!reply) return closeWith(reply.error().wrap("Cursor ACP initialize failed"));
  CursorInit init = parseCursorInit(*reply);
  if (init.protocolVersion != 1) {
    return closeWith(Error(fmt::format("Cursor ACP protocol {} is unsupported", init.protocolVersion)));
  }
  // With no method chosen the handshake still succeeds, without an authenticate call; an agent
  // that offers only terminal logins ends up here.
  if (std::string method = chooseAuthMethod(init.authMethods); !method.empty()) {
    auto auth = conn->Call("authenticate", json::object{{"methodId", method}}, options.authTimeout, 0ms);
    if (!auth) return closeWith(auth.error().wrap("Cursor authentication failed (run `agent login`)"));
  }
  return CursorConnected{.rpc = std::move(conn), .init = std::move(init)};
}

}  // namespace vantle::cursor
