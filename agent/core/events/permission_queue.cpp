/*
 * Keeps one permission request of a session shown and the rest waiting, and sends the matching
 * events. A change is made under mu, which is then released, and the events go out afterwards
 * while permissionMu is still held; this keeps their order without blocking readers of the
 * session. Enqueue and resolve both end in the same publishing step when a request becomes the
 * shown one. A request waits only while another is shown, and the functions here rely on that.
 */
#include "agent/core/events/permission_queue.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/core/events/gateway_services.h"
#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/spawn_thread.h"

namespace vantle::core {

namespace {

// Read together with the state change, because publishing happens after mu is released.
NotifySubject subjectOf(const Session& s) {  // caller holds s.mu
  return NotifySubject{.sessionId = s.id, .emoji = s.emoji, .project = s.project, .name = s.name};
}

// publish: announces a request that has just become the shown one. The caller holds
// permissionMu and not mu.
void publish(const Services& services, const PermissionRequest& req, NotifySubject subject) {
  Hub* hub = services.hub;
  if (hub) hub->BroadcastAll(kEventPermissionRequest, req.record);
  // The push gets only the ID and the tool name; the tool's input stays in the live event's
  // record.
  boost::json::object data{{"requestId", req.requestId}, {"toolName", req.toolName}};
  // The push blocks for its HTTP call; publishing never waits for it. Every permission
  // push of a session carries sequence number 0. Without a gateway there is nothing to
  // push, and no thread is started for it (a thread's start and end is most of what a
  // request costs here).
  if (!dynamic_cast<const NoGatewayServices*>(services.gateway.get())) {
    // The thread may outlive this call, so it captures values and its own handle to the gateway,
    // with no reference to services or req.
    auto started = spawnDetached([gw = services.gateway, subject = std::move(subject), data = std::move(data)] {
      gw->notifyGateway(subject, "permission_request", 0, data);
    });
    if (!started) logf("[{}] permission push not sent: {}", req.requestId, started.error().message());
  }
  if (hub) hub->BroadcastSessionList();
}

}  // namespace

PermissionRequest parsePermissionRequest(std::string record) {
  PermissionRequest req;
  if (auto v = jsonParse(record); v && v->is_object()) {
    req.requestId = jsonString(v->as_object(), "requestId");
    req.toolName = jsonString(v->as_object(), "toolName");
  }
  // Moved last, since the parse above still reads the text.
  req.record = std::move(record);
  return req;
}

bool enqueuePermission(Session& session, std::string record) {
  // Parsing comes before both locks, so a large record does not hold up other users of the
  // session.
  auto req = std::make_shared<PermissionRequest>(parsePermissionRequest(std::move(record)));
  std::lock_guard permission(session.permissionMu);
  NotifySubject subject;
  {
    std::lock_guard lock(session.mu);
    if (session.deleted || session.stopRequested) return false;
    // Unreadable IDs are all "", so such a record counts as a duplicate while another one is shown
    // or waiting.
    if (session.pendingPermission && session.pendingPermission->requestId == req->requestId) {
      return true;
    }
    for (const auto& waiting : session.permissionQueue) {
      if (waiting->requestId == req->requestId) return true;
    }
    if (session.pendingPermission) {
      session.permissionQueue.push_back(req);
      return true;
    }
    session.pendingPermission = req;
    subject = subjectOf(session);
  }
  // The local shared pointer keeps the request alive here even though mu is no longer held.
  publish(session.services(), *req, std::move(subject));
  return true;
}

void resolvePermissionID(Session& session, std::string_view requestId) {
  std::shared_ptr<PermissionRequest> promoted;
  NotifySubject subject;
  {
    std::lock_guard lock(session.mu);
    if (session.pendingPermission && session.pendingPermission->requestId == requestId) {
      session.pendingPermission.reset();
      if (!session.permissionQueue.empty()) {
        // A second reference is kept for publishing after the lock. With r1 shown and r2, r3
        // waiting, resolving r1 shows r2 and leaves r3 queued.
        promoted = session.permissionQueue.front();
        session.permissionQueue.pop_front();
        session.pendingPermission = promoted;
        subject = subjectOf(session);
      }
    } else {
      for (auto it = session.permissionQueue.begin(); it != session.permissionQueue.end(); ++it) {
        if ((*it)->requestId == requestId) {
          session.permissionQueue.erase(it);
          break;
        }
      }
      return;  // a waiting request goes silently; an unknown one changes nothing
    }
  }
  // The resolution must go out before the next request, so that a client closes the old prompt
  // before it opens the new one.
  Hub* hub = session.services().hub;
  if (hub) hub->BroadcastAll(kEventPermissionResolved, permissionResolvedPayload(session.id, requestId));
  if (promoted) {
    publish(session.services(), *promoted, std::move(subject));
  } else if (hub) {
    // Publishing already ends with a list broadcast, so this branch avoids sending it twice.
    hub->BroadcastSessionList();
  }
}

void clearPermissions(Session& session) {
  std::lock_guard permission(session.permissionMu);
  bool wasShown = false;
  {
    std::lock_guard lock(session.mu);
    // Checking the shown request is enough: when none is shown, the queue is empty too.
    wasShown = session.pendingPermission != nullptr;
    session.pendingPermission.reset();
    session.permissionQueue.clear();
  }
  if (!wasShown) return;
  if (Hub* hub = session.services().hub) {
    hub->BroadcastAll(kEventPermissionResolved, permissionResolvedPayload(session.id, ""));
    hub->BroadcastSessionList();
  }
}

// The number 7 and the string "7" both give "7". The unsigned branch serves integers too large for
// int64; null or 1.5 falls through to the clock.
std::string cliRequestIdText(const boost::json::value& id) {
  if (id.is_int64()) return std::to_string(id.as_int64());
  if (id.is_uint64()) return std::to_string(id.as_uint64());
  if (id.is_string()) return std::string(id.as_string());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Returns a copy made under the lock, so the caller can use it after the request has been
// resolved.
std::string shownPermissionRecord(Session& session) {
  std::lock_guard lock(session.mu);
  return session.pendingPermission ? session.pendingPermission->record : std::string();
}

}  // namespace vantle::core
