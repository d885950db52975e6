// replay.h: a request that came through the tunnel, replayed against the local API.
//
// handleRequest checks the frame (the path by safeTunnelPath, no control bytes or
// blanks in the query, header names that are tokens, values without CR, LF or NUL: else
// 400 without touching the local API), opens an end-to-end body, sends the request to the
// local listener with the local access token (on [::1] when 127.0.0.1 refuses; over a
// connection kept from an earlier reply when one waits, TunnelClient::localClient), and sends
// the reply back: whole, as a head and 32 KiB chunk frames (event streams, or every
// end-to-end stream), or as a head and binary frames under the send window (every plain
// reply when the gateway speaks "binary"). End-to-end replies are sealed, chunk by chunk
// for streams. A whole reply over 16 MiB is answered 502, so no replay holds more. Hop-by-hop headers, Host, Content-Length, Transfer-Encoding and Trailer are
// never copied from the frame; the request carries X-Vantle-Tunnel, so the local server
// knows the reply leaves the machine.
//
//   TunnelOptions o{..., .handler = handleRequest};
#pragma once

#include <string>

#include "agent/gateway/e2e_session.h"
#include "agent/gateway/tunnel_client.h"
#include "agent/gateway/tunnel_conn.h"
#include "agent/gateway/tunnel_messages.h"
#include "agent/platform/error.h"
#include "agent/platform/net/http_types.h"

namespace vantle::gateway {

inline constexpr size_t kChunkSize = 32 * 1024;
// kWholeReplyLimit: the largest reply sent as one frame (an end-to-end reply, or any reply
// when the gateway does not speak "binary"); a larger one is answered 502.
inline constexpr size_t kWholeReplyLimit = 16u << 20;

// streamBody: the body as chunk frames of at most 32 KiB, then a done frame (also when the
// request is cancelled); sealed one envelope per chunk when `e2e` is set. On the plain path a UTF-8 character cut at a
// chunk's end goes with the next chunk. Gives false when a frame could not be written.
bool streamBody(std::stop_token stop, TunnelConn& conn, const std::string& id, BodyReader& body,
                const E2ESession* e2e);

// handleRequest: the replay; see the file comment.
void handleRequest(TunnelRequestTask& task);

}  // namespace vantle::gateway
