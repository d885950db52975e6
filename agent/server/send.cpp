#include "agent/server/send.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>

#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/session/session_locks.h"
#include "agent/core/turn/backend.h"
#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/flush_group.h"
#include "agent/platform/json.h"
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

void writeReceipt(ResponseWriter& w, std::string_view txnId, std::string_view clientId,
                  int64_t msgSeq) {
  writeJSON(w, json::object{{"txnId", txnId}, {"clientId", clientId}, {"msgSeq", msgSeq}});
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
    s.queue.push_back(core::QueuedTurn{.prompt = entry->text,
                                       .images = entry->images,
                                       .userMsgSeq = entry->msgSeq,
                                       .txnID = entry->txnId,
                                       .clientID = entry->clientId,
                                       .acceptedAt = entry->ts});
    s.acceptedMsgSeq = entry->msgSeq;
  }
  return true;
}

// backToQueueHeld: a turn saved as dispatched whose send failed goes back to the head of
// the queue, held, as an unsteered send that failed at the same step would be.
void backToQueueHeld(core::Session& s, const core::QueuedTurn& turn) {
  std::lock_guard lock(s.mu);
  auto it = std::find_if(s.activeSends.begin(), s.activeSends.end(),
                         [&](const core::QueuedTurn& q) { return q.userMsgSeq == turn.userMsgSeq; });
  if (it != s.activeSends.end()) s.activeSends.erase(it);
  core::QueuedTurn held = turn;
  held.held = true;
  s.queue.push_front(std::move(held));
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
  std::lock_guard lock(s.mu);
  auto it = std::find_if(s.activeSends.begin(), s.activeSends.end(),
                         [&](const core::QueuedTurn& q) { return q.userMsgSeq == turn.userMsgSeq; });
  if (it != s.activeSends.end()) s.activeSends.erase(it);
  if (s.deleted || s.stopVersion != stopVersion0) return;  // stopped meanwhile: dropped
  core::QueuedTurn back = turn;
  back.held = false;
  s.queue.push_front(std::move(back));
}

