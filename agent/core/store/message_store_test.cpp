#include "agent/core/store/message_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/core/session/session_manager.h"
#include "agent/core/session/session_test_util.h"
#include "agent/core/store/store_hooks.h"
#include "agent/platform/fs.h"
#include "agent/platform/time_util.h"

namespace vantle::core {
namespace {

using testing::ScratchDir;

// A stand-in transcript: one "<uuid> <role> <text>" per line.
BackendHistory parseLines(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return {.err = bytes.error()};
  std::vector<Message> messages;
  std::istringstream in(*bytes);
  std::string uuid, role, text;
  while (in >> uuid >> role >> text) {
    if (uuid == "FAIL") return {.messages = {}, .markers = {}, .err = Error("parse failed")};
    Message m{.msgSeq = static_cast<int64_t>(messages.size()) + 1,
              .role = role,
              .status = "complete",
              .cliUuid = uuid};
    m.content.push_back({.type = "text", .text = text});
    messages.push_back(std::move(m));
  }
  return {.messages = std::make_shared<const std::vector<Message>>(std::move(messages))};
}

std::string lines(int from, int to, const std::string& prefix = "u") {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += prefix + std::to_string(i) + (i % 2 ? " user q" : " assistant a") + std::to_string(i) + "\n";
  }
  return out;
}

// FileBackend: the default backend as a CLI that keeps each conversation in a file: the
// test's `find` names the file, and each read of it is counted.
class FileBackend : public testing::RecordingBackend {
 public:
  FileBackend(std::function<std::string(const std::string&)> find, std::atomic<int>& parses)
      : RecordingBackend(std::string(testing::kDefaultBackend), std::make_shared<testing::CallLog>()),
        find_(std::move(find)),
        parses_(parses) {}
  HistorySource ReadHistory(const std::string& sessionId, Session*) override {
    return TranscriptFile{.path = find_(sessionId), .newReader = [this]() -> TranscriptReader {
                            return [this](const std::string& path) {
                              ++parses_;
                              return parseLines(path);
                            };
                          }};
  }

 private:
  std::function<std::string(const std::string&)> find_;
  std::atomic<int>& parses_;
};

struct Fixture {
  ScratchDir dir;
  std::atomic<int> parses{0};
  std::string transcript = dir / "s1.jsonl";
  // markSessions: the session list reads this store's history marks, as in the server.
  std::atomic<bool> markSessions{false};
  SessionManager manager{
      {.dataDir = dir.path(),
       .services = {.backends = fileRegistry(),
                    .sessionInfo = {.historyMark = [this](const std::string& id, bool busy,
                                                          int64_t seq) -> std::optional<HistoryMark> {
         if (!markSessions.load()) return std::nullopt;
         return store.historyMarkFor(id, busy, seq);
       }}}}};
  std::atomic<int64_t> nowMs{0};  // 0: the system's clock
  SessionFiles files{{.dataDir = dir.path(), .nowMs = [this] {
                        return nowMs.load() ? nowMs.load() : nowUnixMillis();
                      }}};
  ThinkingStore thinking;
  std::atomic<int> broadcasts{0};
  MessageStore store{{.manager = &manager,
                      .files = &files,
                      .thinking = &thinking,
                      .broadcastSessionList = [this] { ++broadcasts; },
                      .bootNonce = "0badf00d"}};

