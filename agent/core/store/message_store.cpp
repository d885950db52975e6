#include "agent/core/store/message_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <variant>

#include "agent/core/services.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/kept_history.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/log.h"
#include "agent/platform/spawn_thread.h"
#include "agent/platform/time_util.h"

namespace vantle::core {
namespace {

std::string drawBootNonce() {
  auto bytes = randomBytes(4);
  return hexEncode(bytes ? *bytes : std::string(4, '\0'));
}

bool isOpenAssistant(const Message& m, bool lastOfList) {
  if (m.role != "assistant") return false;
  for (const ContentBlock& b : m.content) {
    if (b.type == "tool_use" && !b.result) return true;
  }
  return lastOfList && (m.content.empty() || m.content.back().type == "thinking");
}

// WovenOutline: an outline with messages of the agent's own put in (failed sends), and a
// way to read its messages whole: those of the file through the outline's bodies, the
// others as they are.
struct WovenOutline {
  std::shared_ptr<const std::vector<Message>> messages;
  MessageBodies bodies;
};

// weaveIntoOutline: `weave` over an outline, which keeps the messages it is given and only
// puts new ones (msgSeq 0) among them, then numbered from 1. What each message was in the
// outline is kept, so a page reads the file's messages whole and numbers them as woven.
WovenOutline weaveIntoOutline(const std::vector<Message>& outline, MessageBodies bodies,
                              const std::function<std::vector<Message>(std::vector<Message>)>& weave) {
  std::vector<Message> woven = outline;  // no texts: a small copy
  for (size_t j = 0; j < woven.size(); ++j) woven[j].msgSeq = static_cast<int64_t>(j) + 1;
  woven = weave(std::move(woven));
  auto from = std::make_shared<std::vector<int64_t>>(woven.size());  // outline index, or -1
  for (size_t i = 0; i < woven.size(); ++i) {
    (*from)[i] = woven[i].msgSeq - 1;
    woven[i].msgSeq = static_cast<int64_t>(i) + 1;
  }
  auto messages = std::make_shared<const std::vector<Message>>(std::move(woven));
  auto read = [bodies = std::move(bodies), from, messages](size_t start, size_t end)
      -> Result<std::vector<Message>> {
    std::vector<Message> out;
    out.reserve(end - start);
    for (size_t i = start; i < end;) {
      const int64_t first = (*from)[i];
      if (first < 0) {
        out.push_back((*messages)[i++]);
        continue;
      }
      size_t j = i + 1;  // a run of the file's messages, one read
      while (j < end && (*from)[j] == first + static_cast<int64_t>(j - i)) ++j;
      auto run = bodies(static_cast<size_t>(first), static_cast<size_t>(first) + (j - i));
      if (!run) return run;
      for (Message& m : *run) {
        m.msgSeq = (*messages)[i++].msgSeq;
        out.push_back(std::move(m));
      }
      if (i != j) return fail("history outline: a run read short");
    }
    return out;
  };
  return {std::move(messages), std::move(read)};
}

}  // namespace

Result<std::vector<Message>> HistoryView::whole(size_t start, size_t end) const {
  const size_t n = messages ? messages->size() : 0;
  end = std::min(end, n);
  if (start >= end) return std::vector<Message>{};
  if (bodies) return bodies(start, end);
  return std::vector<Message>(messages->begin() + static_cast<ptrdiff_t>(start),
                              messages->begin() + static_cast<ptrdiff_t>(end));
}

std::vector<std::string> historyKeys(std::span<const Message> messages) {
  std::vector<std::string> keys;
  keys.reserve(messages.size());
  for (const Message& m : messages) {
    keys.push_back(!m.cliUuid.empty() ? m.cliUuid : m.role + "|" + std::to_string(m.ts));
  }
  return keys;
}

HistoryShape shapeOf(std::span<const Message> merged, std::span<const Message> backend,
                     std::string rev) {
  HistoryShape s;
  s.maxSeq = merged.empty() ? 0 : merged.back().msgSeq;
  s.cliCount = static_cast<int64_t>(backend.size());
  s.rev = std::move(rev);
  size_t from = 0;  // the first message after the last typed one
  for (size_t i = 0; i < backend.size(); ++i) {
    if (backend[i].role == "user" && backend[i].origin.empty()) {
      s.lastTypedSeq = backend[i].msgSeq;
      from = i + 1;
    }
  }
  for (size_t i = from; i < backend.size(); ++i) {
    if (isOpenAssistant(backend[i], i + 1 == backend.size())) {
      s.openInLastTurn = true;
      break;
    }
  }
  return s;
}

HistoryMark markFromShape(const HistoryShape& shape, bool busy, int64_t inFlightUserMsgSeq) {
  int64_t stable = shape.cliCount;
  if (shape.openInLastTurn) stable = std::min(stable, shape.lastTypedSeq);
  if (busy) {
    int64_t before = inFlightUserMsgSeq > 0 ? inFlightUserMsgSeq - 1 : shape.lastTypedSeq - 1;
    stable = std::min(stable, std::max<int64_t>(before, 0));
  }
  return HistoryMark{shape.maxSeq, stable, shape.rev};
}

void fillThinking(const ThinkingStore& thinking, const std::string& sessionId,
                  std::vector<Message>& messages) {
  for (Message& m : messages) {
    if (m.cliUuid.empty()) continue;
    std::string text = thinking.get(sessionId, m.cliUuid);
    if (text.empty()) continue;
    ContentBlock* empty = nullptr;
    bool filled = false;
    for (ContentBlock& b : m.content) {
      if (b.type != "thinking") continue;
      if (!b.text.empty()) {
        filled = true;
        break;
      }
      if (!empty) empty = &b;
    }
    if (!filled && empty) empty->text = std::move(text);
  }
}

TurnState turnState(const SessionManager* manager, const std::string& sessionId) {
  if (!manager) return {};
  auto s = manager->Get(sessionId);
  if (!s) return {};
  std::lock_guard lock(s->mu);
  return TurnState{s->processing || !s->queue.empty(),
                   s->inFlightTurn ? s->inFlightTurn->userMsgSeq : 0};
}

std::shared_ptr<HistoryCaches::Entry> HistoryCaches::entry(const std::string& sessionId,
                                                           bool create) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(sessionId);
  if (it != entries_.end()) return it->second;
  if (!create) return nullptr;
  auto c = std::make_shared<Entry>();
  entries_.emplace(sessionId, c);
  return c;
}

