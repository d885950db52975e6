#include "agent/server/send.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>

#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/session/session_locks.h"
#include "agent/core/turn/backend.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/flush_group.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/time_util.h"
#include "agent/server/http_helpers.h"

namespace vantle::server {
namespace {

namespace json = boost::json;

// SendBody: the request members; absent or null members are empty.
struct SendBody {
  std::string txnId;
  std::string text;
  json::array images;
  std::string clientId;
};

// readText: a text member; nullopt when it holds anything but text or null.
std::optional<std::string> readText(const json::object& o, std::string_view key) {
  const json::value* v = jsonField(o, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// decodeSendBody: the body as a SendBody; on failure it has replied 413 or 400.
std::optional<SendBody> decodeSendBody(ResponseWriter& w, Request& r) {
  auto o = decodeRequestObject(w, r);
  if (!o) return std::nullopt;
  SendBody b;
  auto txn = readText(*o, "txnId");
  auto text = readText(*o, "text");
  auto client = readText(*o, "clientId");
  const json::value* images = jsonField(*o, "images");
  bool imagesOk = !images || images->is_null() || images->is_array();
  if (!txn || !text || !client || !imagesOk) {
    writeJSONError(w, "Invalid request", 400);
    return std::nullopt;
  }
  b.txnId = std::move(*txn);
  b.text = std::move(*text);
  b.clientId = std::move(*client);
  if (images && images->is_array()) b.images = images->as_array();
  return b;
}

// writeReceipt: the send's receipt; `nextStart` when the agent was shutting down, so that
// the message waits in the queue for the agent's next start.
void writeReceipt(ResponseWriter& w, std::string_view txnId, std::string_view clientId,
                  int64_t msgSeq, bool nextStart) {
  json::object receipt{{"txnId", txnId}, {"clientId", clientId}, {"msgSeq", msgSeq}};
  if (nextStart) receipt["queuedForNextStart"] = true;
  writeJSON(w, receipt);
}

std::string base36(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.push_back(kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

// What a send's flush group holds, to tell which write failed its commit.
enum FlushTag { kPendingLine = 1, kQueuedSave, kReceipt };

Status appendPendingWith(const SendContext& ctx, const std::string& id, const core::QueuedTurn& t,
                         FlushGroup& group) {
  if (ctx.appendPending) {
    return ctx.appendPending(id, t.userMsgSeq, t.txnID, t.clientID, t.prompt, t.images,
                             t.acceptedAt);
  }
  group.setTag(kPendingLine);
  return ctx.files->appendPending(id, t.userMsgSeq, t.txnID, t.clientID, t.prompt, t.images,
                                  t.acceptedAt, &group);
}

Status writeReceiptWith(const SendContext& ctx, const std::string& id, const core::QueuedTurn& t,
                        FlushGroup& group) {
  if (ctx.writeSendReceipt) return ctx.writeSendReceipt(id, t.txnID, t.clientID, t.userMsgSeq);
  group.setTag(kReceipt);
  return ctx.files->writeSendReceipt(id, t.txnID, t.clientID, t.userMsgSeq, &group);
}

// requeueUnsaved: a receipt whose message the saved metadata never took in (a power cut
// after the receipt's name reached the disk but before the metadata's did; the two
// folders are flushed together) gets its turn back from the pending line, which was on
// disk before either name. False when the message is known or cannot be found.
bool requeueUnsaved(const SendContext& ctx, core::Session& s, const core::SendReceipt& known) {
  {
    std::lock_guard lock(s.mu);
    if (known.msgSeq <= s.acceptedMsgSeq) return false;
  }
  auto entry = ctx.files->pendingEntryFor(s.id, known.txnId);
  if (!entry || entry->msgSeq != known.msgSeq) return false;
  {
    std::lock_guard lock(s.mu);
    s.queue.push_back(core::queuedTurnOf(*entry));
    s.acceptedMsgSeq = entry->msgSeq;
  }
  return true;
}

void removeQueued(core::Session& s, int64_t userMsgSeq) {
  std::lock_guard lock(s.mu);
  auto it = std::find_if(s.queue.begin(), s.queue.end(),
                         [&](const core::QueuedTurn& q) { return q.userMsgSeq == userMsgSeq; });
  if (it != s.queue.end()) s.queue.erase(it);
}

void broadcast(core::Session& s, std::string_view event, const std::string& payload) {
  if (core::Hub* hub = s.services().hub) hub->BroadcastAll(event, payload);
}

// SendReply: what a send answers: the receipt, or an error text with its status.
struct SendReply {
  int status = 200;
  std::string error;
  std::string txnId;
  std::string clientId;
  int64_t msgSeq = 0;
  bool nextStart = false;  // the agent was shutting down: queued for its next start
};

SendReply failed(std::string_view error, int status) {
  SendReply r;
  r.status = status;
  r.error = error;
  return r;
}

SendReply receiptReply(std::string_view txnId, std::string_view clientId, int64_t msgSeq) {
  SendReply r;
  r.txnId = txnId;
  r.clientId = clientId;
  r.msgSeq = msgSeq;
  return r;
}

}  // namespace

std::string newClientID() {
  if (auto bytes = randomBytes(8)) return "vantle-" + hexEncode(*bytes);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return base36(static_cast<uint64_t>(ns));
}

void restoreQueuedSteer(core::Session& s, uint64_t stopVersion0, const core::QueuedTurn& turn) {
  {
    std::lock_guard lock(s.mu);
    auto it = std::find_if(s.activeSends.begin(), s.activeSends.end(),
                           [&](const core::QueuedTurn& q) { return q.userMsgSeq == turn.userMsgSeq; });
    if (it != s.activeSends.end()) s.activeSends.erase(it);
    if (s.deleted) return;
    if (s.stopVersion == stopVersion0) {
      core::QueuedTurn back = turn;
      back.held = false;
      s.queue.push_front(std::move(back));
      return;
    }
  }
  core::recordStoppedSends(s, {turn});  // stopped meanwhile: the CLI never got it
}

namespace {

// Send: one send as its steps see it. The dispatch lock is held from the first step to the
// last and let go only for the metadata's staging, disk flushes and the backend's steer.
struct Send {
  const SendContext& ctx;
  const std::shared_ptr<core::Session>& session;
  const SendBody& body;
  std::unique_lock<std::mutex> dispatch;
  std::optional<core::QueuedTurn> turn{};  // the message's turn, once found or made
  uint64_t stopVersion0 = 0;               // the session's stopVersion when the send began
  bool steerable = false;  // a turn ran with an empty queue when the send began
  bool made = false;       // this attempt made the message
  bool steerNow = false;   // saved as dispatched, to be steered into the running turn

  core::Session& s() const { return *session; }
  const std::string& id() const { return session->id; }
};

// takesSteers: a turn runs that a message may be steered into; under mu. Once the agent's
// shutdown has begun none does: the turn is about to end, and its CLI with it.
bool takesSteers(const core::Session& s) {
  return s.processing && !s.stopRequested && !s.turnSaving && !core::agentStopping(s);
}

void setHeld(core::Session& s, int64_t userMsgSeq, bool held) {
  std::lock_guard lock(s.mu);
  for (core::QueuedTurn& q : s.queue) {
    if (q.userMsgSeq == userMsgSeq) q.held = held;
  }
}

// saveWithTurnHeld: the metadata saved with the dispatch lock let go, so that a session
// sharing the lock does not wait for this one's disk; the session's persist lock orders
// its saves. The turn, back in the queue, is held meanwhile, so that no dispatch runs or
// announces it before this send has.
bool saveWithTurnHeld(Send& send, int64_t userMsgSeq) {
  setHeld(send.s(), userMsgSeq, true);
  send.dispatch.unlock();
  bool saved = static_cast<bool>(send.ctx.manager->Save(send.id()));
  send.dispatch.lock();
  setHeld(send.s(), userMsgSeq, false);
  return saved;
}

// registered: the session is neither deleted nor replaced since the request found it.
bool registered(const Send& send) {
  {
    std::lock_guard lock(send.s().mu);
    if (send.s().deleted) return false;
  }
  return send.ctx.manager->Get(send.id()) == send.session;
}

// answerRepeat: the reply to a transaction already received, from its receipt (its turn,
// when still queued, released) or from the short-term cache; nullopt for a new one.
std::optional<SendReply> answerRepeat(Send& send) {
  const SendContext& ctx = send.ctx;
  core::Session& s = send.s();
  auto receipt = ctx.files->readSendReceipt(send.id(), send.body.txnId);
  if (!receipt) return failed("Cannot read send receipt", 500);
  if (*receipt) {
    const core::SendReceipt& known = **receipt;
    {
      std::lock_guard lock(s.mu);
      for (core::QueuedTurn& q : s.queue) {
        if (q.txnID == send.body.txnId) q.held = false;
      }
    }
    if (requeueUnsaved(ctx, s, known) && !saveWithTurnHeld(send, known.msgSeq)) {
      removeQueued(s, known.msgSeq);
      return failed("Cannot persist queued send", 500);
    }
    if (ctx.scheduleQueue) ctx.scheduleQueue(send.session);
    return receiptReply(known.txnId, known.clientId, known.msgSeq);
  }
  if (auto hit = ctx.txns->txnLookup(send.id(), send.body.txnId)) {
    return receiptReply(send.body.txnId, hit->clientId, hit->msgSeq);
  }
  return std::nullopt;
}

// findEarlierAttempt: the turn of an earlier attempt of this transaction whose receipt
// was not written, which is finished rather than made again; and whether a running turn
// could take the message.
void findEarlierAttempt(Send& send) {
  core::Session& s = send.s();
  std::shared_ptr<core::Backend> backend = core::backendFor(s);
  const bool steers = core::offered<core::Steering>(backend.get()) != nullptr;
  std::lock_guard lock(s.mu);
  if (!send.body.txnId.empty()) {
    auto it = std::find_if(s.queue.begin(), s.queue.end(),
                           [&](const core::QueuedTurn& q) { return q.txnID == send.body.txnId; });
    if (it != s.queue.end()) send.turn = *it;
  }
  send.stopVersion0 = s.stopVersion;
  send.steerable = steers && takesSteers(s) && s.queue.empty();
}

// placeTurn: the new turn waits in the queue, held until its receipt is written; or, when
// it will be steered into the running turn, it is among the active sends and so saved as
// dispatched right away, and its steering needs no save of its own after the receipt.
void placeTurn(Send& send) {
  core::Session& s = send.s();
  std::lock_guard lock(s.mu);
  send.steerNow = send.steerable && !s.deleted && s.stopVersion == send.stopVersion0 &&
                  takesSteers(s) && s.queue.empty();
  if (send.steerNow) {
    core::QueuedTurn active = *send.turn;
    active.held = false;
    active.steering = true;
    s.activeSends.push_back(std::move(active));
  } else {
    s.queue.push_back(*send.turn);
  }
  s.acceptedMsgSeq = send.turn->userMsgSeq;
  s.updatedAt = nowRFC3339();
}

// makeMessage: a new message: its msgSeq, its pending line (staged in `group`) and its
// turn. On failure the reply.
std::optional<SendReply> makeMessage(Send& send, FlushGroup& group) {
  const SendContext& ctx = send.ctx;
  const std::string& id = send.id();
  std::string clientId = send.body.clientId.empty() ? newClientID() : send.body.clientId;
  // The history's reload may settle earlier pending lines; their rewrite joins this
  // send's flushes instead of flushing on its own first.
  if (!ctx.appendPending) ctx.files->deferPendingRewrite(id);
  int64_t msgSeq = ctx.store->AllocateMsgSeq(id);
  if (!ctx.appendPending) ctx.files->deferPendingRewrite(id, false);
  send.turn = core::QueuedTurn{.prompt = send.body.text,
                               .images = send.body.images,
                               .userMsgSeq = msgSeq,
                               .txnID = send.body.txnId,
                               .clientID = std::move(clientId),
                               .acceptedAt = nowUnixMillis(),
                               .held = true};
  if (!appendPendingWith(ctx, id, *send.turn, group)) {
    ctx.store->ReleaseMsgSeq(id, msgSeq);  // nothing stored: the next send takes its place
    return failed("Cannot persist message", 500);
  }
  placeTurn(send);
  send.made = true;
  return std::nullopt;
}

// giveBackMsgSeq: a new message whose pending line was written but whose metadata was not
// leaves the pending file again, so that the next send takes its number and a receipt's
// msgSeq stays the history's; a line that cannot be taken out keeps its number and
// settles as pending lines do.
void giveBackMsgSeq(const Send& send) {
  const SendContext& ctx = send.ctx;
  const int64_t msgSeq = send.turn->userMsgSeq;
  if (ctx.appendPending || !ctx.files->takeBackLastPending(send.id(), msgSeq)) return;
  {
    core::Session& s = send.s();
    std::lock_guard lock(s.mu);
    // No number at or past this one was accepted before it.
    if (s.acceptedMsgSeq == msgSeq) s.acceptedMsgSeq = msgSeq - 1;
  }
  ctx.store->ReleaseMsgSeq(send.id(), msgSeq);
  ctx.store->Invalidate(send.id());  // a read during the flush may have shown the line
}

// takeBackMade: a new message refused at its flush leaves as it came: out of the queue (or
// the active sends), its pending line cut off and its number given back, so that nothing
// of it runs or shows and the next send takes its place. `saved`: its metadata may have
// reached the disk (a rename after it failed), so it is saved again without the turn.
void takeBackMade(Send& send, bool saved) {
  core::Session& s = send.s();
  const int64_t msgSeq = send.turn->userMsgSeq;
  {
    std::lock_guard lock(s.mu);
    auto active = std::find_if(s.activeSends.begin(), s.activeSends.end(),
                               [&](const core::QueuedTurn& q) { return q.userMsgSeq == msgSeq; });
    if (active != s.activeSends.end()) s.activeSends.erase(active);
  }
  removeQueued(s, msgSeq);
  giveBackMsgSeq(send);
  if (saved) {
    send.dispatch.unlock();
    (void)send.ctx.manager->Save(send.id());  // Save logs its own failure
    send.dispatch.lock();
  }
}

// refuseAccepted: the reply of a send whose receipt was written but whose turn's place
// after it could not be saved. A new message is taken back whole, its receipt too, so that
// nothing of it runs or shows and a repeat makes it anew; an earlier attempt's turn stays.
SendReply refuseAccepted(Send& send, std::string_view error) {
  if (send.made) {
    takeBackMade(send, /*saved=*/true);
    if (!send.body.txnId.empty()) {
      (void)removeFile(send.ctx.files->sendReceiptPath(send.id(), send.body.txnId));
    }
  }
  return failed(error, 500);
}

// flushTogether: the receipt joins the group and the group reaches the disk. For a new
// message the dispatch lock is let go meanwhile, so that no session sharing it waits for
// this one's disk: the turn is held in the queue (or among the active sends, where no
// dispatch starts past it), and the persist lock the group keeps until its renames orders
// the session's saves. The metadata is staged meanwhile too, since its persist lock may
// be held by a save of the session's turn that is flushing. A rewrite of the pending file
// in the group is put in place only over the file it was worked out from, so a failed
// send that a turn's end records meanwhile stays recorded. A write that cannot be staged
// means nothing is committed. On failure the reply; a new message is taken back whole
// (takeBackMade), an earlier attempt's turn stays as it was.
std::optional<SendReply> flushTogether(Send& send, FlushGroup& group) {
  const bool made = send.made;
  if (made) send.dispatch.unlock();
  std::optional<SendReply> failure;
  bool staged = false;
  if (made) {
    group.setTag(kQueuedSave);
    staged = static_cast<bool>(send.ctx.manager->Stage(send.id(), group));
    if (!staged) failure = failed("Cannot persist queued send", 500);
  }
  if (!failure) {
    if (!writeReceiptWith(send.ctx, send.id(), *send.turn, group)) {
      failure = failed("Cannot persist send receipt", 500);
    } else if (!group.commit()) {
      switch (group.failedTag()) {
        case kQueuedSave: failure = failed("Cannot persist queued send", 500); break;
        case kReceipt: failure = failed("Cannot persist send receipt", 500); break;
        default: failure = failed("Cannot persist message", 500);
      }
    }
  }
  group.discard();  // its persist lock is free for the save that takes the turn back
  if (made) send.dispatch.lock();
  // Staged metadata may have been written at once (a manager without flush groups) or
  // renamed before a later rename failed: saved again, it no longer holds the turn.
  if (failure && made) takeBackMade(send, staged);
  return failure;
}

// Release: what follows the flush.
struct Release {
  bool steer = false;     // the turn goes into the running turn
  bool requeued = false;  // saved into a turn that ended meanwhile: it waits in the queue
  int64_t seq = 0;        // the user message's event number
};

// releaseTurn: the turn is taken for the steer, or released for the turn loop; a stop or
// a deletion since the send began drops a message that was to be steered.
Release releaseTurn(Send& send) {
  core::Session& s = send.s();
  const core::QueuedTurn& turn = *send.turn;
  Release next;
  if (send.steerNow) {
    bool gone = false;
    bool joined = false;
    {
      std::lock_guard lock(s.mu);
      gone = s.stopVersion != send.stopVersion0 || s.deleted;
      joined = std::any_of(s.activeSends.begin(), s.activeSends.end(),
                           [&](const core::QueuedTurn& q) { return q.userMsgSeq == turn.userMsgSeq; });
      next.seq = ++s.seq;
    }
    if (gone || !joined) restoreQueuedSteer(s, send.stopVersion0, turn);  // stopped: dropped
    next.steer = !gone && joined;
    next.requeued = !gone && !joined;
    return next;
  }
  std::lock_guard lock(s.mu);
  auto it = std::find_if(s.queue.begin(), s.queue.end(),
                         [&](const core::QueuedTurn& q) { return q.userMsgSeq == turn.userMsgSeq; });
  bool gone = s.stopVersion != send.stopVersion0 || s.deleted;
  next.steer = send.steerable && !gone && takesSteers(s) &&
               it == s.queue.begin() && it != s.queue.end();
  if (next.steer) {
    core::QueuedTurn head = std::move(s.queue.front());
    head.held = false;
    head.steering = true;
    s.queue.pop_front();
    s.activeSends.push_back(std::move(head));
  } else if (it != s.queue.end()) {
    it->held = false;
  }
  next.seq = ++s.seq;
  return next;
}

// steerIn: the backend's steer, with the dispatch lock let go; the turn is among the
// active sends, so no dispatch can start past it meanwhile, and a stop or a deletion that
// comes meanwhile is seen by restoreQueuedSteer. A turn taken from the queue is saved as
// dispatched first. A turn that could not be steered goes back to the head of the queue.
// Sets `steered`; on failure the reply.
std::optional<SendReply> steerIn(Send& send, bool& steered) {
  core::Session& s = send.s();
  const core::QueuedTurn& turn = *send.turn;
  send.dispatch.unlock();
  if (!send.steerNow && !send.ctx.manager->Save(send.id())) {
    send.dispatch.lock();
    restoreQueuedSteer(s, send.stopVersion0, turn);
    return refuseAccepted(send, "Cannot persist steer dispatch");
  }
  std::shared_ptr<core::Backend> backend = core::backendFor(s);
  auto* steering = core::offered<core::Steering>(backend.get());
  steered = steering && steering->Steer(s, turn);
  send.dispatch.lock();
  if (steered) {
    std::lock_guard lock(s.mu);
    bool kept = false;
    for (core::QueuedTurn& q : s.activeSends) {
      if (q.userMsgSeq != turn.userMsgSeq) continue;
      q.steering = false;  // the turn's now
      kept = true;
    }
    // A turn that ended meanwhile left it to this send: its CLI is gone, and nothing it
    // wrote showed the message taken up.
    if (kept) return std::nullopt;
    steered = false;
    logf("[{}] the turn ended as message {} was steered into it", s.id, turn.userMsgSeq);
  }
  restoreQueuedSteer(s, send.stopVersion0, turn);
  if (!saveWithTurnHeld(send, turn.userMsgSeq)) return refuseAccepted(send, "Cannot persist queued send");
  return std::nullopt;
}

// announce: the message's events, the history and the turn loop told, the transaction
// remembered; the receipt is the reply.
SendReply announce(Send& send, int64_t seq, bool steered) {
  const SendContext& ctx = send.ctx;
  core::Session& s = send.s();
  const std::string& id = send.id();
  const core::QueuedTurn& turn = *send.turn;
  broadcast(s, core::kEventUserMessage,
            core::userMessagePayload(id, turn.prompt, turn.clientID, seq, turn.userMsgSeq,
                                     turn.images));
  if (steered) broadcast(s, core::kEventProcessing, core::processingPayload(id, turn.userMsgSeq));
  ctx.store->Invalidate(id);
  if (ctx.scheduleQueue) ctx.scheduleQueue(send.session);
  ctx.txns->txnRecord(id, turn.txnID, turn.userMsgSeq, turn.clientID);
  SendReply reply = receiptReply(turn.txnID, turn.clientID, turn.userMsgSeq);
  reply.nextStart = !steered && core::agentStopping(s);
  return reply;
}

// Accepted: a send whose steps all went through, to be announced.
struct Accepted {
  int64_t seq = 0;  // the user message's event number
  bool steered = false;
};

// runSteps: the send's steps from the repeat check to the steer; the reply when it ends
// without a new announcement. The dispatch lock is held again on every way out.
std::variant<SendReply, Accepted> runSteps(Send& send) {
  if (auto repeat = answerRepeat(send)) return *repeat;
  findEarlierAttempt(send);
  // The pending line, the metadata and the receipt are flushed together before the reply.
  FlushGroup group(send.ctx.flushThreads);
  if (!send.turn) {
    if (auto failure = makeMessage(send, group)) return *failure;
  }
  if (auto failure = flushTogether(send, group)) return *failure;
  Release next = releaseTurn(send);
  Accepted accepted{.seq = next.seq};
  if (next.steer) {
    if (auto failure = steerIn(send, accepted.steered)) return *failure;
  } else if (next.requeued && !saveWithTurnHeld(send, send.turn->userMsgSeq)) {
    return refuseAccepted(send, "Cannot persist queued send");
  }
  return accepted;
}

// forgetDeleted: the reply of a send whose session was deleted while the send had let go
// of the dispatch lock. What the send wrote after the deletion removed the session's files
// goes too, unless a new session took the ID meanwhile.
SendReply forgetDeleted(const Send& send) {
  const SendContext& ctx = send.ctx;
  if (!ctx.manager->Get(send.id())) {
    ctx.files->removePending(send.id());
    if (!send.body.txnId.empty()) {
      (void)removeAllNoFollow(dirName(ctx.files->sendReceiptPath(send.id(), send.body.txnId)));
    }
  }
  return failed("Session not found", 404);
}

// acceptSend: the send's steps once the body is read; its reply is written by the caller
// after every lock is released, so that a slow phone holds up nothing.
SendReply acceptSend(const SendContext& ctx, const std::shared_ptr<core::Session>& session,
                     const SendBody& body) {
  // The send lock keeps this session's sends in order, steers included.
  std::lock_guard sending(session->sendMu);
  Send send{.ctx = ctx,
            .session = session,
            .body = body,
            .dispatch = std::unique_lock(core::dispatchLock(session->id))};
  if (!registered(send)) return failed("Session not found", 404);
  auto outcome = runSteps(send);
  // A deletion while the lock was let go: whatever a step answered, the session is gone,
  // and nothing is announced for it (a live client would take the event for a new one).
  if (!registered(send)) return forgetDeleted(send);
  if (auto* reply = std::get_if<SendReply>(&outcome)) return *reply;
  const Accepted& accepted = std::get<Accepted>(outcome);
  return announce(send, accepted.seq, accepted.steered);
}

}  // namespace

void handleV2SessionSend(const SendContext& ctx, Request& r, ResponseWriter& w,
                         std::string_view sessionId) {
  std::shared_ptr<core::Session> session = ctx.manager->Get(sessionId);
  if (!session) return writeJSONError(w, "Session not found", 404);
  auto body = decodeSendBody(w, r);
  if (!body) return;
  SendReply reply = acceptSend(ctx, session, *body);
  if (reply.status != 200) return writeJSONError(w, reply.error, reply.status);
  writeReceipt(w, reply.txnId, reply.clientId, reply.msgSeq, reply.nextStart);
}

}  // namespace vantle::server