  Fixture() { manager.CreateWithID("s1", {.project = "p"}); }
  std::shared_ptr<BackendRegistry> fileRegistry() {
    auto registry = std::make_shared<BackendRegistry>();
    registry->Register(std::make_shared<FileBackend>(
        [this](const std::string& id) {
          return id == "s1" && pathExists(transcript) ? transcript : std::string();
        },
        parses));
    return registry;
  }
  void write(const std::string& text) { ASSERT_TRUE(writeFileInPlace(transcript, text, 0644)); }
  std::string rev() {
    auto shape = store.Shape("s1");
    return shape ? shape->rev : "<none>";
  }
};

TEST(MessageStore, RevChangesOnlyWhenTheHistoryIsRewritten) {
  Fixture f;
  f.write(lines(1, 3));
  EXPECT_EQ(f.store.get("s1").messages->size(), 3u);
  EXPECT_EQ(f.rev(), "0badf00d.1");
  EXPECT_EQ(f.store.Shape("s1")->cliCount, 3);

  f.write(lines(1, 5));  // appended
  EXPECT_EQ(f.store.get("s1").messages->size(), 5u);
  EXPECT_EQ(f.rev(), "0badf00d.1");

  f.write(lines(1, 2) + "changed user q3\n" + lines(4, 5));  // third message rewritten
  f.store.get("s1");
  EXPECT_EQ(f.rev(), "0badf00d.2");

  f.write(lines(1, 2) + "changed user q3\n");  // shrunk, the rest unchanged
  f.store.get("s1");
  EXPECT_EQ(f.rev(), "0badf00d.3");

  // Pending sends never change the rev.
  ASSERT_TRUE(f.files.appendPending("s1", 9, "t", "", "pending", {}, nowUnixMillis()));
  f.store.Invalidate("s1");
  EXPECT_EQ(f.store.get("s1").messages->size(), 4u);
  EXPECT_EQ(f.rev(), "0badf00d.3");
  EXPECT_EQ(f.store.Shape("s1")->maxSeq, 4);
  EXPECT_EQ(f.store.Shape("s1")->cliCount, 3);
}

TEST(MessageStore, UnchangedFileCostsOneStatAndSizeCountsAsChange) {
  Fixture f;
  f.write(lines(1, 3));
  f.store.get("s1");
  f.store.get("s1");
  EXPECT_EQ(f.parses.load(), 1);

  // A change that keeps the modification time (coarse clocks, copies that keep times)
  // still reloads because the size moved.
  struct stat before {};
  ASSERT_EQ(::stat(f.transcript.c_str(), &before), 0);
  f.write(lines(1, 4));
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.transcript.c_str(), times, 0), 0);
  EXPECT_EQ(f.store.get("s1").messages->size(), 4u);
  EXPECT_EQ(f.parses.load(), 2);
}

TEST(MessageStore, FailedReloadKeepsTheMarkAndRetries) {
  Fixture f;
  f.write(lines(1, 3));
  f.store.get("s1");
  f.write("FAIL x y\n");
  auto failed = f.store.get("s1");
  ASSERT_TRUE(failed.err);
  EXPECT_FALSE(f.store.IsActive("s1"));
  EXPECT_EQ(f.store.Shape("s1")->cliCount, 3);
  f.write(lines(1, 3));
  EXPECT_FALSE(f.store.get("s1").err);
  EXPECT_TRUE(f.store.IsActive("s1"));
  EXPECT_EQ(f.rev(), "0badf00d.1");

  // A transcript that is gone keeps serving the last list.
  ASSERT_TRUE(removeFile(f.transcript));
  EXPECT_EQ(f.store.get("s1").messages->size(), 3u);
}

TEST(MessageStore, AllocateMsgSeq) {
  Fixture f;
  f.write(lines(1, 10));
  {
    auto s = f.manager.Get("s1");
    std::lock_guard lock(s->mu);
    s->acceptedMsgSeq = 14;
  }
  EXPECT_EQ(f.store.AllocateMsgSeq("s1"), 15);
  EXPECT_EQ(f.store.AllocateMsgSeq("s1"), 16);
  f.write(lines(1, 20));
  f.store.Invalidate("s1");
  EXPECT_EQ(f.store.AllocateMsgSeq("s1"), 21);
  // A send that stored nothing gives its number back; only the last one handed out.
  f.store.ReleaseMsgSeq("s1", 21);
  EXPECT_EQ(f.store.AllocateMsgSeq("s1"), 21);
  f.store.ReleaseMsgSeq("s1", 20);
  EXPECT_EQ(f.store.AllocateMsgSeq("s1"), 22);
  // An unknown session starts after its (empty) history.
  EXPECT_EQ(f.store.AllocateMsgSeq("nobody"), 1);
  EXPECT_EQ(f.store.AllocateMsgSeq("nobody"), 2);
}

