#include "agent/server/send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent/core/session/send_receipt.h"
#include "agent/core/session/session_locks.h"
#include "agent/server/message_api_test_util.h"

namespace vantle::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ApiFixture;
using testing::replyJSON;

constexpr const char* kHello = R"({"txnId":"t1","text":"hello"})";

TEST(Send, NewMessageIsPendingQueuedReceiptedAndAnnounced) {
  ApiFixture f;
  f.setHistory(testing::transcriptMessages(4));
  auto w = f.send(R"({"txnId":"t1","text":"hello","images":[{"path":"a.png"}]})");
  ASSERT_EQ(w.code, 200) << w.body;
  auto reply = replyJSON(w);
  EXPECT_EQ(reply["txnId"], "t1");
  EXPECT_EQ(reply["msgSeq"], 5);
  EXPECT_THAT(std::string(reply["clientId"].as_string()), MatchesRegex("vantle-[0-9a-f]{16}"));
  EXPECT_TRUE(w.body.starts_with(R"({"txnId":"t1","clientId":"vantle-)")) << w.body;
  EXPECT_TRUE(w.body.ends_with(R"(","msgSeq":5})" "\n")) << w.body;

  EXPECT_THAT(f.queue(), ElementsAre(std::pair{std::string("hello"), false}));
  EXPECT_EQ(f.pendingLines().size(), 1u);
  auto receipt = f.files->readSendReceipt(ApiFixture::kId, "t1");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->msgSeq, 5);
  EXPECT_THAT(readFile(f.manager->metaPath(ApiFixture::kId)).value_or(""), HasSubstr("hello"));
  auto events = f.events.take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "user_message");
  EXPECT_THAT(events[0].data, HasSubstr(R"("msgSeq":5)"));
  EXPECT_THAT(events[0].data, HasSubstr(R"("images":[{"path":"a.png"}])"));
  EXPECT_THAT(events[0].data, Not(HasSubstr(R"("ts")")));
  EXPECT_EQ(f.schedules.load(), 1);
  // The store saw the message: the next send is numbered after it.
  EXPECT_EQ(replyJSON(f.send(R"({"txnId":"t2","text":"again","clientId":"mine"})"))["msgSeq"], 6);
}

