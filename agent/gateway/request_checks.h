// request_checks.h: what a tunnelled request frame must pass before it is replayed, and
// whether it is end-to-end.
//
//   if (!checkReplayable(frame)) return sendStatus(400);
//   const bool sealed = isE2ERequest(session, frame);
#pragma once

#include <string_view>

#include "agent/gateway/e2e_session.h"
#include "agent/gateway/tunnel_messages.h"
#include "agent/platform/error.h"

namespace vantle::gateway {

// kE2EBodyLimit: the largest end-to-end request body (it is opened whole).
inline constexpr size_t kE2EBodyLimit = 16u << 20;

// isHttpToken: a non-empty run of HTTP token characters (methods, header names).
bool isHttpToken(std::string_view s);

// checkReplayable: fails when the frame's path is refused by safeTunnelPath, its
// query holds a byte at or below 0x20 or 0x7F, a header name is not a token, or a header
// value holds CR, LF or NUL.
Status checkReplayable(const TunnelRequest& request);

// isSealedEventStream: a GET of the event stream ("/v2/events" or "/api/events") whose
// query holds e2e=1, which is how a paired page asks for it sealed.
bool isSealedEventStream(const TunnelRequest& request);

// isE2ERequest: the session exists and is ready, and the headers hold "X-Vantle-E2E"
// (its name in any case) with the value exactly "1", or the request is a sealed event
// stream.
bool isE2ERequest(const E2ESession* session, const TunnelRequest& request);

}  // namespace vantle::gateway