void HistoryCaches::Invalidate(const std::string& sessionId) {
  auto c = entry(sessionId, false);
  if (!c) return;
  std::lock_guard lock(c->mu);
  ++c->invalidations;
  c->loaded = false;
  c->msgs = nullptr;
  c->bodies = nullptr;
  c->partialLast = false;
  c->err.reset();
}

std::shared_ptr<const HistoryShape> HistoryCaches::Shape(const std::string& sessionId) const {
  auto c = entry(sessionId, false);
  return c ? c->shape.load() : nullptr;
}

std::optional<HistoryMark> HistoryCaches::historyMarkFor(const std::string& sessionId, bool busy,
                                                         int64_t inFlightUserMsgSeq) const {
  auto shape = Shape(sessionId);
  if (!shape) return std::nullopt;
  return markFromShape(*shape, busy, inFlightUserMsgSeq);
}

void HistoryCaches::erase(const std::string& sessionId) {
  std::lock_guard lock(mu_);
  entries_.erase(sessionId);
}

size_t HistoryCaches::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

MessageStore::MessageStore(MessageStoreOptions options)
    : options_(std::move(options)),
      bootNonce_(options_.bootNonce.empty() ? drawBootNonce() : options_.bootNonce),
      ownCaches_(options_.caches ? nullptr : std::make_unique<HistoryCaches>()),
      caches_(options_.caches ? *options_.caches : *ownCaches_) {}

MessageStore::~MessageStore() {
  std::vector<Reader> readers;
  {
    std::lock_guard lock(readersMu_);
    readers.swap(readers_);
  }
  for (Reader& r : readers) {
    if (r.thread.joinable()) r.thread.join();
  }
}

