// send.h: the send endpoint, the one place where a message enters the system.
//
// POST <session>/send takes {txnId, text, images, clientId} and answers the send's receipt
// {txnId, clientId, msgSeq}. Sending is idempotent by transaction ID: a repeat is answered
// from the receipt on disk, from the 300-s transaction cache, or by finishing the earlier
// attempt whose turn is still queued (one a crash cut off before its receipt); only then
// is a new message made. A new message gets its msgSeq, a pending line, a held queued
// turn, a metadata save and its receipt, in that order; the three writes reach the disk
// together (FlushGroup: one round of flushes for their content, then the metadata and the
// receipt take their names, then one round for the folders), so the reply waits for two
// flushes and a receipt is never in place before the pending line and the metadata's
// content. A new message refused at any of the three is taken back whole (its line cut
// off, its turn and its number given back), so nothing of it shows or runs. A repeat
// whose receipt exists but whose message the metadata never took in (a power cut between
// the two folders' flushes) gets its turn back from the pending line. The send is then
// either steered into the running turn (when a turn
// runs with an empty queue and nothing stopped it meanwhile) or released for the turn
// queue. A session's sends run one at a time (its sendMu), so they keep their order; the
// dispatch lock is held while the send changes the session's state and is let go for the
// disk flushes (the turn is held meanwhile, and the session's persist lock orders its
// saves) and for the backend's steer, so that neither a slow disk nor a steer stuck in the
// CLI holds up the turn's dispatch and completion, deletion, or another session that
// shares the lock's entry; the reply is written after both locks are released. The session's mu is taken briefly and never across a file write, a save, the
// steer call or a broadcast.
//
//   SendContext ctx{.manager = &manager, .store = &store, .files = &files, .txns = &txns,
//                   .scheduleQueue = [&](const auto& s) { turns.scheduleQueue(s); }};
//   routes.send = [ctx](std::string_view id, Request& r, ResponseWriter& w) {
//     handleV2SessionSend(ctx, r, w, id);
//   };
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/message_store.h"
#include "agent/core/store/session_files.h"
#include "agent/core/store/txn_cache.h"
#include "agent/platform/error.h"
#include "agent/platform/net/handler_pool.h"
#include "agent/platform/net/http_types.h"

namespace vantle::server {

// SendContext: what the send handler works with. Every pointer must outlive the handler.
struct SendContext {
  core::SessionManager* manager = nullptr;
  core::MessageStore* store = nullptr;
  core::SessionFiles* files = nullptr;
  core::TxnCache* txns = nullptr;
  // scheduleQueue: starts the session's next turn when it may run (TurnQueue's).
  std::function<void(const std::shared_ptr<core::Session>&)> scheduleQueue{};
  // flushThreads: where the flushes of a send's writes run together (FlushGroup); null:
  // threads of their own.
  HandlerPool* flushThreads = nullptr;
  // appendPending, writeSendReceipt: how the pending line and the receipt reach the disk;
  // empty means `files`' own. Tests fail them to cut a send between its writes.
  std::function<Status(const std::string& sessionId, int64_t msgSeq, std::string_view txnId,
                       std::string_view clientId, std::string_view text,
                       const boost::json::array& images, int64_t acceptedAtMs)>
      appendPending{};
  std::function<Status(const std::string& sessionId, std::string_view txnId,
                       std::string_view clientId, int64_t msgSeq)>
      writeSendReceipt{};
};

// handleV2SessionSend: the send endpoint (see the file comment). Replies: 200 with the
// receipt; 404 "Session not found" (also when the session was deleted or replaced while
// the send waited for its dispatch lock or had let go of it: then nothing is announced,
// whatever a step met, and what the send wrote after the deletion is removed); 413 / 400
// for a body that is too large, not a JSON object, or has a member of the wrong type
// (texts must be texts, images a list);
// 500 "Cannot read send receipt", "Cannot persist message", "Cannot persist queued send",
// "Cannot persist send receipt" or "Cannot persist steer dispatch" when a step fails,
// after which a repeat with the same txnId is safe: a message refused before its receipt
// was written is made anew, one refused after it is answered from the receipt.
void handleV2SessionSend(const SendContext& ctx, Request& r, ResponseWriter& w,
                         std::string_view sessionId);

// restoreQueuedSteer: takes a turn whose steering failed back out of the session's
// activeSends and puts it, released, at the head of the queue; when the session was
// deleted since, the message is dropped, and when it was stopped since `stopVersion0` it
// is recorded as kept from the CLI (recordStoppedSends, turn_queue.h). Takes mu.
void restoreQueuedSteer(core::Session& session, uint64_t stopVersion0,
                        const core::QueuedTurn& turn);

// newClientID: "vantle-" and 16 lower-case hexadecimal digits of 8 random bytes; when the
// random source fails, the current time in nanoseconds in base 36, without prefix.
std::string newClientID();

}  // namespace vantle::server
