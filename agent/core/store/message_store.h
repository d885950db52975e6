// message_store.h: every session's merged, numbered history, cached, and its history mark.
//
// The settled part of a history comes from the session's backend (Backend::ReadHistory,
// asked of the manager's registry; an ID no session has is asked of the default backend):
// a transcript file, read again only when its size or modification time moved, or the
// backend's own list, fetched again while the session is busy. A transcript's list may be
// an outline (no texts), whose messages a page reads whole (HistoryView::whole). To it the
// store adds the pending sends and the interrupted partial (SessionFiles) and the thinking
// texts streamed meanwhile. Each reload publishes the history's shape, from which the
// history mark is computed: how many leading messages a phone may keep (`stable`) and
// under which numbering (`rev`, "<boot nonce>.<n>", changed only when the backend's
// history was rewritten rather than extended). The store also hands out the msgSeq of
// each new user message.
//
// A backend that holds the conversation itself (a CLI's server) may be missing, failing or
// slow: the last history it gave is kept beside the session's files and shown instead,
// with a notice that says why (HistoryView::notice); a reload that works replaces it.
//
// Locks: the caches' mutex guards only their map and is held just to find an entry (never
// while waiting for anything else); an entry's `reloadMu` is held for a whole reload, and
// its `mu` only to read or publish the entry, never while a backend is asked (which may
// wait on a CLI): IsActive, Invalidate and the session list never wait for a reload.
// Inside either the manager's lock, a session's mu and the pending lock are taken briefly.
// No entry lock is taken while holding the manager's lock, a session's mu or the pending
// lock; Shape never waits for a reload.
//
//   HistoryCaches caches;                       // before the manager, for its turn hooks
//   MessageStore store({.manager = &manager, .caches = &caches, .files = &files,
//                       .thinking = &thinking});
//   auto history = store.get(id);               // history.messages, .markers, .err
//   int64_t seq = store.AllocateMsgSeq(id);     // under the session's dispatch lock
//   store.Invalidate(id);                       // after a send or a turn
//   auto mark = store.historyMarkOf(id);        // {msgSeq, stable, rev}
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/session/session_info.h"
#include "agent/core/store/history.h"
#include "agent/core/store/history_source.h"
#include "agent/core/store/session_files.h"
#include "agent/core/store/thinking_store.h"
#include "agent/platform/error.h"

namespace vantle::core {

class SessionManager;

// HistoryShape: the shape of a successful reload. Immutable once published.
struct HistoryShape {
  int64_t maxSeq = 0;        // msgSeq of the last merged message
  int64_t cliCount = 0;      // messages of the backend's history
  int64_t lastTypedSeq = 0;  // msgSeq of its last user message without an origin
  bool openInLastTurn = false;
  std::string rev{};

  bool operator==(const HistoryShape&) const = default;
};

// HistoryView: the cached lists (shared, never changed once published) and the error of
// the reload that made them. With `bodies` the messages are an outline (a transcript's,
// with no texts): their numbers and shape are all there, their content is read by whole.
struct HistoryView {
  std::shared_ptr<const std::vector<Message>> messages;
  std::shared_ptr<const std::vector<CompactionMarker>> markers;
  std::optional<Error> err{};
  // version: names the reload that made the lists, unique in its store (0: no reload), so
  // what is derived from them can be kept until the next one.
  uint64_t version = 0;
  MessageBodies bodies{};
  // notice: why the backend's part is the copy kept from its last read ("" when it is
  // the backend's own of this reload).
  std::string notice{};

  // whole: messages [start, end) with their content.
  Result<std::vector<Message>> whole(size_t start, size_t end) const;
};

// HistoryCaches: the store's entries, one per session: its cached history and the shape
// of its last reload. Dropping a cached history and reading a shape need no session, so
// the turn loop, the backends and the session list reach them here without the store
// (which reads the session manager): start-up makes the caches before the manager and the
// store after it. The mutex guards only the map and is held just to find an entry.
class HistoryCaches {
 public:
  struct FileStamp {
    int64_t mtimeNs = 0;
    int64_t size = -1;
    bool operator==(const FileStamp&) const = default;
  };
  // Entry: one session's cache; everything but `shape` under `mu`, held briefly. One
  // reload at a time holds `reloadMu`, without `mu` while the backend is asked.
  struct Entry {
    std::mutex reloadMu;
    std::mutex mu;
    std::condition_variable published;  // under mu: a reload set a new version
    uint64_t invalidations = 0;  // counts Invalidate, so a reload it overtook is read again
    std::string notice;          // HistoryView::notice of the lists
    // kept: the backend's last list, as saved beside the session's files (keptRead: the
    // file was looked at); null when there is none.
    std::shared_ptr<const std::vector<Message>> kept;
    bool keptRead = false;
    bool loaded = false;
    std::shared_ptr<const std::vector<Message>> msgs;
    std::shared_ptr<const std::vector<CompactionMarker>> markers;
    MessageBodies bodies;  // set when msgs is an outline
    std::optional<Error> err;
    uint64_t version = 0;  // HistoryView::version of the lists
    int64_t nextMsgSeq = 0;
    std::string path;
    FileStamp stamp;
    TranscriptReader reader;  // the transcript file's, made at its first read
    bool ownHistory = false;  // the last reload's history was the backend's own
    bool readBusy = false;    // ... read while a turn ran: read again once it is over
    std::vector<std::string> keys;
    // oldestFallback: the earliest acceptance time of the pending sends merged in, which
    // makes the entry stale once the session is idle and that send is past its age.
    std::optional<int64_t> oldestFallback;
    // partialLast: the last of msgs is the interrupted reply merged in, which the next
    // turn's start removes.
    bool partialLast = false;
    // firstRead: the read of a history the store has nothing of yet, from a CLI that holds
    // it, under way on a thread of its own; the reads meanwhile answer without it.
    std::shared_ptr<struct FirstRead> firstRead;
    int64_t revN = 0;
    std::atomic<std::shared_ptr<const HistoryShape>> shape;
  };