// FirstRead: one first read's result, once its CLI answered.
struct FirstRead {
  uint64_t invalidations = 0;  // the entry's count when it was asked
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  HistorySource source;
};

namespace {

// kReloadWait: how long a read waits for another's reload before it shows what the entry
// holds instead: a quick reload (the one a turn's end starts) is waited for, a slow CLI is not.
constexpr std::chrono::seconds kReloadWait{1};
// kFirstReadWait: how long a read waits for a CLI asked for a history nothing is kept of.
constexpr std::chrono::seconds kFirstReadWait{5};

}  // namespace

std::optional<HistorySource> MessageStore::firstSource(MessageCache& c, const std::string& sessionId) {
  for (;;) {
    std::shared_ptr<FirstRead> read;
    bool asks = false;
    {
      std::lock_guard lock(c.mu);
      if (!c.firstRead) {
        c.firstRead = std::make_shared<FirstRead>();
        c.firstRead->invalidations = c.invalidations;
        asks = true;
      }
      read = c.firstRead;
    }
    if (asks) {
      auto ask = [this, read, sessionId] {
        HistorySource from = sourceOf(sessionId);
        if (auto* own = std::get_if<BackendHistory>(&from); own && own->coldRead) *own = own->coldRead();
        {
          std::lock_guard lock(read->mu);
          read->source = std::move(from);
          read->done = true;
        }
        read->cv.notify_all();
      };
      if (auto thread = spawnThread(ask)) {
        std::lock_guard lock(readersMu_);
        // The threads of the reads that answered are done, or all but done.
        std::erase_if(readers_, [](Reader& r) {
          std::lock_guard done(r.read->mu);
          if (!r.read->done) return false;
          r.thread.join();
          return true;
        });
        readers_.push_back({read, std::move(*thread)});
      } else {
        ask();
      }
    }
    std::unique_lock lock(read->mu);
    if (!read->cv.wait_for(lock, kFirstReadWait, [&] { return read->done; })) return std::nullopt;
    HistorySource from = std::move(read->source);
    lock.unlock();
    std::lock_guard entry(c.mu);
    if (c.firstRead == read) c.firstRead.reset();
    // A read from before an Invalidate (a turn ran meanwhile) is asked again.
    if (read->invalidations == c.invalidations) return from;
  }
}

HistoryView MessageStore::slowView(MessageCache& c, const std::string& sessionId) const {
  HistoryView shown;
  {
    std::lock_guard lock(c.mu);
    shown = view(c);
  }
  shown.err.reset();
  shown.messages = withSessionFiles(sessionId, {}, /*idle=*/false);
  shown.version = 0;  // not the lists of a reload
  shown.bodies = nullptr;
  shown.notice = backendTitle(sessionId) + " is slow to answer: the earlier history shows once it answers.";
  return shown;
}

std::optional<MessageStore::FileStamp> MessageStore::stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_size)};
}

bool MessageStore::stale(const MessageCache& c) const {
  if (c.err || !c.notice.empty()) return true;
  if (c.path.empty()) return !c.msgs || c.msgs->empty();
  auto now = stampOf(c.path);
  return !now || *now != c.stamp;
}

HistoryView MessageStore::view(const MessageCache& c) const {
  static const auto kNoMessages = std::make_shared<const std::vector<Message>>();
  static const auto kNoMarkers = std::make_shared<const std::vector<CompactionMarker>>();
  return HistoryView{c.msgs ? c.msgs : kNoMessages, c.markers ? c.markers : kNoMarkers, c.err,
                     c.version, c.msgs ? c.bodies : nullptr, c.notice};
}

bool MessageStore::known(const std::string& sessionId) const {
  return !options_.manager || options_.manager->Get(sessionId) != nullptr;
}

HistorySource MessageStore::sourceOf(const std::string& sessionId) const {
  if (!options_.manager) return TranscriptFile{};
  const BackendRegistry& backends = *options_.manager->services().backends;
  auto s = options_.manager->Get(sessionId);
  // Looked up without the fallback's log line: a session of an unknown backend reads as
  // the default backend's on every read.
  std::shared_ptr<Backend> backend = s ? backends.named(s->backend) : nullptr;
  if (!backend) backend = backends.named("");
  return backend ? backend->ReadHistory(sessionId, s.get()) : HistorySource{TranscriptFile{}};
}