// A stopped turn leaves its partial reply after the history; the next message takes that
// place once its turn starts, and its msgSeq says so, in the same run and after a restart.
TEST(MessageStore, AMessageSentAfterAStoppedTurnTakesThePlaceOfItsInterruptedReply) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "in the same run");
    Fixture f;
    f.write(lines(1, 2));
    EXPECT_EQ(f.store.AllocateMsgSeq("s1"), 3);  // the message of the turn then stopped
    {
      auto s = f.manager.Get("s1");
      std::lock_guard lock(s->mu);
      s->acceptedMsgSeq = 3;
    }
    f.write(lines(1, 3));
    f.files.writeInterrupted("s1", "half");
    f.store.Invalidate("s1");
    MessageStore nextRun{{.manager = &f.manager, .files = &f.files, .bootNonce = "0badf00e"}};
    MessageStore& store = restarted ? nextRun : f.store;
    ASSERT_EQ(store.get("s1").messages->back().status, "interrupted");

    const int64_t seq = store.AllocateMsgSeq("s1");
    EXPECT_EQ(seq, 4);
    ASSERT_TRUE(f.files.appendPending("s1", seq, "t-next", "", "next", {}, nowUnixMillis()));
    // Where the history shows the message: before the partial, and in its place once the
    // turn has started.
    for (const bool turnStarted : {false, true}) {
      if (turnStarted) f.files.clearInterrupted("s1");
      store.Invalidate("s1");
      auto history = store.get("s1").messages;
      ASSERT_GE(history->size(), static_cast<size_t>(seq));
      const Message& m = (*history)[seq - 1];
      EXPECT_EQ(m.msgSeq, seq);
      ASSERT_FALSE(m.content.empty());
      EXPECT_EQ(m.content[0].text, "next") << "turn started: " << turnStarted;
    }
    EXPECT_EQ(store.AllocateMsgSeq("s1"), 5);
  }
}

TEST(MessageStore, OnlyRealSessionsGetEntriesAndForgetRemovesThem) {
  Fixture f;
  f.write(lines(1, 3));
  for (int i = 0; i < 50; ++i) {
    const std::string id = "made-up-" + std::to_string(i);
    EXPECT_TRUE(f.store.get(id).messages->empty());
    EXPECT_FALSE(f.store.IsActive(id));
    EXPECT_FALSE(f.store.Shape(id));
  }
  EXPECT_EQ(f.store.entryCount(), 0u);
  EXPECT_EQ(f.files.pendingCacheCount(), 0u);

  ASSERT_TRUE(f.files.appendPending("s1", 4, "t1", "", "pending", {}, nowUnixMillis()));
  f.thinking.appendDelta("s1", "m1", "deep");
  EXPECT_EQ(f.store.get("s1").messages->size(), 4u);
  EXPECT_EQ(f.store.entryCount(), 1u);
  EXPECT_EQ(f.files.pendingCacheCount(), 1u);

  // Deleted: both entries and the pending file go; its transcript is still read, as any
  // conversation the CLI left on disk.
  f.manager.Delete("s1");
  f.files.removePending("s1");
  f.store.Forget("s1");
  EXPECT_EQ(f.store.entryCount(), 0u);
  EXPECT_EQ(f.files.pendingCacheCount(), 0u);
  EXPECT_EQ(f.thinking.sessionBytes("s1"), 0u);
  EXPECT_EQ(f.thinking.get("s1", "m1"), "");
  EXPECT_FALSE(pathExists(f.files.pendingPath("s1")));
  EXPECT_EQ(f.store.get("s1").messages->size(), 3u);
  EXPECT_EQ(f.store.entryCount(), 1u);
}