// A send cut short at each of its writes, then repeated with the same transaction,
// within the same run or after a restart (the process killed at that point): the message
// exists once, its turn runs once, and the repeat's answer is the receipt's.
TEST(Send, RepeatAfterAFailedOrKilledStepFinishesTheSendOnce) {
  enum class Cut { kNone, kPending, kSave, kReceipt, kReceiptLost };
  struct Case {
    const char* name;
    Cut cut;
    bool restart;
    int firstStatus;
    const char* firstError;
    bool sameMsgSeq;       // the repeat answers the first msgSeq
    int repeatAnnouncements;  // "user_message" events of the repeat
  } cases[] = {
      {"answered from the cache", Cut::kNone, false, 200, "", true, 0},
      {"answered from the receipt", Cut::kNone, true, 200, "", true, 0},
      {"pending line not written", Cut::kPending, false, 500, "Cannot persist message", false, 1},
      {"killed before the pending line", Cut::kPending, true, 500, "Cannot persist message", false, 1},
      {"metadata not saved", Cut::kSave, false, 500, "Cannot persist queued send", true, 1},
      {"killed between pending line and save", Cut::kSave, true, 500,
       "Cannot persist queued send", false, 1},
      {"receipt not written", Cut::kReceipt, false, 500, "Cannot persist send receipt", true, 1},
      // A refused send takes its metadata back; one killed after the metadata's name but
      // before the receipt's is played by a receipt that never reaches the disk.
      {"killed between save and receipt", Cut::kReceiptLost, true, 200, "", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture f;
    f.setHistory(testing::transcriptMessages(2));
    if (c.cut == Cut::kPending) {
      f.appendPending = [](auto&&...) -> Status { return fail("disk full"); };
    }
    if (c.cut == Cut::kSave) f.failSaves = true;
    if (c.cut == Cut::kReceipt) {
      f.writeSendReceipt = [](auto&&...) -> Status { return fail("disk full"); };
    }
    if (c.cut == Cut::kReceiptLost) f.writeSendReceipt = [](auto&&...) -> Status { return {}; };
    auto first = f.send(kHello);
    EXPECT_EQ(first.code, c.firstStatus);
    EXPECT_EQ(testing::replyError(first), c.firstError);
    f.appendPending = {};
    f.writeSendReceipt = {};
    f.failSaves = false;
    if (c.restart) {
      f.restart();
      f.setHistory(testing::transcriptMessages(2));
    }
    (void)f.eventNames();

    auto repeat = f.send(kHello);
    ASSERT_EQ(repeat.code, 200) << repeat.body;
    auto again = replyJSON(repeat);
    if (c.sameMsgSeq) {
      EXPECT_EQ(again["msgSeq"], 3);
    }
    std::vector<std::string> announced;
    for (const auto& e : f.eventNames()) {
      if (e == "user_message") announced.push_back(e);
    }
    EXPECT_EQ(announced.size(), static_cast<size_t>(c.repeatAnnouncements));

    // A third send of the transaction changes nothing more.
    auto third = f.send(R"({"txnId":"t1","text":"other text"})");
    EXPECT_EQ(third.body, repeat.body);

    EXPECT_THAT(f.queue(), ElementsAre(std::pair{std::string("hello"), false}));
    EXPECT_EQ(f.pendingLines().size(), 1u);
    auto receipt = f.files->readSendReceipt(ApiFixture::kId, "t1");
    ASSERT_TRUE(receipt && *receipt);
    EXPECT_EQ((*receipt)->msgSeq, again["msgSeq"].to_number<int64_t>());
    // One message shows, whatever number its receipt carries.
    f.store->Invalidate(ApiFixture::kId);
    EXPECT_EQ(f.store->get(ApiFixture::kId).messages->size(), 3u);
  }
}

// The turn runs on the fake Claude CLI; what it read shows whether the message was steered.
TEST(Send, SteersOnlyANewMessageIntoARunningTurnWithAnEmptyQueue) {
  struct Case {
    const char* name;
    bool running;
    bool queued;            // a message already waits behind the running turn
    bool cliClosesInput;    // the CLI reads nothing more, so the steer cannot go in
    bool stopDuringSend;
    std::vector<std::string> events;
    std::vector<std::string> cliRead;  // the user messages the CLI got
    std::vector<std::string> queue;
    std::vector<std::string> active;
    bool shuttingDown = false;  // the agent's shutdown has begun
  } cases[] = {
      {"steered", true, false, false, false, {"user_message", "processing"}, {"running", "next"}, {},
       {"running", "next"}},
      {"the CLI takes no more input", true, false, true, false, {"user_message"}, {"running"}, {"next"},
       {"running"}},
      {"idle", false, false, false, false, {"user_message"}, {}, {"next"}, {}},
      {"a message waits", true, true, false, false, {"user_message"}, {"running"}, {"first", "next"},
       {"running"}},
      {"stopped between receipt and steer", true, false, false, true, {"user_message"}, {"running"}, {},
       {}},
      {"the agent shutting down", true, false, false, false, {"user_message"}, {"running"}, {"next"},
       {"running"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture f;
    f.cliClosesInput = c.cliClosesInput;
    if (c.running) {
      ASSERT_EQ(f.send(R"({"txnId":"t0","text":"running"})").code, 200);
      if (c.queued) {
        ASSERT_EQ(f.send(R"({"txnId":"t9","text":"first"})").code, 200);
      }
      ASSERT_TRUE(f.startTurn());
    }
    if (c.stopDuringSend) {
      f.writeSendReceipt = [&f](const std::string& id, std::string_view txn, std::string_view client,
                                int64_t seq) {
        auto st = f.files->writeSendReceipt(id, txn, client, seq);
        f.turns->Stop(*f.session);
        return st;
      };
    }
    if (c.shuttingDown) f.manager->BeginShutdown();
    (void)f.eventNames();
    auto w = f.send(R"({"txnId":"t1","text":"next"})");
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body.find(R"("queuedForNextStart":true)") != std::string::npos, c.shuttingDown) << w.body;
    std::vector<std::string> sent;  // the send's own events; a stopped turn's end may come too
    for (const std::string& e : f.eventNames()) {
      if (e == "user_message" || e == "processing") sent.push_back(e);
    }
    EXPECT_EQ(sent, c.events);
    if (c.stopDuringSend) {
      ASSERT_TRUE(vantle::testing::waitUntil([&] {
        std::lock_guard lock(f.session->mu);
        return !f.session->processing;
      }));
    }
    std::vector<std::string> queue, active;
    {
      std::lock_guard lock(f.session->mu);
      for (const auto& t : f.session->queue) queue.push_back(t.prompt);
      for (const auto& t : f.session->activeSends) active.push_back(t.prompt);
      for (const auto& t : f.session->queue) EXPECT_FALSE(t.held);
    }
    EXPECT_EQ(queue, c.queue);
    EXPECT_EQ(active, c.active);
    f.endTurn();  // the CLI read the stop after everything sent before it
    EXPECT_EQ(f.cliUserTexts(), c.cliRead);
  }
}

// sameSlotSession: a session of `f` other than its own whose dispatch lock is the same.
std::string sameSlotSession(ApiFixture& f) {
  std::string other;
  for (int i = 0; other.empty(); ++i) {
    std::string id = fmt::format("99999999-2222-4333-8444-{:012}", i);
    if (core::dispatchLockIndex(id) == core::dispatchLockIndex(ApiFixture::kId)) other = id;
  }
  EXPECT_TRUE(f.manager->CreateWithID(other, {.project = f.dir.path()}));
  return other;
}

// settledHello: the fixture's session has sent "hello" and the CLI's transcript now shows
// it, so the next send's reload settles its pending line and rewrites the file.
void settledHello(ApiFixture& f) {
  ASSERT_EQ(f.send(R"({"txnId":"t0","text":"hello"})").code, 200);
  auto history = testing::transcriptMessages(2);
  history[0].content[0].text = "hello";
  history[0].ts = history[1].ts = nowUnixMillis() + 1000;
  f.setHistory(history);
}

// Sessions share the entries of the dispatch lock table; a send waits for none of the
// disk writes of another session: its send's receipt, its send's rewrite of the pending
// file, the saves at its turn's start and end.
TEST(Send, WaitsForNoWriteOfASessionSharingItsDispatchLock) {
  using namespace std::chrono_literals;
  enum class Held { kReceipt, kPendingRewrite, kTurnStart, kTurnStartAndASend, kTurnEnd };
  struct Case {
    const char* name;
    Held held;
  } cases[] = {
      {"a send's receipt", Held::kReceipt},
      {"a send that rewrites the pending file", Held::kPendingRewrite},
      {"the save at a turn's start", Held::kTurnStart},
      {"the save at a turn's start, which a send of that session waits for",
       Held::kTurnStartAndASend},
      {"the save at a turn's end", Held::kTurnEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture f;
    std::string other = sameSlotSession(f);
    // The hooks are set before anything runs that calls them, and hold once armed.
    std::atomic<bool> armed{false};
    std::promise<void> writing, release;
    std::shared_future<void> released = release.get_future().share();
    auto hold = [&] {
      if (!armed.exchange(false)) return;
      writing.set_value();
      released.wait();
    };
    const bool sendHeld = c.held == Held::kReceipt || c.held == Held::kPendingRewrite;
    f.writeSendReceipt = [&](const std::string& id, std::string_view txn, std::string_view client,
                             int64_t seq) {
      if (sendHeld && id == ApiFixture::kId) hold();
      return f.files->writeSendReceipt(id, txn, client, seq);
    };
    const std::string meta = f.manager->metaPath(ApiFixture::kId);
    f.beforeSave = [&](const std::string& path, std::string_view data) {
      if (sendHeld || path != meta) return;
      // The stop's own save comes before the turn's end, which alone records it.
      if (c.held == Held::kTurnEnd && data.find("\"endedAt\"") == std::string_view::npos) return;
      hold();
    };
    if (c.held == Held::kPendingRewrite) settledHello(f);
    if (c.held == Held::kTurnStart || c.held == Held::kTurnStartAndASend ||
        c.held == Held::kTurnEnd) {
      ASSERT_EQ(f.send(R"({"txnId":"t0","text":"running"})").code, 200);
    }
    if (c.held == Held::kTurnEnd) {
      ASSERT_TRUE(f.startTurn());
    }

    armed = true;
    auto theirs = std::async(std::launch::async, [&] {
      switch (c.held) {
        case Held::kReceipt:
          return f.send(kHello).code == 200;
        case Held::kPendingRewrite:
          return f.send(R"({"txnId":"t2","text":"again"})").code == 200;
        case Held::kTurnStart:
        case Held::kTurnStartAndASend:
          return f.startTurn();
        case Held::kTurnEnd:
          f.endTurn();
          return true;
      }
      return false;
    });
    ASSERT_EQ(writing.get_future().wait_for(60s), std::future_status::ready);
    std::future<int> ownSend;
    if (c.held == Held::kTurnStartAndASend) {
      ownSend = std::async(std::launch::async,
                           [&] { return f.send(R"({"txnId":"t3","text":"own"})").code; });
      // Its turn placed: it holds the dispatch lock until it lets go of it to flush, where
      // it waits for the save held above.
      ASSERT_TRUE(vantle::testing::waitUntil([&] {
        std::lock_guard lock(f.session->mu);
        auto own = [](const core::QueuedTurn& t) { return t.prompt == "own"; };
        return std::ranges::any_of(f.session->queue, own) || std::ranges::any_of(f.session->activeSends, own);
      }));
    }
    auto mine = std::async(std::launch::async,
                           [&] { return f.send(R"({"txnId":"t2","text":"mine"})", other); });
    bool answered = mine.wait_for(10s) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(answered) << "the send waited for the other session's write";
    EXPECT_EQ(mine.get().code, 200);
    EXPECT_TRUE(theirs.get());
    if (ownSend.valid()) {
      EXPECT_EQ(ownSend.get(), 200);
    }
    f.endTurn();
    // The settled line went with the rewrite; the new one stayed.
    if (c.held == Held::kPendingRewrite) {
      EXPECT_EQ(f.pendingLines().size(), 1u);
    }
    auto theirReceipt = f.files->readSendReceipt(other, "t2");
    ASSERT_TRUE(theirReceipt && *theirReceipt);
  }
}

// A turn's end records a failed send (taken out of the pending file) while a send of the
// same session is flushing a rewrite of that file worked out before (settling "hello"):
// the record stays, and neither waits for the other.
TEST(Send, FailedSendRecordSurvivesAConcurrentSendsPendingRewrite) {
  using namespace std::chrono_literals;
  ApiFixture f;
  ASSERT_EQ(f.send(R"({"txnId":"t1","text":"cannot start"})").code, 200);
  settledHello(f);
  auto failing = f.files->pendingEntryFor(ApiFixture::kId, "t1");
  ASSERT_TRUE(failing);
  failing->error = "pipe: too many open files";

  std::promise<void> writing, release;
  std::shared_future<void> released = release.get_future().share();
  f.writeSendReceipt = [&](const std::string& id, std::string_view txn, std::string_view client,
                           int64_t seq) {
    if (txn == "t2") {
      writing.set_value();
      released.wait();
    }
    return f.files->writeSendReceipt(id, txn, client, seq);
  };
  auto sending = std::async(std::launch::async,
                            [&] { return f.send(R"({"txnId":"t2","text":"later"})"); });
  ASSERT_EQ(writing.get_future().wait_for(60s), std::future_status::ready);
  // As the turn queue records it: under the session's dispatch lock.
  auto recording = std::async(std::launch::async, [&] {
    std::lock_guard dispatch(core::dispatchLock(ApiFixture::kId));
    return static_cast<bool>(f.files->recordFailedSend(ApiFixture::kId, *failing));
  });
  bool recorded = recording.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(recorded) << "the turn's end waited for the send's flush";
  EXPECT_TRUE(recording.get());
  ASSERT_EQ(sending.get().code, 200);

  // The rewrite that would have settled "hello" is dropped; the next read settles it.
  EXPECT_THAT(f.pendingLines(), ElementsAre(HasSubstr("hello"), HasSubstr("later")));
  EXPECT_THAT(f.files->readFailedSends(ApiFixture::kId),
              ElementsAre(::testing::Field(&core::PendingEntry::txnId, "t1")));
}

TEST(Send, BadRequestsGetTheirStatusAndChangeNoFile) {
  ApiFixture f;
  ASSERT_EQ(f.send(kHello).code, 200);
  struct Case {
    const char* name;
    std::string body;
    std::string id;
    int status;
    std::string error;  // "" when the reply is the first receipt
  } cases[] = {
      {"unknown session", kHello, "no-such-session", 404, "Session not found"},
      {"not JSON", "{oops", ApiFixture::kId, 400, "Invalid request"},
      {"not an object", "[1]", ApiFixture::kId, 400, "Invalid request"},
      {"text of the wrong type", R"({"txnId":"t9","text":5})", ApiFixture::kId, 400, "Invalid request"},
      {"images of the wrong type", R"({"txnId":"t9","images":{}})", ApiFixture::kId, 400,
       "Invalid request"},
      {"too large", "\"" + std::string(2 << 20, 'a') + "\"", ApiFixture::kId, 413,
       "Request too large"},
      {"transaction used with other text", R"({"txnId":"t1","text":"changed"})", ApiFixture::kId,
       200, ""},
  };
  auto before = f.sessionFiles();
  std::string firstReceipt = f.send(kHello).body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = f.send(c.body, c.id);
    EXPECT_EQ(w.code, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(w.body, firstReceipt);
    } else {
      EXPECT_EQ(testing::replyError(w), c.error);
    }
  }
  EXPECT_EQ(f.sessionFiles(), before);

  // A deleted session, also when the request got hold of it before the deletion.
  auto held = f.session;
  f.manager->Delete(ApiFixture::kId);
  auto w = f.send(R"({"txnId":"t5","text":"late"})");
  EXPECT_EQ(w.code, 404);
  EXPECT_THAT(f.sessionFiles(), IsEmpty());
}

// The session is deleted while a send has let go of its dispatch lock (for its writes, or
// for the save of a message to be steered into the running turn): the send answers 404,
// never 500, announces nothing after the deletion and leaves no file of the session.
TEST(Send, SessionDeletedDuringTheSendAnswers404AndAnnouncesNothing) {
  enum class At { kReceiptFails, kReceiptWritten, kSave };
  struct Case {
    const char* name;
    At at;
    bool running;
  } cases[] = {
      {"the receipt cannot be written any more", At::kReceiptFails, false},
      {"the receipt is written after the deletion", At::kReceiptWritten, false},
      {"the metadata is being saved", At::kSave, false},
      {"the metadata of a steer is being saved", At::kSave, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture f;
    // Delete waits for the persist lock a save may hold: it runs on a thread of its own,
    // and the send goes on once the session is marked deleted.
    std::thread deleting;
    std::atomic<bool> armed{true};
    auto deleteNow = [&] {
      if (!armed.exchange(false)) return;
      deleting = std::thread([&f] { f.manager->Delete(ApiFixture::kId); });
      ASSERT_TRUE(vantle::testing::waitUntil([&f] {
        std::lock_guard lock(f.session->mu);
        return f.session->deleted;
      }));
    };
    // The hooks are set before a turn starts: its saves read them on another thread.
    f.writeSendReceipt = [&](const std::string& id, std::string_view txn, std::string_view client,
                             int64_t seq) -> Status {
      if (c.at == At::kSave) return f.files->writeSendReceipt(id, txn, client, seq);
      deleteNow();
      if (c.at == At::kReceiptFails) return fail("no such file or directory");
      return f.files->writeSendReceipt(id, txn, client, seq);
    };
    const std::string meta = f.manager->metaPath(ApiFixture::kId);
    f.beforeSave = [&](const std::string& path, std::string_view data) {
      if (c.at == At::kSave && path == meta && data.find("\"late\"") != std::string_view::npos) {
        deleteNow();
      }
    };
    if (c.running) {
      ASSERT_EQ(f.send(R"({"txnId":"t0","text":"running"})").code, 200);
      ASSERT_TRUE(f.startTurn());
    }
    (void)f.eventNames();
    auto w = f.send(R"({"txnId":"t1","text":"late"})");
    if (deleting.joinable()) deleting.join();
    f.endTurn();  // the deleted session's turn settles, its PID file goes
    EXPECT_FALSE(armed.load()) << "the session was not deleted during the send";
    EXPECT_EQ(w.code, 404) << w.body;
    EXPECT_EQ(testing::replyError(w), "Session not found");
    auto names = f.eventNames();
    auto killed = std::find(names.begin(), names.end(), "session_killed");
    ASSERT_NE(killed, names.end());
    EXPECT_THAT(std::vector<std::string>(killed, names.end()),
                Not(::testing::Contains("user_message")));
    EXPECT_THAT(std::vector<std::string>(killed, names.end()),
                Not(::testing::Contains("processing")));
    EXPECT_FALSE(f.txns->txnLookup(ApiFixture::kId, "t1"));
    EXPECT_THAT(f.sessionFiles(), IsEmpty());
  }
}

// DescriptorBudget: while it lives, this process can open only `free` more descriptors
// (the limit is set just above the lowest free ones, as a full table would have it).
class DescriptorBudget {
 public:
  explicit DescriptorBudget(int free) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
    std::set<int> open;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) open.insert(std::atoi(e->d_name));
      }
      ::closedir(d);
    }
    rlim_t limit = 0;
    for (int left = free; left > 0 || open.contains(static_cast<int>(limit)); ++limit) {
      if (!open.contains(static_cast<int>(limit))) --left;
    }
    rlimit tight = old_;
    tight.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  }
  ~DescriptorBudget() { lift(); }
  void lift() {
    if (!lifted_) {
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old_), 0);
    }
    lifted_ = true;
  }

 private:
  rlimit old_{};
  bool lifted_ = false;
};