HistoryView MessageStore::get(const std::string& sessionId) {
  auto c = caches_.entry(sessionId, false);
  if (!c) {
    // Only a session, or a conversation the default backend's CLI left on disk, gets an
    // entry.
    if (!known(sessionId)) {
      HistorySource from = sourceOf(sessionId);
      const auto* file = std::get_if<TranscriptFile>(&from);
      if (!file || file->path.empty()) return view(MessageCache{});
    }
    c = caches_.entry(sessionId, true);
  }
  bool idle = !turnState(options_.manager, sessionId).busy;

  auto fresh = [&] {
    // A backend that keeps the conversation itself has no file stamp to tell a change by,
    // so while a turn runs its history is read anew.
    // Read once more when the turn is over, for the settled history (which is kept).
    bool forceReload = c->ownHistory && (!idle || c->readBusy);
    // An idle session's old pending sends leave at this read, whether the history moved or not.
    bool pendingDue = idle && options_.files && c->oldestFallback &&
                      options_.files->pendingExpired(*c->oldestFallback);
    return c->loaded && !forceReload && !pendingDue && !stale(*c);
  };
  uint64_t seen = 0;
  {
    std::lock_guard lock(c->mu);
    if (fresh()) return view(*c);
    seen = c->version;
  }
  // One reload at a time. A read that finds another under way waits a moment for it (the
  // one a turn's end starts is quick), then shows what the entry holds, when it holds
  // anything, rather than wait for a slow CLI.
  std::unique_lock reload(c->reloadMu, std::try_to_lock);
  if (!reload.owns_lock()) {
    std::optional<HistoryView> shown;
    bool bare = false;
    {
      std::unique_lock lock(c->mu);
      if (c->published.wait_for(lock, kReloadWait, [&] { return c->version != seen; }) && fresh()) return view(*c);
    }
    if (!reload.try_lock()) {
      std::lock_guard lock(c->mu);
      if (c->ownHistory && (c->msgs || c->kept)) {
        shown = view(*c);
        shown->err.reset();
        bare = !c->msgs;
        if (bare) shown->messages = c->kept;
      }
    }
    if (shown) {
      if (bare) {
        // The bare copy: the sends kept beside it (failed, still pending, a partial) are
        // the user's too, and stand in it as a reload would put them.
        shown->messages = withSessionFiles(sessionId, *shown->messages, /*idle=*/false);
        shown->version = 0;  // not the lists of a reload
        shown->bodies = nullptr;
      }
      shown->notice = backendTitle(sessionId) + " is slow to answer: this is the history as last read.";
      return *shown;
    }
    if (!reload.owns_lock()) reload.lock();
  }
  uint64_t invalidations = 0;
  {
    std::lock_guard lock(c->mu);
    // The reload waited for may have read what this one would.
    if (c->version != seen && fresh()) return view(*c);
    invalidations = c->invalidations;
  }
  std::optional<HistorySource> source = reloadSource(*c, sessionId);
  if (!source) return slowView(*c, sessionId);
  HistorySource from = std::move(*source);
  std::shared_ptr<const std::vector<Message>> keep;
  HistoryView shown;
  {
    std::lock_guard lock(c->mu);
    shown = publish(*c, sessionId, std::move(from), idle, keep);
    // An Invalidate that came while the backend was asked wants a read after it.
    if (c->invalidations != invalidations) c->loaded = false;
  }
  if (keep && options_.files) {
    if (auto st = writeKeptHistory(options_.files->keptHistoryPath(sessionId), *keep); !st) {
      logf("[{}] history copy not saved: {}", sessionId, st.error().message());
    }
  }
  return shown;
}