namespace {

// acceptSend: the send's steps once the body is read; its reply is written by the caller
// after every lock is released, so that a slow phone holds up nothing.
SendReply acceptSend(const SendContext& ctx, const std::shared_ptr<core::Session>& session,
                     const SendBody* body) {
  core::Session& s = *session;
  const std::string& id = s.id;
  // The send lock keeps this session's sends in order, steers included; the dispatch lock
  // is held only while the session's state changes, never across the steer.
  std::lock_guard sending(s.sendMu);
  std::unique_lock dispatch(core::dispatchLock(id));
  bool deleted = false;
  {
    std::lock_guard lock(s.mu);
    deleted = s.deleted;
  }
  if (deleted || ctx.manager->Get(id) != session) {
    return failed("Session not found", 404);
  }

  // A repeated transaction: its receipt, then the short-term cache.
  auto receipt = ctx.files->readSendReceipt(id, body->txnId);
  if (!receipt) return failed("Cannot read send receipt", 500);
  if (*receipt) {
    const core::SendReceipt& known = **receipt;
    {
      std::lock_guard lock(s.mu);
      for (core::QueuedTurn& q : s.queue) {
        if (q.txnID == body->txnId) q.held = false;
      }
    }
    if (requeueUnsaved(ctx, s, known) && !ctx.manager->Save(id)) {
      removeQueued(s, known.msgSeq);
      return failed("Cannot persist queued send", 500);
    }
    if (ctx.scheduleQueue) ctx.scheduleQueue(session);
    return receiptReply(known.txnId, known.clientId, known.msgSeq);
  }
  if (auto hit = ctx.txns->txnLookup(id, body->txnId)) {
    return receiptReply(body->txnId, hit->clientId, hit->msgSeq);
  }

  // An earlier attempt of this transaction whose receipt was not written is finished
  // rather than made again.
  std::optional<core::QueuedTurn> turn;
  uint64_t stopVersion0 = 0;
  bool steerable = false;
  {
    std::lock_guard lock(s.mu);
    if (!body->txnId.empty()) {
      auto it = std::find_if(s.queue.begin(), s.queue.end(),
                             [&](const core::QueuedTurn& q) { return q.txnID == body->txnId; });
      if (it != s.queue.end()) turn = *it;
    }
    stopVersion0 = s.stopVersion;
    steerable = s.processing && !s.stopRequested && s.queue.empty();
  }

  // The pending line, the metadata and the receipt are flushed together before the reply.
  FlushGroup group;
  bool made = false;
  bool steerNow = false;
  if (!turn) {
    std::string clientId = body->clientId.empty() ? newClientID() : body->clientId;
    // The history's reload may settle earlier pending lines; their rewrite joins this
    // send's flushes instead of flushing on its own first.
    if (!ctx.appendPending) ctx.files->deferPendingRewrite(id);
    int64_t msgSeq = ctx.store->AllocateMsgSeq(id);
    if (!ctx.appendPending) ctx.files->deferPendingRewrite(id, false);
    turn = core::QueuedTurn{.prompt = body->text,
                            .images = body->images,
                            .userMsgSeq = msgSeq,
                            .txnID = body->txnId,
                            .clientID = std::move(clientId),
                            .acceptedAt = nowUnixMillis(),
                            .held = true};
    if (!appendPendingWith(ctx, id, *turn, group)) {
      ctx.store->ReleaseMsgSeq(id, msgSeq);  // nothing stored: the next send takes its place
      return failed("Cannot persist message", 500);
    }
    {
      // A message that will be steered into the running turn is saved as dispatched
      // right away, so that its steering needs no save of its own after the receipt.
      std::lock_guard lock(s.mu);
      steerNow = steerable && !s.deleted && s.stopVersion == stopVersion0 && s.processing &&
                 !s.stopRequested && s.queue.empty();
      if (steerNow) {
        core::QueuedTurn active = *turn;
        active.held = false;
        s.activeSends.push_back(std::move(active));
      } else {
        s.queue.push_back(*turn);
      }
      s.acceptedMsgSeq = msgSeq;
      s.updatedAt = nowRFC3339();
    }
    group.setTag(kQueuedSave);
    if (!ctx.manager->Stage(id, group)) {
      // The pending line stays; the pending rules drop it later.
      if (steerNow) backToQueueHeld(s, *turn);
      removeQueued(s, msgSeq);
      (void)group.commit();
      return failed("Cannot persist queued send", 500);
    }
    made = true;
  }

  Status receiptStaged = writeReceiptWith(ctx, id, *turn, group);
  if (auto st = group.commit(); !st) {
    if (steerNow) backToQueueHeld(s, *turn);
    if (made && group.failedTag() != kReceipt) removeQueued(s, turn->userMsgSeq);
    if (group.failedTag() == kPendingLine) return failed("Cannot persist message", 500);
    if (group.failedTag() == kQueuedSave) {
      return failed("Cannot persist queued send", 500);
    }
    receiptStaged = st;
  }
  if (!receiptStaged) {
    return failed("Cannot persist send receipt", 500);  // stays queued and held
  }

  bool steer = false;
  int64_t seq = 0;
  if (steerNow) {
    bool gone = false;
    {
      std::lock_guard lock(s.mu);
      gone = s.stopVersion != stopVersion0 || s.deleted;
      seq = ++s.seq;
    }
    if (gone) restoreQueuedSteer(s, stopVersion0, *turn);  // stopped meanwhile: dropped
    steer = !gone;
  } else {
    std::lock_guard lock(s.mu);
    auto it = std::find_if(s.queue.begin(), s.queue.end(), [&](const core::QueuedTurn& q) {
      return q.userMsgSeq == turn->userMsgSeq;
    });
    bool gone = s.stopVersion != stopVersion0 || s.deleted;
    steer = steerable && !gone && s.processing && !s.stopRequested && it == s.queue.begin() &&
            it != s.queue.end();
    if (steer) {
      core::QueuedTurn head = std::move(s.queue.front());
      head.held = false;
      s.queue.pop_front();
      s.activeSends.push_back(std::move(head));
    } else if (it != s.queue.end()) {
      it->held = false;
    }
    seq = ++s.seq;
  }

  bool steered = false;
  if (steer) {
    if (!steerNow && !ctx.manager->Save(id)) {
      restoreQueuedSteer(s, stopVersion0, *turn);
      return failed("Cannot persist steer dispatch", 500);
    }
    // The turn is among the active sends, so no dispatch can start past it meanwhile; a
    // stop or a deletion that comes while the backend works is seen by restoreQueuedSteer.
    dispatch.unlock();
    std::shared_ptr<core::Backend> backend = core::backendFor(s);
    steered = backend && backend->Steer(s, *turn);
    dispatch.lock();
    if (!steered) {
      restoreQueuedSteer(s, stopVersion0, *turn);
      if (!ctx.manager->Save(id)) return failed("Cannot persist queued send", 500);
    }
  }

  broadcast(s, core::kEventUserMessage,
            core::userMessagePayload(id, turn->prompt, turn->clientID, seq, turn->userMsgSeq,
                                     turn->images));
  if (steered) {
    broadcast(s, core::kEventProcessing, core::processingPayload(id, turn->userMsgSeq));
  }
  ctx.store->Invalidate(id);
  if (ctx.scheduleQueue) ctx.scheduleQueue(session);
  ctx.txns->txnRecord(id, turn->txnID, turn->userMsgSeq, turn->clientID);
  return receiptReply(turn->txnID, turn->clientID, turn->userMsgSeq);
}

}  // namespace

void handleV2SessionSend(const SendContext& ctx, Request& r, ResponseWriter& w,
                         std::string_view sessionId) {
  std::shared_ptr<core::Session> session = ctx.manager->Get(sessionId);
  if (!session) return writeJSONError(w, "Session not found", 404);
  auto body = decodeSendBody(w, r);
  if (!body) return;
  SendReply reply = acceptSend(ctx, session, &*body);
  if (reply.status != 200) return writeJSONError(w, reply.error, reply.status);
  writeReceipt(w, reply.txnId, reply.clientId, reply.msgSeq);
}

}  // namespace vantle::server