// A send that runs out of file descriptors at any of its steps is refused (500) and takes
// back all it took: no pending line, receipt, queued turn or history entry is left, also
// after a restart; its number goes to the next send, which is answered, released for
// the turn loop and not held behind it.
TEST(Send, SendRefusedForWantOfDescriptorsLeavesNothingAndTheNextGoesOn) {
  int refused = 0;
  for (int free = 0; free <= 8; ++free) {
    SCOPED_TRACE(fmt::format("{} descriptors left", free));
    ApiFixture f(/*failableSaves=*/false);
    ASSERT_EQ(f.send(R"({"txnId":"t0","text":"first"})").code, 200);
    (void)f.eventNames();
    ResponseRecorder w;
    {
      DescriptorBudget budget(free);
      w = f.send(R"({"txnId":"t1","text":"refused?"})");
    }
    if (w.code == 200) {
      EXPECT_EQ(replyJSON(w)["msgSeq"], 2);
      continue;
    }
    ++refused;
    EXPECT_EQ(w.code, 500);
    EXPECT_THAT(f.eventNames(), Not(::testing::Contains("user_message")));
    auto after = f.send(R"({"txnId":"t2","text":"after"})");
    ASSERT_EQ(after.code, 200) << after.body;
    EXPECT_EQ(replyJSON(after)["msgSeq"], 2);
    for (bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
      if (restarted) f.restart();
      EXPECT_THAT(f.queue(), ElementsAre(std::pair{std::string("first"), false},
                                         std::pair{std::string("after"), false}));
      EXPECT_THAT(f.pendingLines(), ElementsAre(HasSubstr("first"), HasSubstr("after")));
      auto receipt = f.files->readSendReceipt(ApiFixture::kId, "t1");
      ASSERT_TRUE(receipt);
      EXPECT_FALSE(*receipt);
      EXPECT_THAT(readFile(f.manager->metaPath(ApiFixture::kId)).value_or(""),
                  Not(HasSubstr("refused?")));
      f.store->Invalidate(ApiFixture::kId);
      auto history = f.store->get(ApiFixture::kId);
      ASSERT_TRUE(history.messages);
      std::vector<std::string> shown;
      for (const auto& m : *history.messages) {
        shown.push_back(std::to_string(m.msgSeq) + " " + (m.content.empty() ? "" : m.content[0].text));
      }
      EXPECT_THAT(shown, ElementsAre("1 first", "2 after"));
    }
  }
  EXPECT_GT(refused, 0) << "no budget was small enough to refuse the send";
}