std::optional<HistorySource> MessageStore::reloadSource(MessageCache& c, const std::string& sessionId) {
  // Asked without the entry's lock: the backend may wait on its CLI. A CLI that holds a
  // history the store has nothing of is not waited for long.
  bool firstRead = false;
  if (auto s = options_.manager ? options_.manager->Get(sessionId) : nullptr) {
    std::string backend;
    {
      std::lock_guard lock(s->mu);
      backend = s->backend;
    }
    const bool ownBackend = !backend.empty() && backend != options_.manager->services().backends->defaultName();
    std::lock_guard lock(c.mu);
    firstRead = ownBackend && !c.msgs;
  }
  if (firstRead) firstRead = keptOf(c, sessionId) == nullptr;
  HistorySource from;
  if (firstRead) {
    auto given = firstSource(c, sessionId);
    if (!given) return std::nullopt;
    from = std::move(*given);
  } else {
    from = sourceOf(sessionId);
  }
  if (auto* own = std::get_if<BackendHistory>(&from)) {
    auto kept = keptOf(c, sessionId);
    if (own->coldRead) *own = kept ? BackendHistory{.messages = std::move(kept)} : own->coldRead();
  }
  return from;
}

std::shared_ptr<const std::vector<Message>> MessageStore::keptOf(MessageCache& c,
                                                                const std::string& sessionId) const {
  {
    std::lock_guard lock(c.mu);
    if (c.keptRead || !options_.files) return c.kept;
  }
  auto kept = readKeptHistory(options_.files->keptHistoryPath(sessionId));
  std::lock_guard lock(c.mu);
  c.keptRead = true;
  c.kept = std::move(kept);
  return c.kept;
}

std::shared_ptr<const std::vector<Message>> MessageStore::withSessionFiles(const std::string& sessionId,
                                                                          std::vector<Message> messages,
                                                                          bool idle) const {
  if (options_.files) {
    // In the order a reload merges them (see publish).
    for (size_t i = 0; i < messages.size(); ++i) messages[i].msgSeq = static_cast<int64_t>(i) + 1;
    messages = options_.files->insertFailedSends(sessionId, std::move(messages));
    messages = options_.files->mergePendingUserFallback(sessionId, std::move(messages), idle);
    messages = options_.files->insertFailedReplies(sessionId, std::move(messages));
    for (size_t i = 0; i < messages.size(); ++i) messages[i].msgSeq = static_cast<int64_t>(i) + 1;
    messages = options_.files->mergeInterrupted(sessionId, std::move(messages));
  }
  return std::make_shared<const std::vector<Message>>(std::move(messages));
}

