#include <boost/json/object.hpp>

#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/message_store.h"
#include "agent/core/store/session_files.h"
#include "agent/core/turn/backend.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"
#include "agent/server/git_views.h"
#include "agent/server/http_helpers.h"
#include "agent/server/reply_budget.h"
#include "agent/server/sessions_api.h"
#include "agent/server/uploads.h"

namespace vantle::server {

namespace {

// kLogCount: how many commits the log view shows.
constexpr int kLogCount = 100;
// kDocsReplyBytes: what one documents reply may hold at its most; kDocsReplyWait: how long a
// request waits for room before it is refused.
constexpr size_t kDocsReplyBytes = 4 * kMaxDocsTotalBytes;
constexpr std::chrono::milliseconds kDocsReplyWait{5000};

void writeOK(ResponseWriter& w) { writeJSON(w, boost::json::object{{"ok", true}}); }

// withSession: calls `f` with the session, or replies 404 "Session not found".
template <typename F>
void withSession(const SessionsApi& api, std::string_view id, ResponseWriter& w, F&& f) {
  std::shared_ptr<core::Session> s = api.manager->Get(id);
  if (!s) return writeJSONError(w, "Session not found", 404);
  f(*s);
}

}  // namespace

void handleSessionDelete(const SessionsApi& api, std::string_view id, ResponseWriter& w) {
  const bool known = api.manager->Get(id) != nullptr;
  if (known) api.manager->Delete(id);
  // An ID that is not a plain file name names no file: then nothing is removed.
  if (api.files) api.files->removePending(id);
  if (api.store) api.store->Forget(std::string(id));
  if (known && api.hub) api.hub->BroadcastSessionList();
  writeOK(w);
}

SessionRoutes sessionApiRoutes(std::shared_ptr<const SessionsApi> api) {
  SessionRoutes r;
  r.planDismiss = [api](std::string_view id, Request&, ResponseWriter& w) {
    withSession(*api, id, w, [&](core::Session& s) {
      if (api->hub) api->hub->BroadcastAll(core::kEventPlanDismissed, core::planDismissedPayload(s.id));
      writeOK(w);
    });
  };
  r.diff = [api](std::string_view id, Request&, ResponseWriter& w) {
    withSession(*api, id, w, [&](core::Session& s) {
      const std::string dir = s.WorkPath();
      std::string branch = gitBranch(dir, api->git);
      std::string diff = gitDiff(dir, api->git);
      w.Header().set("Content-Type", "text/plain");
      w.Header().set("X-Git-Branch", branch);
      w.WriteHeader(200);
      (void)w.Write(diff);
    });
  };
  r.log = [api](std::string_view id, Request&, ResponseWriter& w) {
    withSession(*api, id, w, [&](core::Session& s) {
      writeJSON(w, gitLog(s.WorkPath(), kLogCount, api->git));
    });
  };
  r.docs = [api](std::string_view id, Request& req, ResponseWriter& w) {
    withSession(*api, id, w, [&](core::Session& s) {
      // Held until the reply is written: the documents, their JSON and the bytes on their
      // way out, a few times the documents' cap.
      auto reply = [&] { writeJSON(w, findMarkdownDocs(s.WorkPath())); };
      if (!api->largeReplies) return reply();
      auto lease = api->largeReplies->take(kDocsReplyBytes, kDocsReplyWait, req.stopToken());
      if (!lease) return writeJSONError(w, "Server busy", 503);
      reply();
    });
  };
  r.upload = [api](std::string_view, std::string_view name, Request& req, ResponseWriter& w) {
    serveUploadNamed(api->uploadsDir, name, req, w);
  };
  r.stop = [api](std::string_view id, Request&, ResponseWriter& w) {
    withSession(*api, id, w, [&](core::Session& s) {
      if (auto backend = core::backendFor(s)) {
        backend->Stop(s);
      } else {
        logf("[{}] no backend registered to stop", s.id);
      }
      writeOK(w);
    });
  };
  r.update = [api](std::string_view id, Request& req, ResponseWriter& w) {
    handleSessionUpdate(*api, id, req, w);
  };
  r.remove = [api](std::string_view id, Request&, ResponseWriter& w) {
    handleSessionDelete(*api, id, w);
  };
  return r;
}

}  // namespace vantle::server