// A turn whose CLI fails to start while a send it was steerable for has placed the message
// among its active sends and let go of the lock: the turn's end records its own message as
// not run and leaves the other to the send, which queues it again once its steer finds no
// turn. It is recorded once, as queued, not also as failed.
TEST(Send, FailedStartLeavesAMessageStillBeingSteeredToItsSend) {
  ApiFixture f;
  ASSERT_EQ(f.send(R"({"txnId":"t0","text":"first"})").code, 200);
  std::latch spawning(1), placed(1);
  std::atomic<bool> failNext{true};
  f.beforeSpawn = [&](SpawnOptions& opt) {
    if (!failNext.exchange(false)) return;
    spawning.count_down();
    placed.wait();  // the send has the message among the turn's active sends
    opt.argv = {(f.dir / "missing-claude")};
  };
  std::atomic<bool> armed{true};
  f.beforeSave = [&](const std::string&, std::string_view data) {
    if (data.find("\"late\"") == std::string_view::npos || !armed.exchange(false)) return;
    {
      std::lock_guard lock(f.session->mu);
      EXPECT_EQ(f.session->activeSends.size(), 2u) << "the send did not place the message for the steer";
    }
    placed.count_down();
    // The turn's end settles its sends while the send flushes its receipt.
    EXPECT_TRUE(vantle::testing::waitUntil([&f] {
      std::lock_guard lock(f.session->mu);
      return !f.session->inFlightTurn;
    }));
  };
  std::thread turn([&f] { f.turns->processQueue(f.session); });
  // Past the turn's own save, which a send must not steer across: the turn takes steers.
  spawning.wait();
  auto w = f.send(R"({"txnId":"t1","text":"late"})");
  turn.join();
  EXPECT_FALSE(armed.load()) << "the send was not saved while the turn ran";
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(replyJSON(w)["msgSeq"], 2);
  EXPECT_THAT(f.failedSends(), ElementsAre("first"));
  std::lock_guard lock(f.session->mu);
  int late = 0;
  for (const auto& q : f.session->queue) late += q.prompt == "late";
  for (const auto& q : f.session->activeSends) late += q.prompt == "late";
  EXPECT_EQ(late, 1);
}