TEST(MessageStore, IdleSessionsOldPendingSendLeavesAtTheNextReadThoughNothingElseMoved) {
  Fixture f;
  f.write(lines(1, 2));
  const int64_t t0 = nowUnixMillis();
  f.nowMs = t0;
  ASSERT_TRUE(f.files.appendPending("s1", 3, "t", "", "never shown", {}, t0));
  EXPECT_EQ(f.store.get("s1").messages->size(), 3u);
  f.nowMs = t0 + 89'000;
  EXPECT_EQ(f.store.get("s1").messages->size(), 3u);
  const int parsed = f.parses.load();
  f.nowMs = t0 + 91'000;
  EXPECT_EQ(f.store.get("s1").messages->size(), 2u);
  EXPECT_FALSE(pathExists(f.files.pendingPath("s1")));
  EXPECT_EQ(f.parses.load(), parsed + 1);
  EXPECT_EQ(f.store.get("s1").messages->size(), 2u);
  EXPECT_EQ(f.parses.load(), parsed + 1);  // and then the cache serves again
}

TEST(MessageStore, InvalidateKeepsTheShape) {
  Fixture f;
  EXPECT_EQ(f.store.Shape("s1"), nullptr);
  f.write(lines(1, 3));
  f.store.get("s1");
  auto shape = f.store.Shape("s1");
  f.store.Invalidate("s1");
  EXPECT_EQ(f.store.Shape("s1"), shape);
  EXPECT_FALSE(f.store.IsActive("s1"));
  f.store.refreshHistoryMark("s1");
  EXPECT_EQ(f.broadcasts.load(), 1);
  EXPECT_TRUE(f.store.IsActive("s1"));
}

// The turn side reaches the store's entries through the caches the store was made with: an
// invalidation there makes the store reload, and the session list's marks are the store's.
TEST(MessageStore, TheTurnHooksReachTheCachesTheStoreFills) {
  Fixture f;
  HistoryCaches caches;
  MessageStore store({.manager = &f.manager, .caches = &caches, .files = &f.files});
  TurnHooks hooks = storeTurnHooks(f.files, caches, f.thinking);
  auto mark = historyMarkSource(caches);
  f.write(lines(1, 3));
  EXPECT_EQ(mark("s1", false, 0), std::nullopt);
  EXPECT_EQ(store.get("s1").messages->size(), 3u);
  EXPECT_TRUE(store.IsActive("s1"));
  EXPECT_EQ(mark("s1", false, 0), store.historyMarkOf("s1"));
  ASSERT_TRUE(mark("s1", false, 0));
  EXPECT_EQ(mark("s1", false, 0)->msgSeq, 3);
  hooks.invalidateHistory("s1");
  EXPECT_FALSE(store.IsActive("s1"));
  const int parsed = f.parses.load();
  EXPECT_EQ(store.get("s1").messages->size(), 3u);
  EXPECT_EQ(f.parses.load(), parsed + 1);
}

// A session is busy while it runs a turn or has turns queued; the store reads it so for
// whether old pending sends may leave.
TEST(MessageStore, TurnStateIsBusyWhileATurnIsQueuedOrRuns) {
  Fixture f;
  EXPECT_FALSE(turnState(&f.manager, "unknown").busy);
  EXPECT_FALSE(turnState(nullptr, "s1").busy);
  auto s = f.manager.Get("s1");
  ASSERT_TRUE(s);
  EXPECT_FALSE(turnState(&f.manager, "s1").busy);
  {
    std::lock_guard lock(s->mu);
    QueuedTurn turn;
    turn.prompt = "x";
    turn.userMsgSeq = 1;
    s->queue.push_back(turn);
  }
  EXPECT_TRUE(turnState(&f.manager, "s1").busy);
  {
    std::lock_guard lock(s->mu);
    s->queue.clear();
    s->processing = true;
    s->inFlightTurn = InFlightTurn{.userMsgSeq = 4};
  }
  EXPECT_TRUE(turnState(&f.manager, "s1").busy);
  EXPECT_EQ(turnState(&f.manager, "s1").inFlightUserMsgSeq, 4);
}

// OwnHistoryBackend: keeps the conversation itself and counts the reads of it.
class OwnHistoryBackend : public testing::RecordingBackend {
 public:
  OwnHistoryBackend() : RecordingBackend("own-history", std::make_shared<testing::CallLog>()) {}
  HistorySource ReadHistory(const std::string&, Session*) override {
    ++fetches;
    return BackendHistory{};
  }
  std::atomic<int> fetches{0};
};

