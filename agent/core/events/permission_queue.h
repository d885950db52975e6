// permission_queue.h: a session's permission prompts, shown to the phone one at a time.
//
// A backend turns each request for a user decision (may this tool run, a question, a plan)
// into one serialised PermissionRequest record (permissionRequestRecord in live_events.h)
// and offers it here. The first becomes the shown one: it is announced as a
// "permission_request" live event, a push notification and a session-list refresh; the
// others wait in arrival order and are announced one by one as the shown one is answered.
// Every change happens under the session's permissionMu, and its events are sent before
// that lock is released, so a session's announcements go out in the order of its changes.
//
//   if (!enqueuePermission(session, permissionRequestRecord(fields))) {
//     // the session is stopping or deleted: answer the CLI with a denial (or not at all)
//   }
//   {
//     std::lock_guard lock(session.permissionMu);       // the answer endpoint
//     resolvePermissionID(session, requestId);
//   }
//   clearPermissions(session);                            // end of turn, stop, delete
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace vantle::core {

class Session;

// PermissionRequest: one offered record, kept as its serialised bytes (never re-encoded:
// the same bytes are the live event's data), with the two keys the queue reads parsed out
// once. A record whose keys cannot be parsed has them empty.
struct PermissionRequest {
  std::string record;
  std::string requestId;
  std::string toolName;
};

// parsePermissionRequest: `record` with its "requestId" and "toolName" read out ("" when
// absent, not text, or the record is no JSON object).
PermissionRequest parsePermissionRequest(std::string record);

// enqueuePermission: offers one request. False, and nothing stored or sent, when the
// session is deleted or a stop was requested. True otherwise, also when a shown or waiting
// request has the same requestId (the offer is then ignored). The first request of an
// empty queue becomes the shown one and is published: the "permission_request" event with
// the record's bytes, a push ("permission_request", sequence 0, {requestId, toolName}) on
// a background task, then the session list. Takes permissionMu, then mu.
bool enqueuePermission(Session& session, std::string record);

// resolvePermissionID: the request with this ID was answered or withdrawn. The shown one:
// "permission_resolved" {requestId, sessionId}, then the oldest waiting request, if any,
// is published, else the session list is broadcast. A waiting one is dropped silently; an
// unknown ID changes nothing. The caller holds the session's permissionMu.
void resolvePermissionID(Session& session, std::string_view requestId);

// clearPermissions: drops the shown request and every waiting one. When one was shown it
// sends "permission_resolved" {sessionId} (no requestId) and the session list; otherwise
// nothing. Takes permissionMu, then mu.
void clearPermissions(Session& session);

// cliRequestIdText: the JSON-RPC id of a CLI's request as the text a prompt's requestId
// is made from: an integer's digits, a string's text, anything else the current Unix time
// in nanoseconds.
std::string cliRequestIdText(const boost::json::value& id);

// shownPermissionRecord: the bytes of the record the session shows now, "" when none (read
// under mu). The live-event stream sends it to a client on connect.
std::string shownPermissionRecord(Session& session);

}  // namespace vantle::core