// A new message whose receipt was written but whose place after a refused steer cannot be
// saved is refused (500) and takes back all it took, receipt included: nothing of it runs
// or shows, also after a restart, and the next send takes its number.
TEST(Send, MessageWhoseDispatchCannotBeSavedAfterItsReceiptLeavesNothing) {
  ApiFixture f;
  f.cliClosesInput = true;  // the steer cannot go in: the message goes back to the queue
  // Set before the turn's thread saves: the send's first save places it; the one after the
  // refused steer fails, and the one that takes it back goes through.
  std::atomic<int> saves = 0;
  f.beforeSave = [&](const std::string&, std::string_view data) {
    f.failSaves = data.find("\"late\"") != std::string_view::npos && ++saves == 2;
  };
  ASSERT_EQ(f.send(R"({"txnId":"t0","text":"running"})").code, 200);
  ASSERT_TRUE(f.startTurn());
  (void)f.eventNames();
  auto w = f.send(R"({"txnId":"t1","text":"late"})");
  f.failSaves = false;
  EXPECT_GE(saves, 2);
  EXPECT_EQ(w.code, 500) << w.body;
  EXPECT_EQ(testing::replyError(w), "Cannot persist queued send");
  EXPECT_THAT(f.eventNames(), Not(::testing::Contains("user_message")));
  auto receipt = f.files->readSendReceipt(ApiFixture::kId, "t1");
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(*receipt);
  EXPECT_THAT(f.queue(), IsEmpty());
  EXPECT_THAT(f.pendingLines(), Not(::testing::Contains(HasSubstr("late"))));
  EXPECT_THAT(readFile(f.manager->metaPath(ApiFixture::kId)).value_or(""), Not(HasSubstr("late")));
  auto after = f.send(R"({"txnId":"t2","text":"after"})");
  ASSERT_EQ(after.code, 200) << after.body;
  EXPECT_EQ(replyJSON(after)["msgSeq"], 2);
  EXPECT_THAT(f.queue(), ElementsAre(std::pair{std::string("after"), false}));
  f.restart();
  EXPECT_THAT(readFile(f.manager->metaPath(ApiFixture::kId)).value_or(""), Not(HasSubstr("late")));
  receipt = f.files->readSendReceipt(ApiFixture::kId, "t1");
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(*receipt);
}