  HistoryCaches() = default;
  HistoryCaches(const HistoryCaches&) = delete;
  HistoryCaches& operator=(const HistoryCaches&) = delete;

  // entry: the session's entry; made when absent and `create`, else null.
  std::shared_ptr<Entry> entry(const std::string& sessionId, bool create) const;
  // Invalidate: the next read reloads; numbering, rev counter and shape survive.
  void Invalidate(const std::string& sessionId);
  // Shape: the shape of the last successful reload; null before one.
  std::shared_ptr<const HistoryShape> Shape(const std::string& sessionId) const;
  // historyMarkFor: the mark from the published shape under the given busy state (the
  // session list's source); nullopt before a successful reload.
  std::optional<HistoryMark> historyMarkFor(const std::string& sessionId, bool busy,
                                            int64_t inFlightUserMsgSeq) const;
  // erase: drops the session's entry.
  void erase(const std::string& sessionId);
  // size: how many sessions have an entry.
  size_t size() const;

 private:
  mutable std::mutex mu_;  // over entries_ only
  mutable std::map<std::string, std::shared_ptr<Entry>> entries_;
};

struct MessageStoreOptions {
  SessionManager* manager = nullptr;
  // caches: where the entries live (shared with the turn side's hooks); null: the store
  // keeps its own.
  HistoryCaches* caches = nullptr;
  const SessionFiles* files = nullptr;      // null: no pending or interrupted merge
  ThinkingStore* thinking = nullptr;  // null: no thinking texts; Forget drops a session's
  // broadcastSessionList: sends "sessions_update" to every client.
  std::function<void()> broadcastSessionList{};
  // bootNonce: the first part of every rev; empty draws 8 hex digits at random.
  std::string bootNonce{};
};

// InFlightBuilding: the assistant message streaming now, when there is one.
struct InFlightBuilding {
  std::optional<Message> building{};
  bool processing = false;
};

class MessageStore {
 public:
  explicit MessageStore(MessageStoreOptions options);
  ~MessageStore();
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  // get: the merged history, reloaded when it is not loaded, stale, or a busy session's
  // whose backend holds it. An ID that names neither a session nor a transcript of the
  // default backend gets an empty history and no entry, so asking for made-up IDs costs
  // no memory.
  HistoryView get(const std::string& sessionId);
  // Shape: the shape of the last successful reload; null before one.
  std::shared_ptr<const HistoryShape> Shape(const std::string& sessionId) const;
  // AllocateMsgSeq: the msgSeq for a new user message: above the history's length (not
  // counting an interrupted reply at its end, whose place the message takes when its turn
  // starts), above the session's acceptedMsgSeq, never repeated within the run.
  int64_t AllocateMsgSeq(const std::string& sessionId);
  // ReleaseMsgSeq: takes back the msgSeq AllocateMsgSeq handed out last, for a send that
  // stored nothing, so that the next send's receipt names the place its message takes.
  void ReleaseMsgSeq(const std::string& sessionId, int64_t msgSeq);
  // Invalidate: the next get reloads; numbering, rev counter and shape survive.
  void Invalidate(const std::string& sessionId);
  // IsActive: the session's entry is loaded and its last reload had no error.
  bool IsActive(const std::string& sessionId);
  // Forget: drops the session's entry and its thinking texts (a deleted session); a later
  // get starts afresh.
  void Forget(const std::string& sessionId);
  // entryCount: how many sessions have an entry.
  size_t entryCount() const;

  // historyMarkFor: the mark from the published shape under the given busy state (the
  // session list's source); nullopt before a successful reload.
  std::optional<HistoryMark> historyMarkFor(const std::string& sessionId, bool busy,
                                            int64_t inFlightUserMsgSeq) const;
  // historyMarkOf: historyMarkFor with the session's own turn state.
  std::optional<HistoryMark> historyMarkOf(const std::string& sessionId) const;
  // refreshHistoryMark: get, then broadcast the session list.
  void refreshHistoryMark(const std::string& sessionId);
  // inFlightBuilding: a "streaming" assistant message with the running turn's live text.
  InFlightBuilding inFlightBuilding(const std::string& sessionId, int64_t msgSeq) const;

