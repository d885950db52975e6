// Send windows, upload bodies and the in-flight registry, driven directly with a
// connection double that records what would go to the gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "agent/gateway/binary_sender.h"
#include "agent/gateway/cancel_scope.h"
#include "agent/gateway/inflight.h"
#include "agent/gateway/send_window.h"
#include "agent/gateway/tunnel_frame.h"
#include "agent/gateway/upload_bodies.h"
#include "agent/platform/test_support.h"

namespace vantle::gateway {
namespace {

using namespace std::chrono_literals;
using testing::PatternReader;

// RecordingConn: keeps every binary frame, decoded.
class RecordingConn : public TunnelConn {
 public:
  // ID and payload are owned copies, so a record stays valid after the caller's frame buffer is
  // gone.
  struct Sent {
    uint8_t type;
    std::string id;
    std::string payload;
    Deflate deflate;
  };
  // Text messages succeed and leave no record, so the counts in these tests cover binary frames
  // alone.
  Status sendText(std::string_view, std::chrono::milliseconds) override { return {}; }
  Status sendBinary(std::string_view data, std::chrono::milliseconds, Deflate deflate) override {
    auto f = decodeTunnelFrame(data);
    EXPECT_TRUE(f);
    std::lock_guard lock(mu_);
    // A refused write is not recorded. The tests look for this exact error text in the log lines.
    if (failWrites_) return fail("write failed: broken pipe");
    sent_.push_back({f->type, std::string(f->id), std::string(f->payload), deflate});
    cv_.notify_all();
    return {};
  }
  // Returns a copy taken under the lock, so a test can inspect it while a sender thread goes on
  // adding frames.
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // True means at least `n` frames have arrived, possibly more, so tests that need an exact number
  // check the size of sent() as well.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
  }
  void failWrites() {
    std::lock_guard lock(mu_);
    failWrites_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  bool failWrites_ = false;
};

// waitUntil: polls `pred` for up to 20 s.
bool waitUntil(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return pred();
}

// readAllOf: the whole body as the local request would read it.
Result<std::string> readAllOf(UploadPipe& pipe) {
  std::string out;
  char buf[10000];
  for (;;) {
    auto n = pipe.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    // A read of 0 bytes marks the end of the body. An error, by contrast, discards what was
    // gathered so far, so a caller never mistakes a broken body for a short one.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(SendWindow, CreditAddsUpAndSaturates) {
  WindowRegistry windows;
  auto w = windows.openWindow("r1");
  windows.creditWindow("r1", 4294967295u);
  // take() hands over the whole credit and leaves zero, as the second call shows.
  EXPECT_EQ(w->take(), 4294967295u);
  EXPECT_EQ(w->take(), 0u);
  // Plain 64-bit addition of UINT64_MAX - 1 and 5 would wrap round to 3; the sum must stop at
  // UINT64_MAX.
  w->add(UINT64_MAX - 1);
  w->add(5);
  EXPECT_EQ(w->take(), UINT64_MAX);
  EXPECT_EQ(addSaturating(UINT64_MAX, UINT64_MAX), UINT64_MAX);
  // Credit for an unknown ID goes nowhere.
  windows.creditWindow("nobody", 10);
  EXPECT_EQ(windows.size(), 1u);
}

TEST(SendWindow, DoorbellKeepsOneRing) {
  SendWindow w;
  w.add(1);
  w.add(1);  // dropped: one is pending
  EXPECT_EQ(w.waitRing({}, 10s), SendWindow::Wake::kRung);
  // The first wait used up the only ring, so this one runs into its 20 ms limit. Had both rings
  // been kept, it would return kRung.
  EXPECT_EQ(w.waitRing({}, 20ms), SendWindow::Wake::kTimeout);
  std::stop_source stop;
  stop.request_stop();
  // The stop was requested before the wait began, and the wait must still notice it.
  EXPECT_EQ(w.waitRing(stop.get_token(), 10s), SendWindow::Wake::kStopped);
}

TEST(SendWindow, AnOlderSenderCannotCloseANewerWindow) {
  WindowRegistry windows;
  auto old = windows.openWindow("r1");
  auto fresh = windows.openWindow("r1");
  // Closing names the window as well as the ID, so the old handle must not remove its successor.
  // If the ID alone decided, the credit of 7 would go nowhere and take() would give 0.
  windows.closeWindow("r1", old);
  windows.creditWindow("r1", 7);
  EXPECT_EQ(fresh->take(), 7u);
  windows.closeWindow("r1", fresh);
  EXPECT_EQ(windows.size(), 0u);
}

TEST(Inflight, CancelAndRemovalByIdentity) {
  InflightRegistry inflight;
  int oldCancelled = 0, newCancelled = 0;
  auto oldTicket = inflight.registerInflight("r1", [&] { ++oldCancelled; });
  auto newTicket = inflight.registerInflight("r1", [&] { ++newCancelled; });  // the ID reused
  // The ticket tells the two registrations apart: clearing with the old one leaves the new request
  // registered, so the cancel that follows still reaches it, and reaches it alone.
  inflight.clearInflight("r1", oldTicket);  // the old request ends
  inflight.cancelInflight("r1");
  EXPECT_EQ(oldCancelled, 0);
  EXPECT_EQ(newCancelled, 1);
  inflight.cancelInflight("unknown");  // nothing happens
  inflight.clearInflight("r1", newTicket);
  EXPECT_EQ(inflight.size(), 0u);
  inflight.cancelInflight("r1");
  // The count stays at 1 because the entry was removed before this second cancel.
  EXPECT_EQ(newCancelled, 1);
}

class UploadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Cancel comes before the join: a pump may be waiting for a reader that will never come, and
    // joining first could then wait without end.
    scope.cancel();
    tasks.joinAll();
  }
  std::shared_ptr<RecordingConn> conn = std::make_shared<RecordingConn>();
  CancelScope scope;
  TaskSet tasks;
  // Declared after `tasks`, which its constructor takes, since members are built in order of
  // declaration.
  BodyRegistry bodies{tasks};
};

TEST_F(UploadTest, HalfAMebibyteGivesOneCreditFrame) {
  bodies.openBody(scope.token(), conn, "up");
  // The test holds the body itself because the registry drops its entry when the upload ends, and
  // the pipe is still needed then.
  auto body = bodies.lookupBody("up");
  ASSERT_TRUE(body);
  for (int i = 0; i < 8; ++i) bodies.feedBody("up", std::string(64 * 1024, 'a'));
  // Nothing is credited before the local request has read the bytes.
  EXPECT_TRUE(conn->sent().empty());
  bodies.feedBody("up", std::string(100, 'b'));
  // An empty optional marks the end of the upload, as distinct from an empty payload.
  bodies.feedBody("up", std::nullopt);
  auto all = readAllOf(*body->pipe());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 512u * 1024 + 100);
  // The pump removes the entry on its own thread, perhaps after the reader has seen the end, so
  // the test has to wait for it before counting frames.
  ASSERT_TRUE(waitUntil([&] { return !bodies.lookupBody("up"); }));
  auto sent = conn->sent();
  // Eight payloads of 64 KiB make 8 * 65536 = 524288 bytes, which are credited in one frame. The
  // 100 bytes beyond that stay uncredited when the body ends.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, kFrameWindow);
  EXPECT_EQ(sent[0].id, "up");
  EXPECT_EQ(readCredit(sent[0].payload), 524288u);
}