// A backend that never steers (Cursor) gets no steer round trip while its turn runs: the
// message waits in the queue from the first save on, never saved as dispatched, and takes
// no save beyond the send's own.
TEST(Send, MessageForABackendThatNeverSteersIsQueuedWithoutTryingTheSteer) {
  ApiFixture f;
  auto cursor = f.manager->CreateWithID("cursor-conversation", {.project = f.dir.path(), .backend = "cursor"});
  ASSERT_TRUE(cursor);
  {
    std::lock_guard lock(cursor->mu);
    cursor->processing = true;  // a turn runs
  }
  std::vector<std::string> saved;
  const std::string meta = f.manager->metaPath(cursor->id);
  f.beforeSave = [&](const std::string& path, std::string_view data) {
    if (path == meta) saved.emplace_back(data);
  };
  auto w = f.send(R"({"txnId":"t1","text":"later"})", cursor->id);
  ASSERT_EQ(w.code, 200) << w.body;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_THAT(saved[0], Not(HasSubstr("activeSends")));
  EXPECT_THAT(saved[0], HasSubstr("later"));
  std::lock_guard lock(cursor->mu);
  ASSERT_EQ(cursor->queue.size(), 1u);
  EXPECT_EQ(cursor->queue.front().prompt, "later");
  EXPECT_FALSE(cursor->queue.front().held);
  EXPECT_TRUE(cursor->activeSends.empty());
  cursor->processing = false;
}