TEST(MessageStore, SessionsOfABackendWithItsOwnHistoryReloadEveryTime) {
  Fixture f;
  auto backend = std::make_shared<OwnHistoryBackend>();
  f.manager.services().backends->Register(backend);
  MessageStore store({.manager = &f.manager, .files = &f.files});
  auto s = f.manager.CreateWithID("thread-1", {.project = "p", .backend = "own-history"});
  ASSERT_TRUE(s);
  store.get(s->id);
  store.get(s->id);  // empty list: stale without a path
  EXPECT_EQ(backend->fetches.load(), 2);
}

// HeldHistoryBackend: keeps the conversation itself; a read can be held until the test lets
// it go, as a silent CLI holds it.
class HeldHistoryBackend : public testing::RecordingBackend {
 public:
  HeldHistoryBackend() : RecordingBackend("held-history", std::make_shared<testing::CallLog>()) {}
  HistorySource ReadHistory(const std::string&, Session*) override {
    if (hold.exchange(false)) {
      inside.set_value();
      release.get_future().wait();
      return BackendHistory{.err = Error("the CLI went quiet")};
    }
    std::vector<Message> list;
    Message q{.msgSeq = 1, .role = "user", .status = "complete"};
    q.content.push_back({.type = "text", .text = "kept question"});
    Message a{.msgSeq = 2, .role = "assistant", .status = "complete"};
    a.content.push_back({.type = "text", .text = "kept answer"});
    list.push_back(std::move(q));
    list.push_back(std::move(a));
    return BackendHistory{.messages = std::make_shared<const std::vector<Message>>(std::move(list))};
  }
  std::atomic<bool> hold{false};
  std::promise<void> inside, release;
};

// A read while another waits on the CLI shows the last history at once, and the sends kept
// beside it (one that failed after that history was read) stand in it as a reload puts them.
TEST(MessageStore, AReadDuringASlowReloadShowsTheKeptHistoryWithItsFailedSends) {
  Fixture f;
  auto backend = std::make_shared<HeldHistoryBackend>();
  f.manager.services().backends->Register(backend);
  MessageStore store({.manager = &f.manager, .files = &f.files});
  auto s = f.manager.CreateWithID("thread-2", {.project = "p", .backend = "held-history"});
  ASSERT_TRUE(s);
  ASSERT_EQ(store.get(s->id).messages->size(), 2u);
  ASSERT_TRUE(f.files.recordFailedSend(
      s->id, PendingEntry{.msgSeq = 3, .text = "lost question", .ts = nowUnixMillis(), .error = "no CLI"}));
  store.Invalidate(s->id);
  backend->hold = true;
  auto slow = std::async(std::launch::async, [&] { return store.get(s->id); });
  backend->inside.get_future().wait();
  const HistoryView shown = store.get(s->id);
  backend->release.set_value();
  (void)slow.get();
  ASSERT_TRUE(shown.messages);
  std::vector<std::string> texts;
  for (const Message& m : *shown.messages) texts.push_back(m.content.empty() ? "" : m.content.front().text);
  ASSERT_GE(texts.size(), 3u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "kept question");
  EXPECT_EQ(texts[1], "kept answer");
  EXPECT_EQ(texts[2], "lost question");
  EXPECT_NE(shown.notice.find("slow to answer"), std::string::npos) << shown.notice;
}

Message msg(int64_t seq, std::string role, std::vector<std::string> blocks, std::string origin = "") {
  Message m{.msgSeq = seq, .role = std::move(role), .status = "complete"};
  m.origin = std::move(origin);
  for (auto& b : blocks) {
    ContentBlock block{.type = b};
    if (b == "tool_use") block.id = "t";
    if (b == "tool_done") block = ContentBlock{.type = "tool_use", .result = ToolResult{}};
    m.content.push_back(std::move(block));
  }
  return m;
}

