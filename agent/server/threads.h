// threads.h: the "/threads" endpoint: the conversations a coding CLI already holds for a
// project, so that the phone can resume one as a session.
//
// The backend named lists them (Backend::ListThreads): Claude from its transcripts, Codex
// from the shared app server, Cursor from a throw-away agent process started in the
// project. A missing or refused project, a CLI that is absent or too old, or an agent that
// cannot list gives []; an unreachable process 503; a failed listing 502. One listing per
// backend runs at a time; requests for the same folder share its result, and past a few
// waiting requests of a backend the reply is 503 "<backend> busy" (listing_gate.h).
//
//   h["/threads"] = [&config, manager, gate](Request& r, ResponseWriter& w) {
//     handleThreads(config, *manager, *gate, r, w);
//   };
#pragma once

#include "agent/core/config/config.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/net/http_types.h"
#include "agent/server/listing_gate.h"

namespace vantle::server {

// handleThreads: GET with the query parameters "backend" (a registered backend's name, ""
// meaning "claude") and "project"; another method gets 405 "Method not allowed" as plain
// text, another backend 400 "unknown backend". Listings go through `gate`, the server's
// one gate, as each backend is one for the server.
void handleThreads(const core::Config& config, core::SessionManager& manager, ListingGate& gate, Request& r,
                   ResponseWriter& w);

}  // namespace vantle::server