TEST(Send, EmptyTransactionSendsAreNeverDeduplicated) {
  ApiFixture f;
  auto a = replyJSON(f.send(R"({"text":""})"));
  auto b = replyJSON(f.send(R"({"text":""})"));
  EXPECT_EQ(a["msgSeq"], 1);
  EXPECT_EQ(b["msgSeq"], 2);
  EXPECT_EQ(f.queue().size(), 2u);
  EXPECT_FALSE(pathExists(joinPath(f.manager->SessionsDir(),
                                   std::string(ApiFixture::kId) + ".receipts")));
}

TEST(RestoreQueuedSteer, PutsTheTurnBackUnlessTheSessionStopped) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "not stopped");
    core::Session s;
    auto turn = [](std::string prompt, int64_t seq) {
      core::QueuedTurn t;
      t.prompt = std::move(prompt);
      t.userMsgSeq = seq;
      t.held = true;
      return t;
    };
    core::QueuedTurn t = turn("p", 3);
    s.activeSends = {turn("head", 2), t};
    s.queue = {turn("later", 4)};
    uint64_t v0 = s.stopVersion;
    if (stopped) ++s.stopVersion;
    restoreQueuedSteer(s, v0, t);
    ASSERT_EQ(s.activeSends.size(), 1u);
    EXPECT_EQ(s.activeSends[0].prompt, "head");
    ASSERT_EQ(s.queue.size(), stopped ? 1u : 2u);
    if (!stopped) {
      EXPECT_EQ(s.queue.front().prompt, "p");
      EXPECT_FALSE(s.queue.front().held);
    }
  }
}

TEST(NewClientID, IsVantleAndSixteenHexDigits) {
  std::string a = newClientID(), b = newClientID();
  EXPECT_THAT(a, MatchesRegex("vantle-[0-9a-f]{16}"));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vantle::server
