// session_files.h: the small per-session records beside the metadata file: pending sends
// ("<id>.pending.jsonl"), the interrupted partial ("<id>.interrupted.json") and send
// receipts ("<id>.receipts/"), and how the message store merges the first two into a
// history.
//
// All files lie in the data folder's sessions folder, beside the session manager's
// metadata; they need no session, so start-up makes them before the manager. A session ID
// that is not a plain file name never becomes part of a path: the path helpers give "" and
// the operations do nothing (receipts fail with "invalid session ID"). The pending file is
// touched only under the session's pending lock (session_locks.h), a leaf lock.
//
//   SessionFiles files({.dataDir = config.dataDir});
//   if (auto st = files.appendPending(id, seq, txn, client, text, images, nowUnixMillis()); !st) ...
//   files.writeInterrupted(id, liveText);       // a turn ended early
//   files.mergePendingUserFallback(id, history, idle);
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/array.hpp>

#include "agent/core/session/send_receipt.h"
#include "agent/core/store/history.h"
#include "agent/core/store/pending_file.h"
#include "agent/platform/error.h"

namespace vantle::core {

// InterruptedEntry: the partial text of a turn that ended early and when it was written.
struct InterruptedEntry {
  std::string text{};
  int64_t ts = 0;
};

struct SessionFilesOptions {
  // dataDir: the data folder; the files lie in its sessions folder, uploaded images in its
  // ".uploads". "": no paths, every operation does nothing.
  std::string dataDir{};
  // nowMs: the clock of the 90 s rule and of the interrupted file (empty: the system's).
  std::function<int64_t()> nowMs{};
};

class SessionFiles {
 public:
  explicit SessionFiles(SessionFilesOptions options);

  // Paths; "" without a data folder or for an ID that is not a plain file name.
  std::string pendingPath(std::string_view sessionId) const;
  std::string interruptedPath(std::string_view sessionId) const;
  std::string failedPath(std::string_view sessionId) const;
  std::string failedRepliesPath(std::string_view sessionId) const;
  // keptHistoryPath: the last history a backend that holds the conversation gave.
  std::string keptHistoryPath(std::string_view sessionId) const;
  // placedPath: the sends the history shows, kept to hold each at its receipt's place.
  std::string placedPath(std::string_view sessionId) const;
  std::string sendReceiptPath(std::string_view sessionId, std::string_view txnId) const;

  // appendPending: appends one entry as a line and flushes it to disk, under the pending
  // lock. With a transaction ID the file is read first and an entry with the same ID
  // means nothing is written (a read error is returned). A torn last line that does not
  // decode (a crash during an append) is dropped first, by an atomic rewrite; a last line
  // that decodes but lacks its line feed gets one. The file's name in the folder (a new
  // file, or one a rewrite put in place) is not flushed here: the metadata save that
  // follows every append on the send path flushes the same folder before the reply.
  // With `group` the line's flush is left to the group's commit.
  Status appendPending(std::string_view sessionId, int64_t msgSeq, std::string_view txnId,
                       std::string_view clientId, std::string_view text,
                       const boost::json::array& images, int64_t acceptedAtMs,
                       FlushGroup* group = nullptr);

  // deferPendingRewrite: the next merge of the session's file leaves the entries it
  // settled in the file and remembers the rewrite; the next appendPending with a group
  // stages that rewrite, with its own line, in the group, so a send pays no flush of its
  // own for it. The line is still appended to the file in place, so whichever of the two
  // names a crash leaves holds it. A rewrite planned for a file that changed since, or
  // whose file is replaced before the group renames (under the pending lock), is dropped
  // (the next merge plans it again), so it never undoes a change made meanwhile. `on`
  // false withdraws a deferral no merge took up.
  void deferPendingRewrite(std::string_view sessionId, bool on = true) const;

  // pendingEntryFor: the pending entry of a transaction, if the file holds one.
  std::optional<PendingEntry> pendingEntryFor(std::string_view sessionId,
                                              std::string_view txnId) const;

