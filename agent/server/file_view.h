// file_view.h: short-lived signed links to the files of a session's work folder.
//
// A token-guarded request gets a link for one session; the link's token is an expiry and an
// HMAC over the session ID and that expiry, keyed by the file-view key (start_values.h), so
// it is valid for that session alone, for six hours, and nothing is stored. The view route
// serves files confined to the session's work folder (no "..", absolute path or link leads
// out, checked by the kernel as it opens), every reply under a sandbox policy so a viewed
// page runs in an opaque origin with no access to the app or its token. HTML fragments
// written for the visualization convention are wrapped into whole pages (visualization.h).
//
//   FileViewContext ctx{.manager = &manager, .token = token,
//                       .key = [token] { return fileViewKey(token); }, .activity = &activity};
//   routes.fileViewToken = [ctx](std::string_view id, Request& r, ResponseWriter& w) {
//     handleFileViewToken(ctx, id, r, w);
//   };
//   router.handle("/v2/sessions/{id}/view/{token}/{path...}",
//                 [ctx](Request& r, ResponseWriter& w) { handleFileView(ctx, r, w); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/core/events/activity.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/net/http_types.h"

namespace vantle::server {

// kViewTokenLifetime: how long a minted link is valid.
inline constexpr std::chrono::hours kViewTokenLifetime{6};
// kViewSandboxPolicy: the content-security policy of every file-view reply: the page runs
// in an opaque origin, and only the app's own pages may frame it.
inline constexpr std::string_view kViewSandboxPolicy =
    "sandbox allow-scripts allow-forms allow-popups allow-modals; frame-ancestors 'self'";
// kMaxWrappedFragment: the largest HTML file that is read to be wrapped.
inline constexpr uint64_t kMaxWrappedFragment = 1'000'000;

// viewSig: the first 20 bytes of HMAC-SHA256(key, sessionID, 0x00, expiry in decimal), as
// unpadded URL-safe base64 (27 characters).
std::string viewSig(std::string_view key, std::string_view sessionID, int64_t expiry);

// ViewToken: a minted token ("<expiry>.<signature>") and its expiry in Unix seconds.
struct ViewToken {
  std::string token;
  int64_t expiry = 0;
};

// mintViewToken: a token for `sessionID` that expires kViewTokenLifetime after `now`
// (whole seconds).
ViewToken mintViewToken(std::string_view key, std::string_view sessionID,
                        std::chrono::system_clock::time_point now);

// verifyViewToken: whether `token` is "<expiry>.<signature>" with a base-10 signed 64-bit
// expiry later than `now` (in whole seconds) and the signature of (sessionID, expiry),
// compared in constant time.
bool verifyViewToken(std::string_view key, std::string_view sessionID, std::string_view token,
                     std::chrono::system_clock::time_point now);

// FileViewContext: what the two handlers read; the pointers outlive the router.
struct FileViewContext {
  core::SessionManager* manager = nullptr;
  std::string token;  // the local access token (a bearer header needs no view token)
  // key: the file-view key, derived where a link is made or checked: a digest at start-up
  // would load OpenSSL's providers (about 2 MB resident) into an agent that may never use one.
  std::function<std::string()> key;
  core::ActivityClock* activity = nullptr;
  // now: the clock; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now{};
};

// handleFileViewToken: GET <id>/files/view: {"expiresAt", "url"} with a fresh link, or 404
// "Session not found" (JSON).
void handleFileViewToken(const FileViewContext& ctx, std::string_view id, Request& r,
                         ResponseWriter& w);

// handleFileView: GET or HEAD /v2/sessions/{id}/view/{token}/{path...}: 405 for another
// method, 401 "Unauthorized" without the bearer token or a valid view token for {id}, 404
// for a missing session, folder or file, a path out of the folder and anything but a
// regular file; a folder serves its index.html. HTML fragments up to kMaxWrappedFragment
// bytes are wrapped when they follow the visualization convention.
void handleFileView(const FileViewContext& ctx, Request& r, ResponseWriter& w);

}  // namespace vantle::server
