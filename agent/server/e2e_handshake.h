// e2e_handshake.h: the endpoint through which the phone pairs for end-to-end encryption.
//
// POST {"publicKey": "<the phone's X25519 key, URL-safe base64 without padding>"} derives
// the new key and answers {"fingerprint": "xxxx-xxxx-xxxx", "status": "ok"}. With
// encryption off (no session) it answers {"status": "disabled"} whatever the body. Errors
// are plain text: 405 "Method not allowed", 400 "bad request", 500 "handshake failed" (a key
// that does not decode or is not 32 bytes included).
//
//   h["/e2e/handshake"] = [e2e](Request& r, ResponseWriter& w) { handleE2EHandshake(e2e.get(), r, w); };
#pragma once

#include "agent/gateway/e2e_session.h"
#include "agent/platform/net/http_types.h"

namespace vantle::server {

void handleE2EHandshake(gateway::E2ESession* session, Request& r, ResponseWriter& w);

}  // namespace vantle::server