  // readPendingUnlocked, writePendingUnlocked: the caller holds the pending lock. A missing
  // file reads as no entries; a torn last line is skipped and logged. Writing no entries
  // deletes the file; otherwise it is replaced atomically (0644). What was read or written
  // is kept in memory and served again while the file's identity, size and modification
  // time stay as they were, so a send does not parse the whole file again; a file changed
  // behind the agent is read again.
  PendingRead readPendingUnlocked(std::string_view sessionId) const;
  Status writePendingUnlocked(std::string_view sessionId,
                              const std::vector<PendingEntry>& entries) const;

  // removePending: deletes the pending file and forgets what was kept of it (a deleted
  // session).
  void removePending(std::string_view sessionId) const;
  // pendingCacheCount: how many sessions' pending files are kept in memory.
  size_t pendingCacheCount() const;

  // mergePendingUserFallback: pendingFallback over the file's entries (when idle, entries
  // accepted more than 90 s ago are dropped first); the file is rewritten with the
  // remaining entries when their number changed and it read without error. The entries
  // that settled go to "<id>.placed.jsonl" first (the same lines), which the next merges
  // settle again so that their messages keep their receipts' places; it is dropped when
  // the history shows them all and every message stands where the backend put it. The entries of
  // `cutShort` (sends of a turn an earlier run ended in) that the history does not show
  // are kept as failed sends with `cutReason` instead, whatever their age.
  std::vector<Message> mergePendingUserFallback(const std::string& sessionId,
                                                std::vector<Message> messages, bool idle,
                                                const std::vector<int64_t>& cutShort = {},
                                                std::string_view cutReason = {}) const;

  // pendingExpired: whether a send accepted at `acceptedAtMs` is past the age at which an
  // idle session's read drops it.
  bool pendingExpired(int64_t acceptedAtMs) const;

  // uploadImageBlock: the image block of an uploaded file in "<dataDir>/.uploads".
  std::optional<ContentBlock> uploadImageBlock(std::string_view path) const;
  // uploadContentBlobIds: the blob ID a Claude transcript gives the uploaded image at
  // `path` (the SHA-256 of its base64 text), read from the file; none for a path outside
  // the uploads folder, not an image, or not readable.
  std::vector<std::string> uploadContentBlobIds(std::string_view path) const;

  // recordFailedSend: keeps a send whose turn's CLI could not be started, with the reason
  // in `send.error`, in "<id>.failed.jsonl" (appended and flushed, once per msgSeq), and takes its entry
  // (same msgSeq) out of the pending file, under the pending lock. The history shows it
  // in its place for good (weaveFailedSends).
  Status recordFailedSend(std::string_view sessionId, const PendingEntry& send) const;
  // takeBackLastPending: takes the entry `msgSeq` out of the pending file when it is the
  // file's last one (a send whose line was written but whose metadata or receipt was
  // not): by cutting the file back to its size before the append when nothing changed it
  // since, which needs no descriptor, else by a rewrite; whether the file no longer holds
  // it. A refused appendPending leaves the file as it was.
  bool takeBackLastPending(std::string_view sessionId, int64_t msgSeq) const;
  // readFailedSends: the failed sends, oldest first; none when the file is missing or
  // unreadable.
  std::vector<PendingEntry> readFailedSends(std::string_view sessionId) const;
  // mergesInto: whether a merge would add to the session's history: it has pending sends,
  // failed sends, an interrupted partial or failed turns' partials.
  bool mergesInto(std::string_view sessionId) const;
  // mergesTexts: whether a merge looks at the history's texts: pending sends (matched to
  // the user messages) or partials (to the assistant texts). Failed sends
  // are placed by their times alone.
  bool mergesTexts(std::string_view sessionId) const;
  // insertFailedSends: insertFailedSends (pending_file.h) over the session's failed sends.
  std::vector<Message> insertFailedSends(std::string_view sessionId,
                                         std::vector<Message> messages) const;
  // mergeFailedSends: weaveFailedSends over the session's failed sends.
  std::vector<Message> mergeFailedSends(std::string_view sessionId,
                                        std::vector<Message> messages) const;

