/*
 * Reads the phone's public key from a JSON body, has the session derive its key from it and
 * answers with the fingerprint, a malformed body being refused before the session is touched.
 */
#include "agent/server/e2e_handshake.h"

#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/server/http_helpers.h"

namespace vantle::server {

namespace json = boost::json;

void handleE2EHandshake(gateway::E2ESession* session, Request& r, ResponseWriter& w) {
  if (r.method() != "POST") return writePlainError(w, 405, "Method not allowed");
  if (!session) return writeJSON(w, json::object{{"status", "disabled"}});
  auto body = r.readBody(1 << 20);
  std::string key;
  if (body) {
    auto v = jsonParse(*body);
    if (v && v->is_object()) {
      JsonFieldReader fields(v->as_object());
      fields.str("publicKey", key);
      // A publicKey of another type, such as 5, is a mismatch; clearing the key sends it down the
      // same 400 path as a missing one.
      if (!fields.mismatches().empty()) key.clear();
    }
  }
  if (key.empty()) return writePlainError(w, 400, "bad request");
  if (auto st = session->DeriveKey(key); !st) {
    logf("[e2e] handshake failed: {}", st.error().message());
    return writePlainError(w, 500, "handshake failed");
  }
  const std::string fp = session->Fingerprint();
  logf("[e2e] handshake complete - fingerprint: {}", fp);
  writeJSON(w, json::object{{"fingerprint", fp}, {"status", "ok"}});
}

}  // namespace vantle::server