TEST_F(UploadTest, SmallUploadGivesNoCredit) {
  bodies.openBody(scope.token(), conn, "up");
  auto body = bodies.lookupBody("up");
  bodies.feedBody("up", std::string(100 * 1024, 'a'));
  bodies.feedBody("up", std::nullopt);
  auto all = readAllOf(*body->pipe());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100u * 1024);
  ASSERT_TRUE(waitUntil([&] { return !bodies.lookupBody("up"); }));
  // 100 KiB is 102400 bytes, short of the 524288 that bring a credit frame, and the end of the
  // body does not send the remainder.
  EXPECT_TRUE(conn->sent().empty());
  // Frames after the end are dropped silently.
  bodies.feedBody("up", std::string("late"));
}

TEST_F(UploadTest, QueueOfTwentyOverruns) {
  testing::LogCapture log;
  bodies.openBody(scope.token(), conn, "up");
  auto body = bodies.lookupBody("up");
  // The pump takes the first payload and waits on the pipe: nobody reads.
  bodies.feedBody("up", std::string("first"));
  // Waiting for the empty queue makes the count exact: "first" is now in the pump's hands, so the
  // next twenty payloads fill the queue and the one after them overruns it.
  ASSERT_TRUE(waitUntil([&] { return body->queued() == 0; }));
  for (int i = 0; i < 20; ++i) bodies.feedBody("up", std::string("more"));
  EXPECT_EQ(body->queued(), 20u);
  EXPECT_FALSE(log.contains("overran"));
  bodies.feedBody("up", std::string("one too many"));
  EXPECT_TRUE(log.contains("[tunnel] up upload overran its window - failing the body"));
  EXPECT_FALSE(bodies.lookupBody("up"));
  char buf[64];
  // The reader gets the overrun error and not "first", though the pump had already taken that
  // payload: a body with a gap must not look like a good one.
  auto r = body->pipe()->read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upload overran the tunnel window");
  bodies.feedBody("up", std::string("dropped"));  // no entry any more
  EXPECT_EQ(body->queued(), 0u);
}

