/*
 * Keeps each session's side files in one sessions folder and merges them into the message history
 * a backend returned. A send is appended to the pending file as one JSON line. A later merge
 * settles it against the history and moves it to the placed file, or to the failed file when its
 * turn was cut short. Work on the pending file and its cache runs under the session's pendingLock,
 * and a stamp of the file's status tells whether the cache still matches the disk. An entry is
 * written to its new file before the pending file forgets it, so a crash in between leaves it in
 * both and not in neither.
 */
#include "agent/core/store/session_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include <boost/json/object.hpp>

#include "agent/core/session/session_file_names.h"
#include "agent/core/session/session_locks.h"
#include "agent/core/store/upload_image.h"
#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/fd_closer.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/time_util.h"

namespace vantle::core {
namespace {

// appendLine: appends `line` to the file (created 0644), first ending an unterminated
// last line, and flushes it to disk, or has `group` flush it; `after` gets the file's
// status once written, `before` its size before. On failure the file is cut back to that
// size, so a refused append leaves nothing a read could show.
Status appendLine(const std::string& path, std::string line, struct stat& after,
                  FlushGroup* group, off_t* before = nullptr) {
  // O_APPEND puts each write at the end of the file; reading is needed too, for the look at the
  // last byte below.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (before) *before = st.st_size;
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) return fail(Error::fromErrno("read " + path, errno));
    // The line feed goes in front of the new line and so is part of the same append: after a file
    // ending in {a} without one, the bytes written are a line feed, then the new line. Cutting
    // back to the old size takes both away again.
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  // The error is built before undo runs, so ftruncate cannot change the errno it reports. A failed
  // cut is ignored and the first error returned.
  auto undo = [&](Status failed) {
    (void)::ftruncate(fd, st.st_size);
    return failed;
  };
  std::string_view rest = line;
  // One write may take only part of the line, so the loop goes on with the rest; a signal before
  // any byte was written only repeats the call.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(fail(Error::fromErrno("write " + path, errno)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The size is flushed with the data; the modification time need not be.
  if (group) {
    if (auto flushing = group->flushData(fd, path); !flushing) return undo(flushing);
  } else if (::fdatasync(fd) != 0) {
    return undo(fail(Error::fromErrno("sync " + path, errno)));
  }
  // Taken last, so that size and times are those the finished append left: appendPending builds
  // the cache's new stamp from them.
  if (::fstat(fd, &after) != 0) return undo(fail(Error::fromErrno("stat " + path, errno)));
  return {};
}

// endsUnterminated: the file exists, is not empty and its last byte is no line feed.
bool endsUnterminated(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char last = '\n';
  // A file that cannot be opened, read or measured counts as terminated, so the caller then
  // rewrites nothing.
  bool torn = ::fstat(fd, &st) == 0 && st.st_size > 0 &&
              ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
  ::close(fd);
  return torn;
}

// readPlaced: the entries of a placed file, each msgSeq once; none when it is missing or
// unreadable (the messages then stand where the backend put them).
std::vector<PendingEntry> readPlaced(const std::string& path) {
  if (path.empty()) return {};
  auto bytes = readFile(path);
  if (!bytes) return {};
  std::vector<PendingEntry> out;
  for (PendingEntry& e : parsePendingFile(*bytes).entries) {
    // The first entry of a msgSeq wins. A parse error is not looked at: the entries read before it
    // are used.
    if (std::none_of(out.begin(), out.end(), [&](const PendingEntry& o) { return o.msgSeq == e.msgSeq; })) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace

// Without a data folder sessionsDir_ stays empty, fileFor then gives empty paths, and the methods
// built on them do nothing or report no entries.
SessionFiles::SessionFiles(SessionFilesOptions options)
    : options_(std::move(options)),
      sessionsDir_(options_.dataDir.empty() ? std::string()
                                            : joinPath(options_.dataDir, std::string(kSessionsFolder))) {}

namespace {

// One number for both parts, so stamps compare exactly: 2 s and 5 ns become 2000000005.
int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

// Device and inode show a file replaced under the same name, size and times one changed in place.
// The status change time also moves when the modification time is set back by hand.
SessionFiles::PendingStamp SessionFiles::stampOf(const struct stat& st) {
  return PendingStamp{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), nanos(st.st_mtim),
                      nanos(st.st_ctim)};
}

std::optional<SessionFiles::PendingStamp> SessionFiles::pendingStampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

// cacheMu_ guards only the map. The returned reference outlives the lock because each cache sits
// behind its own pointer and does not move when the map grows. Its contents belong to the holder
// of the session's pendingLock, and the reference must not be used after that lock is released,
// since removePending destroys the cache.
SessionFiles::PendingCache& SessionFiles::pendingCache(std::string_view sessionId) const {
  std::lock_guard lock(cacheMu_);
  auto it = pendingCaches_.find(sessionId);
  if (it == pendingCaches_.end()) {
    it = pendingCaches_.emplace(std::string(sessionId), std::make_unique<PendingCache>()).first;
  }
  return *it->second;
}

// Called right after this class wrote `read` to the file, under the session's pendingLock, so the
// stamp taken here belongs to those bytes. If the file has no status, or the read has an error,
// the cache stays invalid and the next use goes to the disk.
void SessionFiles::remember(PendingCache& cache, const std::string& path, PendingRead read) const {
  auto stamp = pendingStampOf(path);
  cache.valid = stamp.has_value() && !read.err;
  if (!cache.valid) return;
  cache.stamp = *stamp;
  cache.txnIds.clear();
  for (const PendingEntry& e : read.entries) {
    if (!e.txnId.empty()) cache.txnIds.insert(e.txnId);
  }
  cache.read = std::move(read);
}

// The result refers into the cache, so an append or a rewrite changes it under the caller; copy
// the entries before starting one. The caller holds the session's pendingLock.
const PendingRead& SessionFiles::pendingUnlocked(std::string_view sessionId) const {
  static const PendingRead kNone;
  std::string path = pendingPath(sessionId);
  if (path.empty()) return kNone;
  PendingCache& cache = pendingCache(sessionId);
  // The stamp is taken before the read, so a change during the read shows at the next one.
  auto stamp = pendingStampOf(path);
  if (cache.valid && stamp && *stamp == cache.stamp) return cache.read;
  cache.valid = false;
  cache.read = {};
  cache.txnIds.clear();
  auto bytes = readFile(path);
  if (!bytes) {
    // A missing file simply means no entries. Other failures are handed on in err, and as the
    // cache stays invalid the next call tries the file again.
    if (!bytes.error().is(kNotFound)) cache.read.err = bytes.error();
    return cache.read;
  }
  cache.read = parsePendingFile(*bytes);
  if (cache.read.tornTail) logf("[{}] pending: skipped a torn last line of {}", sessionId, path);
  // Entries next to a parse error are returned but not marked valid, so a bad file is parsed anew
  // at each call.
  if (stamp && !cache.read.err) {
    cache.valid = true;
    cache.stamp = *stamp;
    for (const PendingEntry& e : cache.read.entries) {
      if (!e.txnId.empty()) cache.txnIds.insert(e.txnId);
    }
  }
  return cache.read;
}

int64_t SessionFiles::nowMs() const { return options_.nowMs ? options_.nowMs() : nowUnixMillis(); }

// An empty result means there is no file to use, because no data folder is set or the ID is not a
// plain file name that stays inside the folder. Callers check for it before touching the disk.
std::string SessionFiles::fileFor(std::string_view sessionId, std::string_view suffix) const {
  if (sessionsDir_.empty() || !isPlainFileName(sessionId)) return {};
  return joinPath(sessionsDir_, std::string(sessionId) + std::string(suffix));
}

std::string SessionFiles::pendingPath(std::string_view sessionId) const {
  return fileFor(sessionId, ".pending.jsonl");
}

std::string SessionFiles::interruptedPath(std::string_view sessionId) const {
  return fileFor(sessionId, ".interrupted.json");
}

std::string SessionFiles::failedPath(std::string_view sessionId) const {
  return fileFor(sessionId, kFailedSuffix);
}

std::string SessionFiles::failedRepliesPath(std::string_view sessionId) const {
  return fileFor(sessionId, kFailedRepliesSuffix);
}

std::string SessionFiles::keptHistoryPath(std::string_view sessionId) const {
  return fileFor(sessionId, kKeptHistorySuffix);
}

std::string SessionFiles::placedPath(std::string_view sessionId) const {
  return fileFor(sessionId, kPlacedSuffix);
}

std::string SessionFiles::sendReceiptPath(std::string_view sessionId, std::string_view txnId) const {
  if (sessionsDir_.empty()) return {};
  return sendReceiptPathIn(sessionsDir_, sessionId, txnId);
}

// Adds one accepted send, at most once per transaction ID. With a group the flush is left to it,
// and a rewrite that an earlier merge put off is staged along with the new line.
Status SessionFiles::appendPending(std::string_view sessionId, int64_t msgSeq,
                                   std::string_view txnId, std::string_view clientId,
                                   std::string_view text, const boost::json::array& images,
                                   int64_t acceptedAtMs, FlushGroup* group) {
  std::lock_guard lock(pendingLock(sessionId));
  std::string path = pendingPath(sessionId);
  if (path.empty()) return {};
  const PendingRead& read = pendingUnlocked(sessionId);
  if (!txnId.empty()) {
    // A file with an error cannot show whether this transaction is already in it, so the send is
    // refused here. Sends without a transaction ID are not checked for repeats.
    if (read.err) return fail(*read.err);
    // The set answers without a scan while the cache matches the file; otherwise the entries just
    // read are searched.
    if (pendingCache(sessionId).valid) {
      if (pendingCache(sessionId).txnIds.contains(std::string(txnId))) return {};
    } else {
      for (const PendingEntry& e : read.entries) {
        if (e.txnId == txnId) return {};
      }
    }
  }
  // A torn last line (a crash during an append) is dropped before appending: ended with a
  // line feed it would stand in the middle and fail every later read.
  if (read.tornTail && !read.err && endsUnterminated(path)) {
    // A copy, as the rewrite replaces the cache that `read` refers to. Should no whole entry be
    // left, the file is removed and the append below creates it again.
    std::vector<PendingEntry> kept = read.entries;
    if (auto st = writePendingUnlocked(sessionId, kept); !st) return st;
  }
  PendingEntry e{.msgSeq = msgSeq,
                 .txnId = std::string(txnId),
                 .clientId = std::string(clientId),
                 .text = std::string(text),
                 .images = images,
                 .ts = acceptedAtMs};
  PendingCache& cache = pendingCache(sessionId);
  // The planned rewrite is taken out whatever happens next, so it is used once at most. It counts
  // only with a group and while the file is still the one it was worked out from. Dropping it
  // loses nothing: the settled entries stay in the file and the next merge settles them again.
  std::optional<std::vector<PendingEntry>> rewrite = std::exchange(cache.rewrite, std::nullopt);
  if (rewrite && !(group && cache.valid && cache.stamp == cache.rewriteOf)) rewrite.reset();
  bool current = cache.valid;
  struct stat after {};
  off_t before = 0;
  std::string line = encodePendingEntry(e) + "\n";
  if (auto st = appendLine(path, line, after, group, &before); !st) {
    // The cut back may itself have failed, so the cache no longer vouches for the file.
    cache.valid = false;
    return st;
  }
  // The old size and the new stamp are what cutLastAppend needs to remove exactly this line later.
  cache.lastAppend = LastAppend{.msgSeq = msgSeq, .before = before, .after = stampOf(after)};
  if (rewrite) {
    // Flushed with the append and put in place before the metadata and the receipt, but
    // only over the file it was worked out from: a change made meanwhile (a failed send
    // taken out, a read's own rewrite) started from the file with this line and stays.
    std::string bytes;
    // With A and B in the file, A settled and C new, the append leaves A, B, C and the staged
    // content is B, C. If the guard later refuses the swap, the longer file still holds every
    // send.
    for (const PendingEntry& kept : *rewrite) bytes += encodePendingEntry(kept) + "\n";
    // The group replaces the file at a time not known here, so the next use has to read it.
    cache.valid = false;
    PendingStamp planned = stampOf(after);
    Status staged = group->stageGuarded(path, bytes + line, 0644,
                                        {.lock = &pendingLock(sessionId), .unchanged = [path, planned] {
                                           return pendingStampOf(path) == planned;
                                         }});
    if (!staged) (void)cutLastAppend(cache, path, msgSeq);  // refused: the line goes again
    return staged;
  }
  // Still in step with the file: what was read, and this line.
  cache.valid = current;
  // Moving the stamp forward spares a full parse per send. If the cache was not valid before,
  // adding one entry would pass a partial list off as complete, so it is left for the next read.
  if (current) {
    cache.stamp = stampOf(after);
    if (!e.txnId.empty()) cache.txnIds.insert(e.txnId);
    cache.read.entries.push_back(std::move(e));
  }
  return {};
}

PendingRead SessionFiles::readPendingUnlocked(std::string_view sessionId) const {
  return pendingUnlocked(sessionId);
}

Status SessionFiles::writePendingUnlocked(std::string_view sessionId,
                                          const std::vector<PendingEntry>& entries) const {
  std::string path = pendingPath(sessionId);
  if (path.empty()) return {};
  PendingCache& cache = pendingCache(sessionId);
  // Marked invalid before the disk is touched, so that a failed removal or replacement leads to a
  // fresh read.
  cache.valid = false;
  if (entries.empty()) return removeFile(path);
  std::string bytes;
  for (const PendingEntry& e : entries) bytes += encodePendingEntry(e) + "\n";
  // A rewrite only drops settled or expired entries: after a crash the old content comes
  // back at worst and settles again at the next read, so the folder is not flushed.
  if (auto st = replaceFileContent(path, bytes, 0644); !st) return st;
  remember(cache, path, PendingRead{.entries = entries});
  return {};
}

// The session's lock is taken before cacheMu_, the same order as in the other methods; the reverse
// could deadlock.
void SessionFiles::removePending(std::string_view sessionId) const {
  std::lock_guard lock(pendingLock(sessionId));
  if (std::string path = pendingPath(sessionId); !path.empty()) (void)removeFile(path);
  std::lock_guard cacheLock(cacheMu_);
  if (auto it = pendingCaches_.find(sessionId); it != pendingCaches_.end()) pendingCaches_.erase(it);
}

size_t SessionFiles::pendingCacheCount() const {
  std::lock_guard lock(cacheMu_);
  return pendingCaches_.size();
}

// Returns the history with the pending sends settled or added, and updates the placed, failed and
// pending files to match. `cutShort` lists the msgSeqs of sends whose turn was cut short; those
// the history does not show become failed sends with `cutReason`.
std::vector<Message> SessionFiles::mergePendingUserFallback(const std::string& sessionId,
                                                            std::vector<Message> messages,
                                                            bool idle, const std::vector<int64_t>& cutShort,
                                                            std::string_view cutReason) const {
  std::lock_guard lock(pendingLock(sessionId));
  const PendingRead& read = pendingUnlocked(sessionId);
  const std::string placedFile = placedPath(sessionId);
  std::vector<PendingEntry> placed = readPlaced(placedFile);
  if (read.entries.empty() && placed.empty()) return messages;
  auto wasCut = [&](const PendingEntry& e) {
    return std::find(cutShort.begin(), cutShort.end(), e.msgSeq) != cutShort.end();
  };
  std::vector<PendingEntry> kept;
  for (const PendingEntry& e : read.entries) {
    // Age drops an entry only while `idle`. A cut-short one is kept however old it is, so that it
    // can still become a failed send below. A dropped entry is missing from merge.remaining too,
    // which brings about the rewrite at the end.
    if (!idle || !pendingExpired(e.ts) || wasCut(e)) kept.push_back(e);
  }
  auto fallback = [&](std::vector<Message> m, const std::vector<PendingEntry>& entries) {
    // The placed entries must come first: their count tells pendingFallback how many leading
    // entries were settled before and add no message of their own when the history no longer shows
    // them.
    std::vector<PendingEntry> all = placed;
    all.insert(all.end(), entries.begin(), entries.end());
    return pendingFallback(
        std::move(m), all, [this](const std::string& path) { return uploadImageBlock(path); },
        [this](const std::string& path) { return uploadContentBlobIds(path); }, placed.size());
  };
  // The first merge consumes the messages, and a second one must start from the unmerged history.
  // The copy is made only when there are cut-short sends, as only they cause a second merge.
  std::vector<Message> before = cutShort.empty() ? std::vector<Message>{} : messages;
  PendingMerge merge = fallback(std::move(messages), kept);
  if (std::any_of(merge.remaining.begin(), merge.remaining.end(), wasCut)) {
    // No CLI record shows them, and nothing runs them again: they stay as failed sends.
    const std::string failed = failedPath(sessionId);
    std::vector<PendingEntry> known = readFailedSends(sessionId);
    for (const PendingEntry& e : merge.remaining) {
      // A send already in the failed file, as after a crash before the pending file was rewritten,
      // is not appended twice.
      if (!wasCut(e) || std::any_of(known.begin(), known.end(),
                                    [&](const PendingEntry& k) { return k.msgSeq == e.msgSeq; })) {
        continue;
      }
      PendingEntry f = e;
      f.error = std::string(cutReason);
      struct stat after {};
      if (auto st = appendLine(failed, encodePendingEntry(f) + "\n", after, nullptr); !st) {
        return std::move(merge.merged);  // the send stays pending, shown as before
      }
    }
    std::erase_if(kept, wasCut);
    // Merged again without them, so the result holds no pending message for a send that now counts
    // as failed.
    merge = fallback(std::move(before), kept);
    std::erase_if(merge.remaining, wasCut);
  }
  // The settled entries are kept before the pending file forgets them; while every
  // message stands where the backend put it none is needed (but a history that shows
  // some no longer, one read while its backend fails, say, may show them again).
  if (!merge.moved) {
    if (!placed.empty() && merge.unshown == 0) (void)removeFile(placedFile);
  } else if (!merge.settled.empty()) {
    std::string lines;
    for (const PendingEntry& e : merge.settled) {
      // Placed entries go through each merge again; without this check the file would grow at
      // every read.
      const bool known = std::any_of(placed.begin(), placed.end(),
                                     [&](const PendingEntry& p) { return p.msgSeq == e.msgSeq; });
      if (!known) lines += encodePendingEntry(e) + "\n";
    }
    struct stat after {};
    if (!lines.empty()) {
      if (auto st = appendLine(placedFile, lines, after, nullptr); !st) {
        return std::move(merge.merged);  // the sends stay pending, settled again next time
      }
    }
  }
  PendingCache& cache = pendingCache(sessionId);
  // Reading the flag also clears it, so putting the rewrite off holds for one merge.
  bool defer = std::exchange(cache.deferRewrite, false);
  // Fewer entries left than were read means some settled, expired or failed: 3 read and 2
  // remaining gives a rewrite, equal counts none. A file with an error is left alone, because a
  // rewrite would drop the lines the parse did not reach.
  if (!read.err && merge.remaining.size() != read.entries.size()) {
    if (defer && cache.valid) {
      // The stamp ties the plan to this content; appendPending drops the plan if the file has
      // changed since.
      cache.rewriteOf = cache.stamp;
      cache.rewrite = std::move(merge.remaining);
    } else {
      (void)writePendingUnlocked(sessionId, merge.remaining);
    }
  }
  return std::move(merge.merged);
}

// Switched on before a merge that an append with a group follows, this saves a separate rewrite.
// Switching it off does not withdraw a rewrite already planned.
void SessionFiles::deferPendingRewrite(std::string_view sessionId, bool on) const {
  std::lock_guard lock(pendingLock(sessionId));
  if (!pendingPath(sessionId).empty()) pendingCache(sessionId).deferRewrite = on;
}

bool SessionFiles::pendingExpired(int64_t acceptedAtMs) const {
  // An entry exactly kPendingMaxAgeMs old is still kept, as is one whose time lies ahead of the
  // clock.
  return nowMs() - acceptedAtMs > kPendingMaxAgeMs;
}

std::optional<ContentBlock> SessionFiles::uploadImageBlock(std::string_view path) const {
  if (options_.dataDir.empty()) return std::nullopt;
  return core::uploadImageBlock(joinPath(options_.dataDir, ".uploads"), path);
}

std::vector<std::string> SessionFiles::uploadContentBlobIds(std::string_view path) const {
  if (!uploadImageBlock(path)) return {};
  if (path.starts_with("file://")) path.remove_prefix(7);
  auto bytes = readFile(std::string(path));
  if (!bytes) return {};
  // The hash is over the base64 text and not the file's own bytes. It has to stay in step with how
  // the image blobs in the history get their IDs, as pendingFallback compares the two.
  return {sha256Hex(base64Encode(*bytes))};
}

// Writes the failed record first and only then takes the send out of the pending file. If the
// second step is lost, a repeated call finds the record and just does the removal.
Status SessionFiles::recordFailedSend(std::string_view sessionId, const PendingEntry& send) const {
  std::lock_guard lock(pendingLock(sessionId));
  std::string path = failedPath(sessionId);
  if (path.empty()) return {};
  // Once per message: a turn run again (its end was not saved) fails the same send again.
  std::vector<PendingEntry> known = readFailedSends(sessionId);
  bool recorded = std::any_of(known.begin(), known.end(),
                              [&](const PendingEntry& e) { return e.msgSeq == send.msgSeq; });
  struct stat after {};
  if (!recorded) {
    if (auto st = appendLine(path, encodePendingEntry(send) + "\n", after, nullptr); !st) return st;
  }
  const PendingRead& read = pendingUnlocked(sessionId);
  if (read.err) return {};  // a file that does not read is never rewritten
  std::vector<PendingEntry> kept;
  for (const PendingEntry& e : read.entries) {
    if (e.msgSeq != send.msgSeq) kept.push_back(e);
  }
  // Nothing pending has this msgSeq, so the file need not be written.
  if (kept.size() == read.entries.size()) return {};
  return writePendingUnlocked(sessionId, kept);
}

// Undoes the newest append without reading the file. With 120 bytes before and 170 after, it cuts
// back to 120; a file the append itself started is removed. The stamp must still be the one the
// append left, otherwise the cut could take another change with it. The caller holds the session's
// pendingLock.
bool SessionFiles::cutLastAppend(PendingCache& cache, const std::string& path,
                                 int64_t msgSeq) const {
  if (!cache.lastAppend || cache.lastAppend->msgSeq != msgSeq) return false;
  const LastAppend last = *std::exchange(cache.lastAppend, std::nullopt);
  if (pendingStampOf(path) != last.after) return false;  // changed since: read it
  // By name, so it works with no descriptor left, as when the append itself was refused.
  int rc = last.before == 0 ? ::unlink(path.c_str()) : ::truncate(path.c_str(), last.before);
  if (rc != 0) return false;
  cache.valid = false;
  return true;
}

// Takes a refused send out again, but only while it is the last entry; false means nothing was
// taken back. The quick cut comes first, and the file is read only when that does not apply, for
// instance after a staged rewrite replaced it.
bool SessionFiles::takeBackLastPending(std::string_view sessionId, int64_t msgSeq) const {
  std::lock_guard lock(pendingLock(sessionId));
  std::string path = pendingPath(sessionId);
  if (path.empty()) return false;
  if (cutLastAppend(pendingCache(sessionId), path, msgSeq)) return true;
  const PendingRead& read = pendingUnlocked(sessionId);
  if (read.err || read.entries.empty() || read.entries.back().msgSeq != msgSeq) return false;
  std::vector<PendingEntry> kept(read.entries.begin(), read.entries.end() - 1);
  PendingCache& cache = pendingCache(sessionId);
  cache.valid = false;
  std::string bytes;
  for (const PendingEntry& e : kept) bytes += encodePendingEntry(e) + "\n";
  // A removal lost in a crash brings back only the refused send, which settles or expires
  // as pending lines do; a later send's line, created in the same folder, flushes it first.
  Status st = kept.empty() ? removeFile(path) : writeAtomicFile(path, bytes, 0644);
  if (!st) return false;
  if (!kept.empty()) remember(cache, path, PendingRead{.entries = std::move(kept)});
  return true;
}

// Read from the disk at each call, without a cache. A missing or unreadable file gives no entries,
// and after a bad line those before it still count.
std::vector<PendingEntry> SessionFiles::readFailedSends(std::string_view sessionId) const {
  std::string path = failedPath(sessionId);
  if (path.empty()) return {};
  auto bytes = readFile(path);
  if (!bytes) return {};
  return parsePendingFile(*bytes).entries;
}

bool SessionFiles::mergesInto(std::string_view sessionId) const {
  std::string failed = failedPath(sessionId);
  return (!failed.empty() && pathExists(failed)) || mergesTexts(sessionId);
}

// Tells whether a merge could change the history's texts. The plain file checks come first, as the
// pending check has to take the session's lock and may parse the file.
bool SessionFiles::mergesTexts(std::string_view sessionId) const {
  if (std::string path = interruptedPath(sessionId); !path.empty() && pathExists(path)) return true;
  if (std::string path = placedPath(sessionId); !path.empty() && pathExists(path)) return true;
  if (std::string path = failedRepliesPath(sessionId); !path.empty() && pathExists(path)) return true;
  std::lock_guard lock(pendingLock(sessionId));
  return !pendingUnlocked(sessionId).entries.empty();
}

std::vector<Message> SessionFiles::insertFailedSends(std::string_view sessionId,
                                                     std::vector<Message> messages) const {
  return core::insertFailedSends(std::move(messages), readFailedSends(sessionId),
                                 [this](const std::string& path) { return uploadImageBlock(path); });
}

// With a failed send to add, the messages are numbered anew from 1; with none the list comes back
// as it was. Running it over its own result adds nothing twice.
std::vector<Message> SessionFiles::mergeFailedSends(std::string_view sessionId,
                                                    std::vector<Message> messages) const {
  return weaveFailedSends(std::move(messages), readFailedSends(sessionId),
                          [this](const std::string& path) { return uploadImageBlock(path); });
}

void SessionFiles::writeInterrupted(std::string_view sessionId, std::string_view text) const {
  std::string path = interruptedPath(sessionId);
  // An empty text leaves an earlier record in place; clearInterrupted is what removes it.
  if (path.empty() || text.empty()) return;
  boost::json::object o;
  o.emplace("text", text);
  o.emplace("ts", nowMs());
  (void)writeFileInPlace(path, jsonEncode(o), 0644);
}

void SessionFiles::clearInterrupted(std::string_view sessionId) const {
  std::string path = interruptedPath(sessionId);
  if (!path.empty()) (void)removeFile(path);
}

// Moves the interrupted reply to the file that gathers the replies of failed turns. It is cleared
// only after the append succeeded. A crash in between leaves it in both files, and the merges then
// show it once, as each looks for the text before adding it.
void SessionFiles::keepInterrupted(std::string_view sessionId) const {
  const std::string kept = failedRepliesPath(sessionId);
  auto entry = readInterrupted(sessionId);
  if (!entry || kept.empty()) return;
  boost::json::object o;
  o.emplace("text", entry->text);
  o.emplace("ts", entry->ts);
  struct stat after {};
  // Left where it is when it cannot be kept: the next turn's end replaces it then.
  if (auto st = appendLine(kept, jsonEncode(o) + "\n", after, nullptr); !st) {
    logf("[{}] failed turn's reply not kept: {}", sessionId, st.error().message());
    return;
  }
  clearInterrupted(sessionId);
}

namespace {

// Compares whole text blocks, so a reply that merely contains the text does not count.
bool holdsAssistantText(const std::vector<Message>& messages, const std::string& text) {
  return std::any_of(messages.begin(), messages.end(), [&](const Message& m) {
    return m.role == "assistant" && std::any_of(m.content.begin(), m.content.end(), [&](const ContentBlock& b) {
             return b.type == "text" && b.text == text;
           });
  });
}

}  // namespace

std::vector<Message> SessionFiles::insertFailedReplies(std::string_view sessionId,
                                                       std::vector<Message> messages) const {
  const std::string path = failedRepliesPath(sessionId);
  if (path.empty()) return messages;
  auto bytes = readFile(path);
  if (!bytes) return messages;
  size_t start = 0;
  while (start < bytes->size()) {
    size_t end = bytes->find('\n', start);
    // A last line without a line feed is read as well; start then passes the end and the loop
    // stops.
    if (end == std::string::npos) end = bytes->size();
    auto v = jsonParse(std::string_view(*bytes).substr(start, end - start));
    start = end + 1;
    if (!v || !v->is_object()) continue;
    const std::string text = jsonString(v->as_object(), "text");
    const int64_t ts = toInt64(jsonField(v->as_object(), "ts"));
    // The check sees the replies put in so far, so two records with equal text show once.
    if (text.empty() || holdsAssistantText(messages, text)) continue;
    // The reply goes before the first later message: one of time 200 lands between messages of 100
    // and 300. Messages of the same time stay ahead of it, and with none later it goes to the end.
    auto at = std::find_if(messages.begin(), messages.end(), [&](const Message& m) { return m.ts > ts; });
    Message kept{.msgSeq = 0, .role = "assistant", .status = std::string(kStatusInterrupted), .ts = ts};
    kept.content.push_back({.type = "text", .text = text});
    messages.insert(at, std::move(kept));
  }
  return messages;
}

std::optional<InterruptedEntry> SessionFiles::readInterrupted(std::string_view sessionId) const {
  std::string path = interruptedPath(sessionId);
  if (path.empty()) return std::nullopt;
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  auto v = jsonParse(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  const auto* text = jsonField(o, "text");
  if (!text || !text->is_string() || text->as_string().empty()) return std::nullopt;
  return InterruptedEntry{std::string(text->as_string()), toInt64(jsonField(o, "ts"))};
}

// Adds the saved partial reply at the end, or deletes its file once the history holds the same
// text. Until then the file stays and each call adds the reply again to the history it is given.
std::vector<Message> SessionFiles::mergeInterrupted(std::string_view sessionId,
                                                    std::vector<Message> messages) const {
  auto entry = readInterrupted(sessionId);
  if (!entry) return messages;
  for (const Message& m : messages) {
    if (m.role != "assistant") continue;
    for (const ContentBlock& b : m.content) {
      if (b.type == "text" && b.text == entry->text) {
        clearInterrupted(sessionId);
        return messages;
      }
    }
  }
  // The position after the last message: with 4 messages the partial reply gets 5.
  Message partial{.msgSeq = static_cast<int64_t>(messages.size()) + 1,
                  .role = "assistant",
                  .status = std::string(kStatusInterrupted),
                  .ts = entry->ts};
  partial.content.push_back({.type = "text", .text = entry->text});
  messages.push_back(std::move(partial));
  return messages;
}

// No transaction ID means no receipt was asked for, which is not an error. A missing data folder
// is one here, unlike for the pending file, where an append without a folder reports success.
Result<std::optional<SendReceipt>> SessionFiles::readSendReceipt(std::string_view sessionId,
                                                                 std::string_view txnId) const {
  if (txnId.empty()) return std::nullopt;
  if (sessionsDir_.empty()) return fail("no data folder");
  return readSendReceiptIn(sessionsDir_, sessionId, txnId);
}

Status SessionFiles::writeSendReceipt(std::string_view sessionId, std::string_view txnId,
                                      std::string_view clientId, int64_t msgSeq,
                                      FlushGroup* group) const {
  if (txnId.empty()) return {};
  if (sessionsDir_.empty()) return fail("no data folder");
  return ensureSendReceiptIn(sessionsDir_, sessionId, txnId, clientId, msgSeq,
                             group);
}

// Returns a copy, since the cached entry may change as soon as the lock is released.
std::optional<PendingEntry> SessionFiles::pendingEntryFor(std::string_view sessionId,
                                                          std::string_view txnId) const {
  if (txnId.empty()) return std::nullopt;
  std::lock_guard lock(pendingLock(sessionId));
  for (const PendingEntry& e : pendingUnlocked(sessionId).entries) {
    if (e.txnId == txnId) return e;
  }
  return std::nullopt;
}

}  // namespace vantle::core