std::string MessageStore::backendTitle(const std::string& sessionId) const {
  std::string name;
  if (options_.manager) {
    if (auto s = options_.manager->Get(sessionId)) name = s->backend;
  }
  if (name.empty()) return "The CLI";
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

namespace {

// noMessages: the one empty list.
const std::shared_ptr<const std::vector<Message>>& noMessages() {
  static const auto kNone = std::make_shared<const std::vector<Message>>();
  return kNone;
}

// withKeptTimes: `list` with the times of the kept copy's messages it starts with (a
// backend that replays the conversation into a new process gives the replay's times).
std::shared_ptr<const std::vector<Message>> withKeptTimes(std::shared_ptr<const std::vector<Message>> list,
                                                         const std::vector<Message>& kept) {
  // The user's prompts line the two up; a replayed reply may come in other pieces.
  auto textOf = [](const Message& m) {
    std::string text;
    for (const ContentBlock& b : m.content) {
      if (b.type == "text") text += b.text;
    }
    return text;
  };
  std::shared_ptr<std::vector<Message>> copy;
  for (size_t i = 0; i < list->size() && i < kept.size(); ++i) {
    const Message& now = (*list)[i];
    const Message& was = kept[i];
    const bool same = now.role == was.role &&
                      (!now.cliUuid.empty() && !was.cliUuid.empty() ? now.cliUuid == was.cliUuid
                                                                     : now.role != "user" || textOf(now) == textOf(was));
    if (!same) break;
    if (now.ts == was.ts && now.tsDone == was.tsDone) continue;
    if (!copy) copy = std::make_shared<std::vector<Message>>(*list);
    (*copy)[i].ts = was.ts;
    (*copy)[i].tsDone = was.tsDone;
  }
  return copy ? copy : list;
}

}  // namespace

std::optional<BackendHistory> MessageStore::readSource(MessageCache& c, HistorySource& from, bool idle) {
  c.ownHistory = std::holds_alternative<BackendHistory>(from);
  c.readBusy = c.ownHistory && !idle;
  BackendHistory source;
  std::string path;
  FileStamp stamp;
  if (c.ownHistory) {
    source = std::move(std::get<BackendHistory>(from));
  } else {
    TranscriptFile& file = std::get<TranscriptFile>(from);
    path = std::move(file.path);
    if (!path.empty()) {
      stamp = stampOf(path).value_or(FileStamp{});
      if (!c.reader && file.newReader) c.reader = file.newReader();
      // The reader may share its list with the cache: let go of it, so the reader can add
      // to it in place instead of copying it.
      c.msgs = nullptr;
      c.bodies = nullptr;
      if (c.reader) source = c.reader(path);
    } else if (!c.path.empty() && c.msgs && !c.msgs->empty()) {
      return std::nullopt;
    }
  }
  c.path = std::move(path);
  c.stamp = stamp;
  return source;
}

HistoryView MessageStore::publish(MessageCache& entry, const std::string& sessionId, HistorySource from,
                                  bool idle, std::shared_ptr<const std::vector<Message>>& keep) {
  MessageCache* c = &entry;
  std::optional<BackendHistory> read = readSource(entry, from, idle);
  if (!read) return view(*c);
  BackendHistory& source = *read;
  c->loaded = true;
  c->version = ++reloads_;
  c->published.notify_all();
  c->markers = std::make_shared<const std::vector<CompactionMarker>>(std::move(source.markers));
  c->err = source.err;
  c->notice.clear();
  c->bodies = nullptr;
  c->partialLast = false;
  std::shared_ptr<const std::vector<Message>> list = source.messages ? std::move(source.messages) : noMessages();
  if (c->ownHistory && source.err) {
    // The CLI that holds the conversation is missing, failing or slow: what it gave last
    // stands in, and the merges go on over it, as the conversation is still the user's.
    const bool haveCopy = c->kept != nullptr;
    c->notice = backendTitle(sessionId) + " cannot be reached (" + source.err->message() + "): " +
                (haveCopy ? "this is the history as last read." : "the earlier history shows once it answers.");
    c->err.reset();
    list = haveCopy ? c->kept : noMessages();
  } else if (c->ownHistory && c->kept && list != c->kept) {
    list = withKeptTimes(std::move(list), *c->kept);
  }
  if (c->ownHistory && !source.err && list != c->kept && (!c->kept || *list != *c->kept)) {
    c->kept = list;
    c->keptRead = true;
    keep = list;
  }
  if (source.err && !c->ownHistory) {
    c->msgs = std::move(list);
    return view(*c);
  }
  c->oldestFallback.reset();
  const bool fileMerges = options_.files && options_.files->mergesInto(sessionId);
  const bool thinking = options_.thinking && options_.thinking->sessionBytes(sessionId) > 0;
  if (!fileMerges && (source.bodies || !thinking)) {
    // Nothing to add: the cache shares the backend's list as it is, an outline too, whose
    // thinking texts are filled in as its messages are read whole (the shape does not
    // look at texts).
    c->shape.store(std::make_shared<const HistoryShape>(backendShape(*c, *list)));
    c->msgs = std::move(list);
    c->bodies = source.bodies ? withThinking(std::move(source.bodies), sessionId) : nullptr;
    return view(*c);
  }

  if (source.bodies && !options_.files->mergesTexts(sessionId)) {
    // Only failed sends to put in, by their times: the outline stays an outline.
    WovenOutline woven = weaveIntoOutline(*list, std::move(source.bodies), [&](std::vector<Message> m) {
      return options_.files->insertFailedSends(sessionId, std::move(m));
    });
    HistoryShape shape = backendShape(*c, *woven.messages);
    shape.maxSeq = woven.messages->empty() ? 0 : woven.messages->back().msgSeq;
    c->shape.store(std::make_shared<const HistoryShape>(std::move(shape)));
    c->msgs = std::move(woven.messages);
    c->bodies = withThinking(std::move(woven.bodies), sessionId);
    return view(*c);
  }
  return publishMerged(*c, sessionId, std::move(list), std::move(source.bodies), idle);
}

HistoryView MessageStore::publishMerged(MessageCache& entry, const std::string& sessionId,
                                        std::shared_ptr<const std::vector<Message>> list, MessageBodies bodies,
                                        bool idle) {
  MessageCache* c = &entry;
  // Copied only to merge into it; an outline is read whole first, as the merges of the
  // session's files look at the messages' texts.
  std::vector<Message> merged;
  if (bodies) {
    auto whole = bodies(0, list->size());
    if (!whole) {
      c->err = whole.error();
      c->msgs = noMessages();
      return view(*c);
    }
    merged = std::move(*whole);
  } else {
    merged = *list;
  }
  list = nullptr;
  // settledCount: the leading messages the shape covers: the backend's and the failed
  // sends, up to the first pending send's fallback.
  size_t settledCount = merged.size();
  if (options_.files) {
    const size_t backendCount = merged.size();
    for (size_t i = 0; i < backendCount; ++i) merged[i].msgSeq = static_cast<int64_t>(i) + 1;
    std::vector<int64_t> cutShort;
    if (auto s = options_.manager ? options_.manager->Get(sessionId) : nullptr) {
      std::lock_guard lock(s->mu);
      cutShort.swap(s->cutShortSends);
    }
    // The failed sends first, so that the pending sends' places count them.
    merged = options_.files->insertFailedSends(sessionId, std::move(merged));
    merged = options_.files->mergePendingUserFallback(sessionId, std::move(merged), idle, cutShort,
                                                      kStoppedUnreadText);
    // The user messages numbered past the backend's own are the pending sends' fallbacks
    // (which may stand before some of the backend's, at their receipts' places).
    for (const Message& m : merged) {
      if (m.role != "user" || m.msgSeq <= static_cast<int64_t>(backendCount)) continue;
      c->oldestFallback = std::min(c->oldestFallback.value_or(m.ts), m.ts);
    }
    // Sends that never reached a CLI stand at their receipts, as settled as the rest; this
    // puts in those the merge has just found cut short.
    merged = options_.files->insertFailedSends(sessionId, std::move(merged));
    merged = options_.files->insertFailedReplies(sessionId, std::move(merged));
    settledCount = static_cast<size_t>(
        std::find_if(merged.begin(), merged.end(),
                     [&](const Message& m) { return m.msgSeq > static_cast<int64_t>(backendCount); }) -
        merged.begin());
    for (size_t i = 0; i < merged.size(); ++i) merged[i].msgSeq = static_cast<int64_t>(i) + 1;
  }
  HistoryShape shape = backendShape(*c, std::span<const Message>(merged.data(), settledCount));
  if (options_.files) {
    const size_t beforePartial = merged.size();
    merged = options_.files->mergeInterrupted(sessionId, std::move(merged));
    c->partialLast = merged.size() > beforePartial;
  }
  if (options_.thinking) fillThinking(*options_.thinking, sessionId, merged);
  shape.maxSeq = merged.empty() ? 0 : merged.back().msgSeq;
  c->shape.store(std::make_shared<const HistoryShape>(std::move(shape)));
  c->msgs = std::make_shared<const std::vector<Message>>(std::move(merged));
  return view(*c);
}

MessageBodies MessageStore::withThinking(MessageBodies bodies, const std::string& sessionId) const {
  if (!options_.thinking || options_.thinking->sessionBytes(sessionId) == 0) return bodies;
  return [bodies = std::move(bodies), store = options_.thinking,
          sessionId](size_t start, size_t end) -> Result<std::vector<Message>> {
    auto whole = bodies(start, end);
    if (whole) fillThinking(*store, sessionId, *whole);
    return whole;
  };
}

HistoryShape MessageStore::backendShape(MessageCache& c, std::span<const Message> backend) const {
  // The rev and the backend's part of the shape come from the list before the other merges.
  std::vector<std::string> keys = historyKeys(backend);
  bool extended = c.revN > 0 && keys.size() >= c.keys.size() &&
                  std::equal(c.keys.begin(), c.keys.end(), keys.begin());
  if (!extended) ++c.revN;
  c.keys = std::move(keys);
  return shapeOf(backend, backend, bootNonce_ + "." + std::to_string(c.revN));
}

std::shared_ptr<const HistoryShape> MessageStore::Shape(const std::string& sessionId) const {
  return caches_.Shape(sessionId);
}

int64_t MessageStore::AllocateMsgSeq(const std::string& sessionId) {
  int64_t accepted = 0;
  bool lastFailed = false;  // a failed turn's partial stays where it is
  if (options_.manager) {
    if (auto s = options_.manager->Get(sessionId)) {
      std::lock_guard lock(s->mu);
      accepted = s->acceptedMsgSeq;
      lastFailed = !s->processing && s->lastTurn && s->lastTurn->outcome == kOutcomeError;
    }
  }
  (void)get(sessionId);  // may reload
  auto c = caches_.entry(sessionId, true);
  std::lock_guard lock(c->mu);
  // Counted under the entry's lock, with the list it describes. The next turn's start
  // removes a stopped turn's interrupted reply: the new message then stands where it stood.
  int64_t n = c->msgs ? static_cast<int64_t>(c->msgs->size()) : 0;
  if (c->partialLast && !lastFailed) --n;
  if (c->nextMsgSeq < n + 1) c->nextMsgSeq = n + 1;
  if (accepted >= c->nextMsgSeq) c->nextMsgSeq = accepted + 1;
  return c->nextMsgSeq++;
}

void MessageStore::ReleaseMsgSeq(const std::string& sessionId, int64_t msgSeq) {
  auto c = caches_.entry(sessionId, false);
  if (!c) return;
  std::lock_guard lock(c->mu);
  if (c->nextMsgSeq == msgSeq + 1) c->nextMsgSeq = msgSeq;
}

void MessageStore::Invalidate(const std::string& sessionId) { caches_.Invalidate(sessionId); }

bool MessageStore::IsActive(const std::string& sessionId) {
  // The map lock is released before the entry's: holding it while a reload runs would let
  // a reload waiting for the manager's lock, a waiting writer and the session list (which
  // reads shapes) block each other for good.
  auto c = caches_.entry(sessionId, false);
  if (!c) return false;
  std::lock_guard lock(c->mu);
  return c->loaded && !c->err;
}

void MessageStore::Forget(const std::string& sessionId) {
  caches_.erase(sessionId);
  if (options_.thinking) options_.thinking->forget(sessionId);
}

size_t MessageStore::entryCount() const { return caches_.size(); }

std::optional<HistoryMark> MessageStore::historyMarkFor(const std::string& sessionId, bool busy,
                                                        int64_t inFlightUserMsgSeq) const {
  return caches_.historyMarkFor(sessionId, busy, inFlightUserMsgSeq);
}

std::optional<HistoryMark> MessageStore::historyMarkOf(const std::string& sessionId) const {
  auto shape = Shape(sessionId);
  if (!shape) return std::nullopt;
  TurnState t = turnState(options_.manager, sessionId);
  return markFromShape(*shape, t.busy, t.inFlightUserMsgSeq);
}

void MessageStore::refreshHistoryMark(const std::string& sessionId) {
  (void)get(sessionId);
  if (options_.broadcastSessionList) options_.broadcastSessionList();
}

InFlightBuilding MessageStore::inFlightBuilding(const std::string& sessionId, int64_t msgSeq) const {
  if (!options_.manager) return {};
  auto s = options_.manager->Get(sessionId);
  if (!s) return {};
  std::lock_guard lock(s->mu);
  if (s->processing && s->inFlightTurn && !s->inFlightTurn->liveText.empty()) {
    Message m{.msgSeq = msgSeq,
              .role = "assistant",
              .status = std::string(kStatusStreaming),
              .ts = unixMillis(s->inFlightTurn->startedAt)};
    m.content.push_back({.type = "text", .text = s->inFlightTurn->liveText});
    return InFlightBuilding{std::move(m), true};
  }
  return InFlightBuilding{std::nullopt, s->processing};
}

}  // namespace vantle::core