TEST_F(UploadTest, CancelEndsTheUpload) {
  // A child of the fixture's scope, so this one request can be cancelled while the parent stays
  // live.
  CancelScope request(scope.token());
  bodies.openBody(request.token(), conn, "up");
  auto body = bodies.lookupBody("up");
  bodies.feedBody("up", std::string(1000, 'a'));
  char buf[400];
  auto first = body->pipe()->read(buf, sizeof buf);
  ASSERT_TRUE(first);
  // The buffer limits the read to 400 of the 1000 bytes, which leaves the pump in the middle of a
  // payload when the cancel comes.
  EXPECT_EQ(*first, 400u);
  request.cancel();
  // Starts above zero so that the loop runs. Bytes may still arrive before the cancel takes
  // effect; the loop ends at an error or at a normal end, and only the error is right here.
  Result<size_t> r = size_t{1};
  while (r && *r > 0) r = body->pipe()->read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
  ASSERT_TRUE(waitUntil([&] { return !bodies.lookupBody("up"); }));
}

TEST_F(UploadTest, ReaderGoneEndsThePump) {
  bodies.openBody(scope.token(), conn, "up");
  auto body = bodies.lookupBody("up");
  bodies.feedBody("up", std::string(10, 'a'));
  // Nobody will read the 10 bytes, so the pump can finish only by noticing that the read side is
  // closed.
  body->pipe()->closeRead();
  ASSERT_TRUE(waitUntil([&] { return !bodies.lookupBody("up"); }));
}

TEST_F(UploadTest, AnOldPumpLeavesANewBodyUnderTheSameID) {
  CancelScope oldReq(scope.token());
  bodies.openBody(oldReq.token(), conn, "up");
  auto oldBody = bodies.lookupBody("up");
  bodies.openBody(scope.token(), conn, "up");
  auto newBody = bodies.lookupBody("up");
  ASSERT_NE(oldBody, newBody);
  oldReq.cancel();
  char buf[8];
  // Nothing was ever fed to the old body, so this read can return only through the cancel.
  ASSERT_FALSE(oldBody->pipe()->read(buf, sizeof buf));
  // Only the new body's pump is left once the old one has ended.
  ASSERT_TRUE(waitUntil([&] { return tasks.running() == 1; }));
  // The old pump's clean-up must compare the body and not just the ID, or it would remove the new
  // entry here.
  EXPECT_EQ(bodies.lookupBody("up"), newBody);
}

TEST(CreditGateway, FailedWriteIsLogged) {
  testing::LogCapture log;
  RecordingConn conn;
  conn.failWrites();
  creditGateway(conn, "r9", 524288);
  EXPECT_TRUE(log.contains("[tunnel] r9 window credit failed: write failed: broken pipe"));
  creditGateway(conn, std::string(256, 'x'), 1);  // an ID of bad length sends nothing, says nothing
  EXPECT_FALSE(log.contains(std::string(256, 'x')));
}

TEST(BinarySender, SendsOneMebibyteThenFollowsCreditThenStalls) {
  testing::LogCapture log;
  RecordingConn conn;
  WindowRegistry windows;
  // 3 MiB is three times what may go out without credit, so the sender is certain to run dry.
  PatternReader body(3u << 20);
  bool complete = true;
  std::thread sender([&] {
    // `complete` is written on the sender's thread and read only after join(), so it needs no
    // lock.
    complete = streamBinaryBody({}, conn, windows, "big", body, {.stallTimeout = 300ms});
  });
  // 1 MiB in 64 KiB frames, then it waits for credit: a frame sent early would show in
  // the count and sizes below.
  ASSERT_TRUE(conn.waitFor(16));
  windows.creditWindow("big", 100 * 1024);  // a 64 KiB frame and a 36 KiB one
  ASSERT_TRUE(conn.waitFor(18));
  sender.join();
  EXPECT_FALSE(complete);
  auto sent = conn.sent();
  // 16 frames from the opening 1 MiB, 2 from the credit of 100 KiB and 1 end frame make 19. The
  // end frame is sent for a stalled body too; the false result is what tells the caller that the
  // body is incomplete.
  ASSERT_EQ(sent.size(), 19u);
  EXPECT_EQ(sent[16].payload.size(), 64u * 1024);
  EXPECT_EQ(sent[17].payload.size(), 36u * 1024);
  EXPECT_EQ(sent[18].type, kFrameEnd);
  EXPECT_TRUE(log.contains("[tunnel] big stalled: no window credit for 300ms"));
  EXPECT_EQ(windows.size(), 0u);
}