  const std::string& bootNonce() const { return bootNonce_; }

 private:
  using FileStamp = HistoryCaches::FileStamp;
  using MessageCache = HistoryCaches::Entry;

  // known: whether the session manager holds the session (true without a manager).
  bool known(const std::string& sessionId) const;
  // sourceOf: the session's history source from its backend, for an ID no session has the
  // default backend's; an empty history without a manager or backend.
  HistorySource sourceOf(const std::string& sessionId) const;
  // firstSource (c.reloadMu held): the source of a history the entry has nothing of, when
  // its CLI gives it within kFirstReadWait; asked on a thread of its own, which a later
  // read picks up when it answers late. nullopt: not yet.
  std::optional<HistorySource> firstSource(MessageCache& c, const std::string& sessionId);
  // reloadSource (c.reloadMu held): where a reload reads the history, asked without the
  // entry's lock (the backend may wait on its CLI); none when a CLI that holds a history the
  // store has nothing of is slow to give it (the caller serves slowView).
  std::optional<HistorySource> reloadSource(MessageCache& c, const std::string& sessionId);
  // slowView: the sends kept beside a history not read yet, saying that its CLI is slow.
  HistoryView slowView(MessageCache& c, const std::string& sessionId) const;
  bool stale(const MessageCache& c) const;
  // publish (c.mu held): the entry's lists from what the source gave; a failed read of a
  // backend's own history shows the kept copy with the notice. `keep`: the list to save as
  // the kept copy (null: nothing new).
  HistoryView publish(MessageCache& c, const std::string& sessionId, HistorySource from, bool idle,
                      std::shared_ptr<const std::vector<Message>>& keep);
  // readSource (c.mu held): what `from` gives, with the entry's path and stamp set to the
  // file read; nullopt when a transcript source names no file and the entry still holds
  // the last one's messages.
  std::optional<BackendHistory> readSource(MessageCache& c, HistorySource& from, bool idle);
  // publishMerged (c.mu held): publish's last step, the session's files merged into a copy
  // of the backend's list (an outline read whole first).
  HistoryView publishMerged(MessageCache& c, const std::string& sessionId,
                            std::shared_ptr<const std::vector<Message>> list, MessageBodies bodies, bool idle);
  // keptOf (c.reloadMu held): the kept copy, read from its file at the first call.
  std::shared_ptr<const std::vector<Message>> keptOf(MessageCache& c, const std::string& sessionId) const;
  // withSessionFiles: `messages` with the session's failed sends, pending fallbacks and
  // partial merged in, as a reload merges them.
  std::shared_ptr<const std::vector<Message>> withSessionFiles(const std::string& sessionId,
                                                               std::vector<Message> messages, bool idle) const;
  // backendTitle: the session's backend as a notice names it ("Codex").
  std::string backendTitle(const std::string& sessionId) const;
  static std::optional<FileStamp> stampOf(const std::string& path);
  HistoryView view(const MessageCache& c) const;
  // backendShape: the shape of a reload's backend list (before the pending sends and the
  // partial), with the rev moved on when the list was rewritten rather than extended.
  HistoryShape backendShape(MessageCache& c, std::span<const Message> backend) const;
  // withThinking: `bodies` with the thinking texts streamed meanwhile filled in.
  MessageBodies withThinking(MessageBodies bodies, const std::string& sessionId) const;

  MessageStoreOptions options_;
  std::string bootNonce_;
  std::unique_ptr<HistoryCaches> ownCaches_;  // when the options name none
  HistoryCaches& caches_;
  std::atomic<uint64_t> reloads_{0};  // the last HistoryView::version handed out
  // Reader: a first read's thread.
  struct Reader {
    std::shared_ptr<FirstRead> read;
    std::thread thread;
  };
  std::mutex readersMu_;
  std::vector<Reader> readers_;  // joined once they answered, else at the end
};

// historyKeys: one key per message: its cliUuid, else "<role>|<ts>".
std::vector<std::string> historyKeys(std::span<const Message> messages);

// shapeOf: the shape of a merged history over its backend list.
HistoryShape shapeOf(std::span<const Message> merged, std::span<const Message> backend,
                     std::string rev);

// markFromShape: the history mark of a shape: stable is the backend's count, cut back to
// the last typed message while the last turn has an open tool call or is thinking, and
// while busy to before the running turn's user message (or the last typed one).
HistoryMark markFromShape(const HistoryShape& shape, bool busy, int64_t inFlightUserMsgSeq);

// fillThinking: fills the first empty "thinking" block of each message with a cliUuid from
// the store's text for it, unless the message already has a non-empty thinking block.
void fillThinking(const ThinkingStore& thinking, const std::string& sessionId,
                  std::vector<Message>& messages);

// TurnState: whether a session is busy and the user msgSeq of its in-flight turn.
struct TurnState {
  bool busy = false;
  int64_t inFlightUserMsgSeq = 0;
};
TurnState turnState(const SessionManager* manager, const std::string& sessionId);

}  // namespace vantle::core