TEST(HistoryMark, ShapeAndStable) {
  struct Case {
    std::string name;
    std::vector<Message> backend;
    bool busy;
    int64_t inFlight;
    int64_t lastTyped;
    bool open;
    int64_t stable;
  } cases[] = {
      {"settled", {msg(1, "user", {"text"}), msg(2, "assistant", {"text"})}, false, 0, 1, false, 2},
      {"thinking at the end",
       {msg(1, "user", {"text"}), msg(2, "assistant", {"text"}), msg(3, "user", {"text"}),
        msg(4, "assistant", {"thinking"})},
       false, 0, 3, true, 3},
      {"open tool call earlier in the turn",
       {msg(1, "user", {"text"}), msg(2, "assistant", {"tool_use"}), msg(3, "assistant", {"text"})},
       false, 0, 1, true, 1},
      {"answered tool call", {msg(1, "user", {"text"}), msg(2, "assistant", {"tool_done", "text"})},
       false, 0, 1, false, 2},
      {"empty last assistant", {msg(1, "user", {"text"}), msg(2, "assistant", {})}, false, 0, 1, true, 1},
      {"origins are not typed",
       {msg(1, "user", {"text"}), msg(2, "user", {"text"}, "command"),
        msg(3, "user", {"text"}, "task-notification")},
       false, 0, 1, false, 3},
      {"busy with an in-flight turn", [] {
         std::vector<Message> v;
         for (int i = 1; i <= 14; ++i) v.push_back(msg(i, i % 2 ? "user" : "assistant", {"text"}));
         return v;
       }(), true, 12, 13, false, 11},
      {"busy, only queued", {msg(1, "user", {"text"}), msg(2, "assistant", {"text"}), msg(3, "user", {"text"})},
       true, 0, 3, false, 2},
      {"busy, nothing typed", {msg(1, "assistant", {"text"})}, true, 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<Message> merged = c.backend;
    merged.push_back(msg(static_cast<int64_t>(merged.size()) + 1, "user", {"text"}));  // a pending send
    HistoryShape shape = shapeOf(merged, c.backend, "r.1");
    EXPECT_EQ(shape.lastTypedSeq, c.lastTyped) << c.name;
    EXPECT_EQ(shape.openInLastTurn, c.open) << c.name;
    EXPECT_EQ(shape.maxSeq, static_cast<int64_t>(merged.size())) << c.name;
    HistoryMark mark = markFromShape(shape, c.busy, c.inFlight);
    EXPECT_EQ(mark.stable, c.stable) << c.name;
    EXPECT_EQ(mark.rev, "r.1");
  }
}

TEST(HistoryMark, KeysAndThinking) {
  auto a = msg(1, "assistant", {"thinking", "thinking"});
  a.cliUuid = "m1";
  auto b = msg(2, "assistant", {"thinking"});
  b.cliUuid = "m2";
  b.content[0].text = "already";
  auto c = msg(3, "user", {"text"});
  c.ts = 42;
  std::vector<Message> list = {a, b, c};
  EXPECT_EQ(historyKeys(list), (std::vector<std::string>{"m1", "m2", "user|42"}));
  ThinkingStore thinking;
  thinking.appendDelta("s", "m1", "dee");
  thinking.appendDelta("s", "m1", "p");
  thinking.appendDelta("s", "m2", "new");
  thinking.appendDelta("s", "", "ignored");
  fillThinking(thinking, "s", list);
  EXPECT_EQ(list[0].content[0].text, "deep");
  EXPECT_EQ(list[0].content[1].text, "");
  EXPECT_EQ(list[1].content[0].text, "already");
}

// Thinking texts are held for the history's sake, so a session's are bounded: the newest
// messages keep theirs, the oldest give them up, and one message cannot pass the bound.
TEST(ThinkingStore, EachSessionKeepsAtMostItsBound) {
  ThinkingStore thinking(10);
  thinking.appendDelta("s", "m1", "aaaa");
  thinking.appendDelta("s", "m2", "bbbb");
  thinking.appendDelta("other", "m1", "kept");
  thinking.appendDelta("s", "m3", "cccc");
  EXPECT_EQ(thinking.get("s", "m1"), "");
  EXPECT_EQ(thinking.get("s", "m2"), "bbbb");
  EXPECT_EQ(thinking.get("s", "m3"), "cccc");
  thinking.appendDelta("s", "m3", std::string(20, 'x'));
  EXPECT_EQ(thinking.get("s", "m2"), "");
  EXPECT_EQ(thinking.get("s", "m3"), "cccc" + std::string(6, 'x'));
  EXPECT_EQ(thinking.sessionBytes("s"), 10u);
  EXPECT_EQ(thinking.get("other", "m1"), "kept");
  thinking.forget("s");
  EXPECT_EQ(thinking.sessionBytes("s"), 0u);
  EXPECT_EQ(thinking.get("other", "m1"), "kept");
}

TEST(ThinkingStore, TheDefaultBoundDropsTheOldestMessages) {
  ThinkingStore thinking;
  const std::string mib(size_t{1} << 20, 't');
  for (int i = 0; i < 6; ++i) thinking.appendDelta("s", "m" + std::to_string(i), mib);
  EXPECT_EQ(thinking.get("s", "m0"), "");
  EXPECT_EQ(thinking.get("s", "m5"), mib);
  EXPECT_LE(thinking.sessionBytes("s"), kMaxThinkingBytes);
}

TEST(MessageStore, InFlightBuilding) {
  Fixture f;
  auto s = f.manager.Get("s1");
  EXPECT_FALSE(f.store.inFlightBuilding("s1", 5).processing);
  {
    std::lock_guard lock(s->mu);
    s->processing = true;
    s->inFlightTurn = InFlightTurn{.userMsgSeq = 4, .liveText = "", .startedAt = fromUnixMillis(1000)};
  }
  auto none = f.store.inFlightBuilding("s1", 5);
  EXPECT_TRUE(none.processing);
  EXPECT_FALSE(none.building);
  {
    std::lock_guard lock(s->mu);
    s->inFlightTurn->liveText = "typing";
  }
  auto building = f.store.inFlightBuilding("s1", 5);
  ASSERT_TRUE(building.building);
  EXPECT_EQ(building.building->status, "streaming");
  EXPECT_EQ(building.building->ts, 1000);
  EXPECT_EQ(building.building->msgSeq, 5);
  EXPECT_EQ(f.store.historyMarkOf("s1"), std::nullopt);
}

// Readers of every kind against a writer of the manager's map: with the session list
// reading history marks, nothing may wait on anything for good.
TEST(MessageStore, ConcurrentReadersAndAWaitingWriterFinish) {
  Fixture f;
  f.write(lines(1, 50));
  f.markSessions.store(true);
  // Each task runs until every task has gone round enough times to meet the others, however
  // slowly this machine runs them; a deadlock shows as a task that never finishes.
  constexpr int kTasks = 6;
  constexpr int kRounds = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  auto run = [&](auto body) {
    return std::async(std::launch::async, [&, body] {
      for (int i = 0; !stop.load(); ++i) {
        body();
        if (i + 1 == kRounds) done.fetch_add(1);
      }
    });
  };
  std::vector<std::future<void>> tasks;
  tasks.push_back(run([&] { f.store.get("s1"); }));
  tasks.push_back(run([&] { f.store.Invalidate("s1"); }));
  tasks.push_back(run([&] { f.store.IsActive("s1"); }));
  tasks.push_back(run([&] { f.manager.List(); }));
  tasks.push_back(run([&] { f.store.AllocateMsgSeq("s1"); }));
  tasks.push_back(run([&] {
    auto s = f.manager.Create({.project = "p"});
    if (s) f.manager.Delete(s->id);
  }));
  EXPECT_EQ(tasks.size(), static_cast<size_t>(kTasks));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.load() < kTasks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  for (auto& t : tasks) {
    if (t.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "deadlock: a task did not finish";
      std::_Exit(1);  // the stuck threads cannot be joined
    }
  }
  f.markSessions.store(false);
  EXPECT_TRUE(f.store.Shape("s1"));
}

}  // namespace
}  // namespace vantle::core
