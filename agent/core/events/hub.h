// hub.h: the live-event hub that fans every event out to the connected stream clients.
//
// Each connected page or app is one SSEClient with a queue of 256 frames and about 4 MiB.
// BroadcastAll frames an event once and offers the same bytes to every client without ever
// waiting: a client whose queue is full is closed, its stream ends and the phone reconnects.
// All clients together share one budget of bytes: every frame alive (queued, or taken by a
// stream that has not written it yet) counted once, however many clients share it. As soon
// as a broadcast passes it, the clients that hold the most are closed, one after another,
// until the frames the rest hold fit; a client that keeps up holds nothing and is never
// closed. Session-list broadcasts that follow each other within a period are merged into
// one, sent at its end; the list is built once per change and connecting clients share
// it. The
// stream handler (server/sse.h) calls Connect, which registers the client and queues the
// connect sequence, then Serve, which writes the client's frames and the periodic ping
// through a writer callback until the client is closed, a write fails or the request
// stops. Given a flusher too, Serve hands over every frame already waiting (up to
// kMaxBatchBytes) before it flushes, so a busy stream goes out in few large writes while a
// lone frame still leaves at once. A stream served from the server's event loop takes
// its frames through a Feed instead, woken by the client's waker. The hub knows nothing of
// HTTP or of the session manager: the session list, the shown permission prompts and the
// rate-limit state come through providers it is made with.
//
//   Hub hub({.sessionList = [&] { return listSessionsForHub(manager); }});
//   hub.BroadcastAll(kEventProcessing, processingPayload(id, msgSeq));
//
//   auto client = hub.Connect(peerAddress);          // in the stream handler
//   hub.Serve(client, [&](std::string_view frame) { return writeAndFlush(frame); }, stop);
//   hub.Serve(client, [&](std::string_view frame) { batch += frame; return true; },
//             [&] { return sendAndClear(batch); }, stop);
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <thread>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::core {

// Frame: the bytes of one framed event, shared by every client it is offered to.
using Frame = std::shared_ptr<const std::string>;

// sseFrame: "event: <event>\ndata: <data>\n\n". The data must stay on one line, so any CR
// or LF in it (only possible as white space between JSON tokens) is written as a blank.
std::string sseFrame(std::string_view event, std::string_view data);

// marshalNoEscape: compact JSON of `value` with <, > and & written as they are, no
// trailing line feed.
std::string marshalNoEscape(const boost::json::value& value);

// SSEClient: one connected stream: an ID, a frame queue bounded in frames and in bytes, and
// a once-only close. Thread-safe: producers (any task) offer frames, the client's one stream
// task takes them.
class SSEClient {
 public:
  static constexpr size_t kQueueLimit = 256;
  // kQueueByteLimit: a frame is queued only while less than this many bytes wait for the
  // client, so it holds at most this and one frame (which may be large: no event is too
  // big to deliver). A frame shared with other clients counts in full for each, as each
  // holds it alive.
  static constexpr size_t kQueueByteLimit = 4 * 1024 * 1024;

  explicit SSEClient(std::string id);
  SSEClient(const SSEClient&) = delete;
  SSEClient& operator=(const SSEClient&) = delete;

  // id: the client's UUID, also sent in its "hello".
  const std::string& id() const { return id_; }

  // Send: frames the event and offers it (see offer).
  void Send(std::string_view event, std::string_view data);

  // SendJSON: encodes `value` with marshalNoEscape and calls Send.
  void SendJSON(std::string_view event, const boost::json::value& value);

  // offer: appends the frame when the queue has room (fewer than kQueueLimit frames and
  // kQueueByteLimit bytes wait); drops it when the client is closed; closes the client when
  // the queue is full. Never waits for the reader.
  void offer(Frame frame);

  // close: ends the client once; later calls do nothing. Queued frames are dropped.
  void close();

  // setWaker: `wake` is called, on the offering or closing thread and never under the
  // client's lock, after each frame is queued and when the client closes; null removes it.
  // For a stream that waits on its own (the server's event loop) instead of in next.
  void setWaker(std::function<void()> wake);

  // isClosed: whether close has run.
  bool isClosed() const;

  // queued: the number of frames waiting; queuedBytes: their bytes.
  size_t queued() const;
  size_t queuedBytes() const;

  // setInFlight: the frames the client's stream took off the queue and is writing now
  // (replacing the last ones); heldBytes: their bytes and queuedBytes, what the client
  // holds; heldFrames appends every frame it holds, queued or in flight.
  void setInFlight(std::vector<Frame> frames);
  size_t heldBytes() const;
  void heldFrames(std::vector<Frame>& out) const;

  // tryTake: the oldest queued frame, or null when none waits; never waits.
  Frame tryTake();

  // takeUpTo: moves the oldest queued frames, in order, into `out` under one lock, until
  // none waits or their bytes reach `maxBytes`; gives the bytes taken. The writer empties
  // a busy queue this way without taking the lock from the broadcasting thread per frame.
  size_t takeUpTo(size_t maxBytes, std::vector<Frame>& out);

  // WaitResult: what `next` returned for.
  enum class WaitResult { kFrame, kTimeout, kClosed, kStopped };
  // Next: what `next` returned for, with the frame when it is kFrame.
  struct Next {
    WaitResult what;
    Frame frame;  // set for kFrame
  };

  // next: waits for the first of: the client closed (kClosed), a stop requested on `stop`
  // (kStopped), `deadline` reached (kTimeout), a queued frame (kFrame, taken off the
  // queue). A passed deadline is reported before further frames, so a busy stream still
  // gets its pings.
  Next next(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // popFront: takes the oldest frame off the queue and its bytes off the count (under mu_).
  Frame popFront();

  std::deque<Frame> queue_;
  size_t queueBytes_ = 0;
  std::vector<Frame> inFlight_;
  size_t inFlightBytes_ = 0;
  bool closed_ = false;
  std::function<void()> wake_;
};

// SessionListSnapshot: one reading of the session list: the JSON array text of its
// SessionInfo rows (<, > and & unescaped) and, in list order, the IDs of the sessions
// whose pendingPermission flag is set.
struct SessionListSnapshot {
  std::string sessionsJson;
  std::vector<std::string> awaitingIds;
};

// HubOptions: what the hub reads of the sessions and the rate-limit state, given at
// construction, and its timings, injectable for tests. The providers are called on the
// broadcasting or connecting thread, never under the hub's lock.
struct HubOptions {
  std::chrono::milliseconds pingInterval{30'000};  // between two pings on one stream
  // queueBudgetBytes: what all clients' queues and unwritten stream bytes may hold.
  size_t queueBudgetBytes = size_t{64} << 20;
  // sessionListPeriod: a session-list broadcast asked for within this time of the last one
  // built is merged with any others into one, built and sent at the period's end on the
  // hub's own thread; the first of a burst is sent at once by its caller. 0: every one at
  // once.
  std::chrono::milliseconds sessionListPeriod{0};
  // sessionList: SessionManager.List, encoded. Empty: an empty list.
  std::function<SessionListSnapshot()> sessionList{};
  // shownPermission: the stored bytes of the permission record a session shows now (read
  // under the session's mutex); empty when none or the session is gone.
  std::function<std::string(const std::string& sessionId)> shownPermission{};
  // rateLimit: the raw JSON of the last rate-limit state recorded in this run.
  std::function<std::optional<std::string>()> rateLimit{};
};

// Hub: the registry of connected clients and the broadcast to all of them.
class Hub {
 public:
  using SessionListSnapshot = core::SessionListSnapshot;
  // FrameWriter: writes one frame to the client's stream (and flushes it, when Serve has
  // no flusher); false on failure.
  using FrameWriter = std::function<bool(std::string_view frame)>;
  // FrameFlusher: sends what the writer took since the last flush; false on failure.
  using FrameFlusher = std::function<bool()>;

  // kMaxBatchBytes: where Serve stops adding waiting frames to one flush.
  static constexpr size_t kMaxBatchBytes = 64 * 1024;

  explicit Hub(HubOptions options = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Register: adds the client under its ID (write lock).
  void Register(std::shared_ptr<SSEClient> client);

  // Unregister: removes the client's ID when it is this client (write lock).
  void Unregister(const SSEClient& client);

  // BroadcastAll: frames the event once and offers the frame to every registered client,
  // under the read lock, never waiting. Safe under any other lock of the caller.
  void BroadcastAll(std::string_view event, std::string_view data);

  // BroadcastSessionList: "sessions_update" with the current session list. Calls the list
  // provider, so the caller must not hold a session's mutex. Merged as sessionListPeriod
  // says.
  void BroadcastSessionList();

  // queuedBytes: the bytes the budget counts now.
  int64_t queuedBytes() const { return budget_->load(); }

  // clientCount: the number of registered clients.
  size_t clientCount() const;

  // Connect: makes a client with a new UUID, queues its "hello", registers it, logs
  // "sse connected: <id> (<peer>)" and queues the rest of the connect sequence: the
  // session list, one "permission_request" per session showing one, and "rate_limit" when
  // a rate limit was recorded. A broadcast in that instant may land between "hello" and
  // the session list; none is lost between the list and the live events.
  std::shared_ptr<SSEClient> Connect(std::string_view peer);

  // Feed: a client's stream for a caller that does its own waiting (the server's event
  // loop): the same frames, batches and pings as Serve, taken with pull.
  class Feed {
   public:
    Feed(Hub& hub, std::shared_ptr<SSEClient> client);
    ~Feed() { end(); }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;
    // pullFrames: appends to `out` the ping when one is due (alone), else the frames
    // waiting, up to kMaxBatchBytes, shared and not copied; they count as the client's
    // until the next pull. False once the client is closed.
    bool pullFrames(std::vector<Frame>& out);
    // pull: pullFrames, the bytes appended to `out`.
    bool pull(std::string& out);
    // nextPing: when the next ping is due.
    std::chrono::steady_clock::time_point nextPing() const { return nextPing_; }
    SSEClient& client() { return *client_; }
    bool closed() const { return client_->isClosed(); }
    // end: what Serve does when its stream ends; once.
    void end();

   private:
    Hub& hub_;
    std::shared_ptr<SSEClient> client_;
    std::chrono::steady_clock::time_point nextPing_;
    bool ended_ = false;
  };

  // Serve: the client's stream loop on the calling task. Writes queued frames in order and
  // a "ping" every pingInterval (counted from the start, not reset by frames) until the
  // client is closed, a write fails or `stop` is requested; then unregisters and closes
  // the client and logs "sse disconnected: <id>".
  void Serve(const std::shared_ptr<SSEClient>& client, const FrameWriter& write,
             std::stop_token stop = {});

  // Serve: the same, flushing after each batch: a taken frame, then the frames already
  // queued behind it, in order, until the queue is empty, the batch holds kMaxBatchBytes
  // or a ping is due. A ping is written and flushed on its own. A failed write or flush
  // ends the stream.
  void Serve(const std::shared_ptr<SSEClient>& client, const FrameWriter& write,
             const FrameFlusher& flush, std::stop_token stop = {});

 private:
  SessionListSnapshot sessionList() const;
  // advancePing: moves a due ping time on by one period, like a ticker (missed ticks are
  // not made up).
  std::chrono::steady_clock::time_point advancePing(std::chrono::steady_clock::time_point due) const;
  // disconnect: unregisters and closes the client and logs it.
  void disconnect(SSEClient& client);
  // frame: a frame whose bytes the budget counts while it lives.
  Frame frame(std::string_view event, std::string_view data) const;
  // keepToBudget: when the budget is passed, closes the clients that hold the most, one
  // after another, until the frames the others hold fit; a client that holds nothing
  // (it keeps up) is never closed. Under mu_, shared.
  void keepToBudget();
  // offerAll: offers the frame to every client and keeps to the budget.
  void offerAll(const Frame& frame);
  void broadcastSessionListNow();
  // offerSessionList: queues the session list for a connecting client, the last one built
  // when it is recent enough and no change came since, or a merged list is due that will
  // reach the client anyway; otherwise one built now. Gives the IDs awaiting a prompt.
  std::vector<std::string> offerSessionList(SSEClient& client);
  // usableList: whether cachedList_ may go to a connecting client. Under cacheMu_.
  bool usableList();
  // storeList: keeps a list built from the change count `gen` unless a newer one is kept.
  // Under cacheMu_.
  void storeList(Frame frame, std::vector<std::string> awaitingIds, uint64_t gen);
  void mergeSessionLists(std::stop_token stop);

  const HubOptions options_;
  const std::shared_ptr<std::atomic<int64_t>> budget_ = std::make_shared<std::atomic<int64_t>>(0);
  mutable std::shared_mutex mu_;  // covers clients_ only
  std::map<std::string, std::shared_ptr<SSEClient>, std::less<>> clients_;

  // The last session list built, for connecting clients: its frame, the sessions awaiting
  // a prompt, the change count it was built at and when.
  struct CachedList {
    Frame frame;
    std::vector<std::string> awaitingIds;
    uint64_t gen = 0;
    std::chrono::steady_clock::time_point builtAt{};
  };
  // cacheMu_ covers cachedList_ and is held while a list is kept and broadcast and while a
  // connecting client queues one, so a client never gets an older list after a newer one.
  // Taken before listMu_ and mu_.
  std::mutex cacheMu_;
  CachedList cachedList_;
  std::mutex buildMu_;                   // one list built for connecting clients at a time
  std::atomic<uint64_t> listChanges_{0};  // session-list broadcasts asked for

  std::mutex listMu_;  // covers the three below
  std::condition_variable_any listCv_;
  std::chrono::steady_clock::time_point lastList_{};
  bool listDue_ = false;
  std::jthread listThread_;  // started at the first merged broadcast
};

}  // namespace vantle::core