  // Interrupted partial; errors are ignored, an unreadable file counts as absent.
  void writeInterrupted(std::string_view sessionId, std::string_view text) const;
  void clearInterrupted(std::string_view sessionId) const;
  // keepInterrupted: the partial of a turn that failed goes to "<id>.failed-replies.jsonl"
  // (appended), where it stays for good with its error, instead of giving way to the next
  // turn as a stopped turn's does.
  void keepInterrupted(std::string_view sessionId) const;
  // insertFailedReplies: the failed turns' kept partials, each as an "interrupted"
  // assistant message before the first message stamped later (else at the end), unless an
  // assistant text block of the history holds exactly its text; the messages put in carry
  // msgSeq 0, the others keep theirs.
  std::vector<Message> insertFailedReplies(std::string_view sessionId, std::vector<Message> messages) const;
  std::optional<InterruptedEntry> readInterrupted(std::string_view sessionId) const;
  // mergeInterrupted: appends the partial as an "interrupted" assistant message, unless an
  // assistant text block of the history holds exactly that text (then the file goes).
  std::vector<Message> mergeInterrupted(std::string_view sessionId,
                                        std::vector<Message> messages) const;

  // readSendReceipt, writeSendReceipt: send_receipt.h's operations in the sessions folder. An empty transaction ID reads nothing and writes nothing. With `group`
  // the new receipt is staged in it and put in place by its commit.
  Result<std::optional<SendReceipt>> readSendReceipt(std::string_view sessionId,
                                                     std::string_view txnId) const;
  Status writeSendReceipt(std::string_view sessionId, std::string_view txnId,
                          std::string_view clientId, int64_t msgSeq,
                          FlushGroup* group = nullptr) const;

 private:
  // PendingStamp: what tells that a pending file is still the one read.
  struct PendingStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = -1;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const PendingStamp&) const = default;
  };
  // LastAppend: the line appendPending added last: the file's size before it and its
  // stamp after, so that it can be cut off again while the file is as it left it.
  struct LastAppend {
    int64_t msgSeq = 0;
    off_t before = 0;
    PendingStamp after;
  };
  // PendingCache: one session's pending file as last read or written; valid while the
  // file's stamp equals `stamp`. Used only under that session's pending lock.
  struct PendingCache {
    std::optional<LastAppend> lastAppend;
    bool valid = false;
    PendingStamp stamp;
    PendingRead read;
    std::unordered_set<std::string> txnIds;
    bool deferRewrite = false;                          // see deferPendingRewrite
    std::optional<std::vector<PendingEntry>> rewrite;  // what a deferred merge left
    PendingStamp rewriteOf;                             // the file it was planned for
  };
  static PendingStamp stampOf(const struct stat& st);
  static std::optional<PendingStamp> pendingStampOf(const std::string& path);
  PendingCache& pendingCache(std::string_view sessionId) const;
  // pendingUnlocked: the file's entries, from the cache when it is current.
  const PendingRead& pendingUnlocked(std::string_view sessionId) const;
  void remember(PendingCache& cache, const std::string& path, PendingRead read) const;
  // cutLastAppend: cuts the line of `msgSeq` off the file when it was the last appended
  // and the file has not changed since; whether it did.
  bool cutLastAppend(PendingCache& cache, const std::string& path, int64_t msgSeq) const;

  std::string fileFor(std::string_view sessionId, std::string_view suffix) const;
  int64_t nowMs() const;

  SessionFilesOptions options_;
  std::string sessionsDir_;  // "" without a data folder
  mutable std::mutex cacheMu_;  // over the map only; a leaf lock
  mutable std::map<std::string, std::unique_ptr<PendingCache>, std::less<>> pendingCaches_;
};

// kPendingMaxAgeMs: an idle session's pending entry older than this is dropped at a read.
inline constexpr int64_t kPendingMaxAgeMs = 90'000;

}  // namespace vantle::core