TEST(BinarySender, PiecesThatWouldNotShrinkGoUncompressed) {
  RecordingConn conn;
  WindowRegistry windows;
  std::string text;
  while (text.size() < kMaxDataPayload) text += R"({"type":"assistant","text":"the quick brown fox"})" "\n";
  // Cut to exactly one frame's payload, so each third of the body below falls into a frame of its
  // own.
  text.resize(kMaxDataPayload);
  std::string random(kMaxDataPayload, '\0');
  // A shift-and-xor generator with a fixed nonzero start gives the same hard-to-compress bytes on
  // each run; from zero it would produce only zeros.
  uint64_t x = 88172645463325252ull;
  for (char& c : random) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  size_t consumed = 0;
  testing::CountingReader body(text + random + text, &consumed);
  ASSERT_TRUE(streamBinaryBody({}, conn, windows, "mix", body));
  auto sent = conn.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].deflate, Deflate::kAllow);
  EXPECT_EQ(sent[1].deflate, Deflate::kSkip);
  EXPECT_EQ(sent[1].payload, random);
  // The choice is made piece by piece: the skip for the random piece must not carry over to the
  // text after it.
  EXPECT_EQ(sent[2].deflate, Deflate::kAllow);
  EXPECT_EQ(sent[3].type, kFrameEnd);
}

// QueueFailingConn: queues frames the way the WebSocket does, and reports the failure of a
// queued frame late: from the `failAfter`-th queued frame on, queueBinary and flush fail.
class QueueFailingConn : public RecordingConn {
 public:
  explicit QueueFailingConn(size_t failAfter) : failAfter_(failAfter) {}
  Status queueBinary(WriteQueue&, std::string data, std::chrono::milliseconds timeout, Deflate deflate) override {
    // Tested before counting, so with `failAfter_` 3 the first three frames pass and the fourth is
    // refused.
    if (queued_ >= failAfter_) return fail("write failed: broken pipe");
    ++queued_;
    return sendBinary(data, timeout, deflate);
  }
  Status flush(WriteQueue&) override {
    // Fails as soon as the limit is reached, even if no queueBinary call has failed yet, which is
    // how the late failure of an accepted frame appears.
    if (queued_ >= failAfter_) return fail("write failed: broken pipe");
    return {};
  }

 private:
  size_t failAfter_;
  size_t queued_ = 0;
};

TEST(BinarySender, AFailedQueuedFrameEndsTheBodyWithOneLogLine) {
  // 0 refuses the first frame, 3 refuses the last one, and 4 accepts all of them and fails in
  // flush.
  for (size_t failAfter : {size_t{0}, size_t{3}, size_t{4}}) {
    SCOPED_TRACE(failAfter);
    testing::LogCapture log;
    QueueFailingConn conn(failAfter);
    WindowRegistry windows;
    // Four frames: with failAfter 4 every frame was queued and the failure shows only when
    // the sender waits for them at the end.
    PatternReader body(4 * kMaxDataPayload);
    EXPECT_FALSE(streamBinaryBody({}, conn, windows, "w", body));
    auto sent = conn.sent();
    // The extra frame is the end frame. It is recorded although the queue refuses everything by
    // now, so it has to go out by a direct send.
    ASSERT_EQ(sent.size(), failAfter + 1);
    EXPECT_EQ(sent.back().type, kFrameEnd);
    const std::string line = "[tunnel] w chunk write failed: write failed: broken pipe";
    const std::string text = log.text();
    ASSERT_NE(text.find(line), std::string::npos);
    // Searching again from one character past the first match finds any second copy of the line.
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "logged twice";
    EXPECT_EQ(windows.size(), 0u);
  }
}

TEST(BinarySender, CancelEndsWithAnEndFrame) {
  RecordingConn conn;
  WindowRegistry windows;
  PatternReader body(3u << 20);
  std::stop_source stop;
  std::thread sender([&] { streamBinaryBody(stop.get_token(), conn, windows, "c", body); });
  // After 16 frames the opening window is used up and the sender waits for credit that never
  // comes, so the stop has to wake it.
  ASSERT_TRUE(conn.waitFor(16));
  stop.request_stop();
  sender.join();
  auto sent = conn.sent();
  EXPECT_EQ(sent.back().type, kFrameEnd);
  // 16 data frames and the end frame: no more data goes out after the stop.
  EXPECT_EQ(sent.size(), 17u);
}

}  // namespace
}  // namespace vantle::gateway
