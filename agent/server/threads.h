// threads.h: the "/threads" endpoint: the conversations a coding CLI already holds for a
// project, so that the phone can resume one as a session.
//
// Claude's come from its transcripts; Codex's from the shared app server ("thread/list");
// Cursor's from a throw-away agent process started in the project ("session/list"),
// both reached through the providers of the services. A missing or refused project, a
// CLI that is absent or too old, or an agent that cannot list gives []; an unreachable
// process 503; a failed listing 502.
//
//   h["/threads"] = [&config, manager](Request& r, ResponseWriter& w) {
//     handleThreads(config, *manager, r, w);
//   };
#pragma once

#include <boost/json/array.hpp>

#include <string>
#include <vector>

#include "agent/core/config/config.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/net/http_types.h"

namespace vantle::server {

// resumableThread: one Codex or Cursor row. JSON keys in field order; backend left out
// when empty.
struct resumableThread {
  std::string id{};
  std::string project{};
  std::string firstMsg{};
  std::string model{};  // always empty for these backends
  std::string modTime{};
  bool exists = false;
  std::string backend{};

  bool operator==(const resumableThread&) const = default;
};

boost::json::array toJSON(const std::vector<resumableThread>& rows);

// handleThreads: GET with the query parameters "backend" ("", "claude", "codex" or
// "cursor") and "project"; another method gets 405 "Method not allowed" as plain text,
// another backend 400 "unknown backend".
void handleThreads(const core::Config& config, core::SessionManager& manager, Request& r,
                   ResponseWriter& w);

}  // namespace vantle::server
