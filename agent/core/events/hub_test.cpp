#include "agent/core/events/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/events/activity.h"
#include "agent/core/events/live_events.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/test_support.h"
#include "agent/platform/time_util.h"

namespace vantle::core {
namespace {

using namespace std::chrono_literals;

using ::vantle::testing::LogCapture;

// ParsedFrame: one SSE frame split into its event name and data.
struct ParsedFrame {
  std::string event;
  std::string data;
};

ParsedFrame parseFrame(std::string_view frame) {
  const std::string_view eventPrefix = "event: ";
  const std::string_view dataPrefix = "\ndata: ";
  EXPECT_TRUE(frame.starts_with(eventPrefix)) << frame;
  EXPECT_TRUE(frame.ends_with("\n\n")) << frame;
  size_t dataAt = frame.find(dataPrefix);
  EXPECT_NE(dataAt, std::string_view::npos) << frame;
  ParsedFrame f;
  f.event = frame.substr(eventPrefix.size(), dataAt - eventPrefix.size());
  f.data = frame.substr(dataAt + dataPrefix.size(), frame.size() - 2 - dataAt - dataPrefix.size());
  return f;
}

// drain: every frame queued now, without waiting.
std::vector<ParsedFrame> drain(SSEClient& c) {
  std::vector<ParsedFrame> out;
  while (Frame f = c.tryTake()) out.push_back(parseFrame(*f));
  return out;
}

std::vector<std::string> eventNames(const std::vector<ParsedFrame>& frames) {
  std::vector<std::string> names;
  for (const auto& f : frames) names.push_back(f.event);
  return names;
}

TEST(SseFrame, BuildsOneLineFrames) {
  struct Case {
    std::string_view event, data, want;
  } cases[] = {
      {"ping", R"({"ts":1,"type":"ping"})", "event: ping\ndata: {\"ts\":1,\"type\":\"ping\"}\n\n"},
      {"x", "", "event: x\ndata: \n\n"},
      // JSON laid out over lines still yields one data line.
      {"rate_limit", "{\n  \"a\": 1\r\n}", "event: rate_limit\ndata: {   \"a\": 1  }\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sseFrame(c.event, c.data), c.want) << c.data;
}

TEST(MarshalNoEscape, WritesHtmlCharactersAsThey) {
  boost::json::object o{{"t", "<a&b>"}};
  EXPECT_EQ(marshalNoEscape(o), R"({"t":"<a&b>"})");
}

TEST(Hub, ConnectQueuesGreetingListPermissionsAndRateLimitInOrder) {
  const std::string listJson = R"([{"id":"s1","pendingPermission":true},)"
                               R"({"id":"s2","pendingPermission":false},)"
                               R"({"id":"s3","pendingPermission":true}])";
  struct Case {
    std::string name;
    std::vector<std::string> awaiting;
    std::optional<std::string> rateLimit;
    std::vector<std::string> wantEvents;
  } cases[] = {
      {"one prompt and a rate limit",
       {"s1"},
       R"({"status":"allowed"})",
       {"hello", "sessions_update", "permission_request", "rate_limit"}},
      {"two prompts, no rate limit",
       {"s1", "s3"},
       std::nullopt,
       {"hello", "sessions_update", "permission_request", "permission_request"}},
      // A session that stopped showing its prompt between List and Get sends nothing.
      {"prompt gone meanwhile", {"s2"}, std::nullopt, {"hello", "sessions_update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub({.sessionList = [&] { return Hub::SessionListSnapshot{listJson, c.awaiting}; },
             .shownPermission = [](const std::string& id) -> std::string {
               if (id == "s2") return "";
               return R"({"requestId":"r-)" + id + R"(","type":"permission_request"})";
             },
             .rateLimit = [&] { return c.rateLimit; }});

    LogCapture log;
    auto client = hub.Connect("127.0.0.1:5555");
    EXPECT_EQ(hub.clientCount(), 1u);
    EXPECT_NE(log.text().find("sse connected: " + client->id() + " (127.0.0.1:5555)"),
              std::string::npos);

    auto frames = drain(*client);
    ASSERT_EQ(eventNames(frames), c.wantEvents);
    EXPECT_EQ(frames[0].data, R"({"clientId":")" + client->id() + R"("})");
    EXPECT_EQ(frames[1].data, R"({"sessions":)" + listJson + R"(,"type":"sessions_update"})");
    size_t i = 2;
    for (const auto& id : c.awaiting) {
      if (id == "s2") continue;
      EXPECT_EQ(frames[i++].data, R"({"requestId":"r-)" + id + R"(","type":"permission_request"})");
    }
    if (c.rateLimit) {
      EXPECT_EQ(frames[i].data, R"({"rateLimit":{"status":"allowed"},"type":"rate_limit"})");
    }
  }
}

TEST(Hub, ConnectWithoutProvidersSendsHelloAndEmptyList) {
  Hub hub;
  auto client = hub.Connect("[::1]:1");
  auto frames = drain(*client);
  ASSERT_EQ(eventNames(frames), (std::vector<std::string>{"hello", "sessions_update"}));
  EXPECT_EQ(frames[1].data, R"({"sessions":[],"type":"sessions_update"})");
  EXPECT_EQ(client->id().size(), 36u);
  EXPECT_NE(hub.Connect("[::1]:1")->id(), client->id());
}

TEST(Hub, BroadcastSharesOneFrameWithEveryClient) {
  Hub hub;
  auto a = std::make_shared<SSEClient>("a");
  auto b = std::make_shared<SSEClient>("b");
  hub.Register(a);
  hub.Register(b);
  hub.BroadcastAll("processing", R"({"msgSeq":3,"sessionId":"s<1>","type":"processing"})");
  auto fa = a->next(std::chrono::steady_clock::now() + 1s);
  auto fb = b->next(std::chrono::steady_clock::now() + 1s);
  ASSERT_EQ(fa.what, SSEClient::WaitResult::kFrame);
  ASSERT_EQ(fb.what, SSEClient::WaitResult::kFrame);
  EXPECT_EQ(fa.frame.get(), fb.frame.get());
  EXPECT_EQ(
      *fa.frame,
      "event: processing\ndata: {\"msgSeq\":3,\"sessionId\":\"s<1>\",\"type\":\"processing\"}\n\n");

  hub.Unregister(*a);
  hub.BroadcastAll("ping", "{}");
  EXPECT_EQ(a->queued(), 0u);
  EXPECT_EQ(b->queued(), 1u);
}

TEST(Hub, BroadcastSessionListUsesTheProvider) {
  Hub bare;
  Hub hub({.sessionList = [] {
    return Hub::SessionListSnapshot{R"([{"id":"x","name":"a<b&c>"}])", {}};
  }});
  auto c = std::make_shared<SSEClient>("c");
  bare.Register(c);
  hub.Register(c);
  bare.BroadcastSessionList();
  hub.BroadcastSessionList();
  auto frames = drain(*c);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].event, "sessions_update");
  EXPECT_EQ(frames[0].data, R"({"sessions":[],"type":"sessions_update"})");
  EXPECT_EQ(frames[1].data,
            R"({"sessions":[{"id":"x","name":"a<b&c>"}],"type":"sessions_update"})");
}

TEST(Hub, FullQueueClosesTheClientAtThe257thFrameWhileOthersKeepReceiving) {
  Hub hub;
  auto slow = std::make_shared<SSEClient>("slow");
  auto fast = std::make_shared<SSEClient>("fast");
  hub.Register(slow);
  hub.Register(fast);

  size_t fastReceived = 0;
  auto broadcast = [&](int i) {
    hub.BroadcastAll("stream", R"({"seq":)" + std::to_string(i) + "}");
    fastReceived += drain(*fast).size();
  };
  for (int i = 1; i <= 256; ++i) broadcast(i);
  EXPECT_FALSE(slow->isClosed());
  EXPECT_EQ(slow->queued(), 256u);

  broadcast(257);
  EXPECT_TRUE(slow->isClosed());
  EXPECT_EQ(slow->queued(), 0u);  // what was queued is dropped
  EXPECT_EQ(slow->next(std::chrono::steady_clock::now() + 1s).what, SSEClient::WaitResult::kClosed);

  // The closed client's stream loop ends at once, unregisters it and logs.
  LogCapture log;
  hub.Serve(slow, [](std::string_view) { return true; });
  EXPECT_NE(log.text().find("sse disconnected: slow"), std::string::npos);
  EXPECT_EQ(hub.clientCount(), 1u);

  broadcast(258);
  EXPECT_EQ(fastReceived, 258u);
  EXPECT_FALSE(fast->isClosed());
}

TEST(SSEClient, QueueIsBoundInBytesAsWellAsInFrames) {
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::vector<size_t> frames;  // data bytes of each frame offered, in order
    bool closed;
  };
  // A frame's bytes are its data plus the "event: stream\ndata: " and "\n\n" around it.
  const size_t overhead = sseFrame("stream", "").size();
  const std::vector<Case> cases = {
      {"four MiB frames fit", {kMiB, kMiB, kMiB, kMiB}, false},
      {"past the bound", {kMiB, kMiB, kMiB, kMiB, kMiB}, true},
      {"a frame on a queue just under the bound", {SSEClient::kQueueByteLimit - overhead - 1, kMiB}, false},
      {"a frame on a queue at the bound", {SSEClient::kQueueByteLimit - overhead, 10}, true},
      {"a lone frame over the bound", {SSEClient::kQueueByteLimit + 1}, false},
      {"a large frame behind a small one", {10, SSEClient::kQueueByteLimit}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSEClient client("c");
    size_t bytes = 0;
    for (size_t n : c.frames) {
      client.Send("stream", std::string(n, 'x'));
      bytes += n + overhead;
    }
    EXPECT_EQ(client.isClosed(), c.closed);
    EXPECT_EQ(client.queuedBytes(), c.closed ? 0 : bytes);
  }

  // Taking frames gives their room back.
  SSEClient client("c");
  for (int i = 0; i < 3; ++i) client.Send("stream", std::string(kMiB, 'x'));
  std::vector<Frame> taken;
  client.takeUpTo(1, taken);
  ASSERT_NE(client.tryTake(), nullptr);
  EXPECT_EQ(client.queuedBytes(), kMiB + overhead);
  for (int i = 0; i < 3; ++i) client.Send("stream", std::string(kMiB, 'x'));
  EXPECT_FALSE(client.isClosed());
  EXPECT_EQ(client.queued(), 4u);
}

TEST(SSEClient, CloseIsIdempotentAndDropsLaterFrames) {
  SSEClient c("c");
  c.Send("a", "{}");
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { c.close(); });
  for (auto& t : closers) t.join();
  EXPECT_TRUE(c.isClosed());
  c.Send("b", "{}");
  EXPECT_EQ(c.queued(), 0u);
}

// Recorder: a FrameWriter target that keeps what was written.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> frames;
  size_t count(std::string_view event) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& f : frames) n += parseFrame(f).event == event;
    return n;
  }
};

TEST(Hub, ServeWritesQueuedFramesThenPingsUntilStopped) {
  Hub hub(HubOptions{.pingInterval = 20ms});
  auto client = hub.Connect("peer");
  Recorder rec;
  std::stop_source stop;
  int64_t before = nowUnixMillis();
  LogCapture log;
  std::jthread serve([&] {
    hub.Serve(
        client,
        [&](std::string_view f) {
          std::lock_guard lock(rec.mu);
          rec.frames.emplace_back(f);
          return true;
        },
        stop.get_token());
  });
  while (rec.count("ping") < 3) std::this_thread::sleep_for(5ms);
  hub.BroadcastAll("turn_done", R"({"type":"turn_done"})");
  while (rec.count("turn_done") < 1) std::this_thread::sleep_for(5ms);
  stop.request_stop();
  serve.join();
  int64_t after = nowUnixMillis();

  ASSERT_GE(rec.frames.size(), 6u);
  EXPECT_EQ(parseFrame(rec.frames[0]).event, "hello");
  EXPECT_EQ(parseFrame(rec.frames[1]).event, "sessions_update");
  int64_t lastTs = 0;
  for (const auto& f : rec.frames) {
    auto p = parseFrame(f);
    if (p.event != "ping") continue;
    auto v = jsonParse(p.data);
    ASSERT_TRUE(v && v->is_object()) << p.data;
    EXPECT_EQ(jsonString(v->as_object(), "type"), "ping");
    int64_t ts = toInt64(jsonField(v->as_object(), "ts"));
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    EXPECT_GE(ts, lastTs);
    lastTs = ts;
    EXPECT_EQ(p.data, pingPayload(ts));
  }
  EXPECT_EQ(hub.clientCount(), 0u);
  EXPECT_TRUE(client->isClosed());
  EXPECT_NE(log.text().find("sse disconnected: " + client->id()), std::string::npos);
}

TEST(Hub, ServeEndsOnAFailedWrite) {
  Hub hub(HubOptions{.pingInterval = 1h});
  auto client = hub.Connect("peer");
  int writes = 0;
  hub.Serve(client, [&](std::string_view) { return ++writes < 2; });
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(hub.clientCount(), 0u);
  EXPECT_TRUE(client->isClosed());
}

TEST(Hub, ServeEndsWhenAnotherTaskClosesTheClient) {
  Hub hub(HubOptions{.pingInterval = 1h});
  auto client = std::make_shared<SSEClient>("c");
  hub.Register(client);
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    client->close();
  });
  hub.Serve(client, [](std::string_view) { return true; });
  EXPECT_EQ(hub.clientCount(), 0u);
}

// Many broadcasters, streaming clients and clients coming and going at once: every
// served client sees each broadcaster's frames in the order they were offered.
TEST(Hub, ConcurrentBroadcastsKeepPerClientOrder) {
  Hub hub(HubOptions{.pingInterval = 1h});
  constexpr int kBroadcasters = 4, kPerBroadcaster = 300;
  struct Served {
    std::shared_ptr<SSEClient> client;
    std::vector<std::string> data;
  };
  std::vector<Served> served(3);
  for (size_t i = 0; i < served.size(); ++i) {
    served[i].client = std::make_shared<SSEClient>("served-" + std::to_string(i));
    hub.Register(served[i].client);
  }
  std::vector<std::jthread> readers;
  for (auto& s : served) {
    readers.emplace_back([&hub, &s] {
      hub.Serve(s.client, [&](std::string_view f) {
        s.data.push_back(parseFrame(f).data);
        return true;
      });
    });
  }
  std::atomic<bool> done{false};
  std::jthread churn([&] {
    for (int i = 0; !done; ++i) {
      auto c = std::make_shared<SSEClient>("churn-" + std::to_string(i));
      hub.Register(c);
      hub.Unregister(*c);
    }
  });
  {
    std::vector<std::jthread> broadcasters;
    for (int b = 0; b < kBroadcasters; ++b) {
      broadcasters.emplace_back([&, b] {
        for (int i = 0; i < kPerBroadcaster; ++i) {
          // Stay well below the queue limit so that no served client is dropped.
          for (const auto& s : served) {
            while (s.client->queued() > SSEClient::kQueueLimit / 2) std::this_thread::yield();
          }
          hub.BroadcastAll("stream", std::to_string(b) + ":" + std::to_string(i));
        }
      });
    }
  }
  done = true;
  churn.join();
  for (auto& s : served) {
    while (s.client->queued() > 0) std::this_thread::sleep_for(1ms);
  }
  // A frame already taken off the queue is still written after the close below.
  for (auto& s : served) s.client->close();
  readers.clear();
  for (const auto& s : served) {
    ASSERT_EQ(s.data.size(), size_t(kBroadcasters * kPerBroadcaster)) << s.client->id();
    std::vector<int> last(kBroadcasters, -1);
    for (const auto& d : s.data) {
      int b = std::stoi(d.substr(0, d.find(':')));
      int i = std::stoi(d.substr(d.find(':') + 1));
      EXPECT_EQ(i, last[b] + 1);
      last[b] = i;
    }
  }
  EXPECT_EQ(hub.clientCount(), 0u);
}


// FlushLog: a writer and flusher pair that keeps each flush's bytes; the first flush can be
// held until the test lets it go, so that frames pile up behind it.
struct FlushLog {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;  // the serving task's only
  std::vector<std::string> flushes;
  bool holdFirst = false;
  bool failFlush = false;

  Hub::FrameWriter writer() {
    return [this](std::string_view frame) {
      pending.append(frame);
      return true;
    };
  }
  Hub::FrameFlusher flusher() {
    return [this] {
      std::unique_lock lock(mu);
      flushes.push_back(std::exchange(pending, {}));
      cv.notify_all();
      cv.wait(lock, [&] { return !holdFirst || flushes.size() > 1; });
      return !failFlush;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    holdFirst = false;
    cv.notify_all();
  }
  // waitFor: the flushes once `n` were made (a generous deadline, then what there is).
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return flushes.size() >= n; });
    return flushes;
  }
  // waitForBytes: the flushes once they hold `bytes` in all.
  std::vector<std::string> waitForBytes(size_t bytes) {
    std::unique_lock lock(mu);
    auto total = [&] {
      size_t n = 0;
      for (const auto& f : flushes) n += f.size();
      return n;
    };
    cv.wait_for(lock, 20s, [&] { return total() >= bytes; });
    return flushes;
  }
};

// Frames that queued up while a write was under way leave in few flushes, whole and in
// order, none over the batch bound by more than one frame; a frame that comes alone is
// flushed at once, not held for company.
// A full queue of frames of a given padding, and how many batches it may take.
struct FullQueueCase {
  size_t padBytes;
  size_t maxBatches;
} kFullQueueCases[] = {
    {10, 1},                                       // all of them fit one batch
    {2000, 256 * 2040 / Hub::kMaxBatchBytes + 1},  // several batches of the bound
};

// broadcastFullQueue: fills a client's queue to its limit with padded "stream" frames;
// gives their bytes in order.
std::string broadcastFullQueue(Hub& hub, size_t padBytes) {
  std::string all;
  for (size_t i = 0; i < SSEClient::kQueueLimit; ++i) {
    std::string data = R"({"i":)" + std::to_string(i) + R"(,"pad":")" + std::string(padBytes, 'p') + "\"}";
    hub.BroadcastAll("stream", data);
    all += sseFrame("stream", data);
  }
  return all;
}

TEST(Hub, ServeSendsWaitingFramesTogetherAndALoneFrameAtOnce) {
  for (const auto& c : kFullQueueCases) {
    Hub hub(HubOptions{.pingInterval = 1h});
    auto client = std::make_shared<SSEClient>("c");
    hub.Register(client);
    FlushLog log;
    log.holdFirst = true;
    std::stop_source stop;
    std::jthread serve([&] { hub.Serve(client, log.writer(), log.flusher(), stop.get_token()); });

    hub.BroadcastAll("first", "{}");
    ASSERT_EQ(log.waitFor(1).size(), 1u);  // held in its flush
    std::string burst = broadcastFullQueue(hub, c.padBytes);
    EXPECT_FALSE(client->isClosed());
    log.release();
    std::vector<std::string> flushes = log.waitForBytes(sseFrame("first", "{}").size() + burst.size());
    ASSERT_GE(flushes.size(), 2u) << c.padBytes;
    EXPECT_EQ(flushes[0], sseFrame("first", "{}"));
    std::string joined;
    for (size_t i = 1; i < flushes.size(); ++i) {
      EXPECT_TRUE(flushes[i].ends_with("\n\n")) << "flush " << i;  // whole frames only
      EXPECT_LE(flushes[i].size(), Hub::kMaxBatchBytes + sseFrame("stream", "").size() + c.padBytes + 32);
      joined += flushes[i];
    }
    EXPECT_EQ(joined, burst) << c.padBytes;
    EXPECT_LE(flushes.size() - 1, c.maxBatches) << c.padBytes;

    hub.BroadcastAll("lone", "{}");
    flushes = log.waitFor(flushes.size() + 1);
    EXPECT_EQ(flushes.back(), sseFrame("lone", "{}"));
    stop.request_stop();
  }
}

TEST(Hub, FeedPullsTheWaitingFramesInOrderInWholeFramesUpToTheBound) {
  for (const auto& c : kFullQueueCases) {
    Hub hub(HubOptions{.pingInterval = 1h});
    auto client = std::make_shared<SSEClient>("c");
    hub.Register(client);
    Hub::Feed feed(hub, client);
    std::string out;
    ASSERT_TRUE(feed.pull(out));
    EXPECT_EQ(out, "");  // nothing waits: nothing taken
    std::string all = broadcastFullQueue(hub, c.padBytes);
    EXPECT_FALSE(client->isClosed());
    std::string joined;
    size_t pulls = 0;
    for (out.clear(); feed.pull(out) && !out.empty(); out.clear()) {
      ++pulls;
      EXPECT_TRUE(out.ends_with("\n\n")) << "pull " << pulls;  // whole frames only
      EXPECT_LT(out.size(), Hub::kMaxBatchBytes + sseFrame("stream", "").size() + c.padBytes + 32);
      joined += out;
    }
    EXPECT_EQ(joined, all) << c.padBytes;
    EXPECT_LE(pulls, c.maxBatches) << c.padBytes;
    EXPECT_EQ(client->queued(), 0u);
    client->close();
    EXPECT_FALSE(feed.pull(out));
  }
}

TEST(Hub, ServeEndsOnAFailedFlush) {
  Hub hub(HubOptions{.pingInterval = 1h});
  auto client = hub.Connect("peer");
  FlushLog log;
  log.failFlush = true;
  hub.Serve(client, log.writer(), log.flusher());
  // The connect sequence went out in one flush, which failed: the stream is over.
  ASSERT_EQ(log.flushes.size(), 1u);
  EXPECT_TRUE(log.flushes[0].starts_with("event: hello\n"));
  EXPECT_EQ(hub.clientCount(), 0u);
  EXPECT_TRUE(client->isClosed());
}

}  // namespace
}  // namespace vantle::core

namespace vantle::core {
namespace {

// All clients share one budget: past it the one that holds the most is closed first, and a
// client that keeps up is left alone, however many fall behind.
TEST(Hub, QueuesShareOneBudgetAndTheSlowestClientIsClosedFirst) {
  LogCapture log;
  Hub hub(HubOptions{.pingInterval = 1h, .queueBudgetBytes = 64 * 1024});
  const std::string data(8 * 1024, 'x');
  std::vector<std::shared_ptr<SSEClient>> behind;
  auto reader = std::make_shared<SSEClient>("reader");
  hub.Register(reader);
  for (int i = 0; i < 4; ++i) {
    behind.push_back(std::make_shared<SSEClient>("behind" + std::to_string(i)));
    hub.Register(behind.back());
  }
  auto late = std::make_shared<SSEClient>("late");
  size_t read = 0;
  for (int i = 0; i < 11; ++i) {
    if (i == 4) hub.Register(late);  // joins later, so holds less than the others
    hub.BroadcastAll("stream", data);
    read += drain(*reader).size();
    // Shared frames count once: 9 of 8 KiB pass 64 KiB, though no client holds 4 MiB.
    EXPECT_LE(hub.queuedBytes(), 64 * 1024 + 9 * 1024) << i;
  }
  EXPECT_EQ(read, 11u);
  EXPECT_FALSE(reader->isClosed());
  for (const auto& c : behind) EXPECT_TRUE(c->isClosed()) << c->id();
  EXPECT_FALSE(late->isClosed());  // once the four went, it fit
  EXPECT_TRUE(log.contains("sse behind0 closed: the live-event queues hold over 65536 bytes"));

  // Closed clients hold nothing: what they queued is freed.
  drain(*late);
  EXPECT_EQ(hub.queuedBytes(), 0);
}

// Streams stuck in a write to phones that stopped reading hold the same frames as one
// another; closing them frees the budget, so the phone that reads is kept and gets every
// frame.
TEST(Hub, BudgetClosesTheStuckStreamsAndKeepsThePhoneThatReads) {
  LogCapture log;
  Hub hub(HubOptions{.pingInterval = 1h, .queueBudgetBytes = 64 * 1024});
  const std::string data(8 * 1024, 'x');
  auto reader = std::make_shared<SSEClient>("reader");
  hub.Register(reader);
  Hub::Feed readerFeed(hub, reader);
  std::vector<std::shared_ptr<SSEClient>> idle;
  std::vector<std::unique_ptr<Hub::Feed>> idleFeeds;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_shared<SSEClient>("idle" + std::to_string(i)));
    hub.Register(idle.back());
    idleFeeds.push_back(std::make_unique<Hub::Feed>(hub, idle.back()));
  }
  size_t read = 0;
  std::string out;
  for (int i = 0; i < 20; ++i) {
    hub.BroadcastAll("sessions_update", data);
    // The idle streams take their first batch, then their writes never finish.
    if (i == 0) {
      for (auto& f : idleFeeds) {
        std::string stuck;
        ASSERT_TRUE(f->pull(stuck));
      }
    }
    out.clear();
    ASSERT_TRUE(readerFeed.pull(out)) << i;
    read += out.size() / sseFrame("sessions_update", data).size();
  }
  EXPECT_FALSE(reader->isClosed());
  EXPECT_EQ(read, 20u);
  for (const auto& c : idle) EXPECT_TRUE(c->isClosed()) << c->id();
  EXPECT_FALSE(log.contains("sse reader closed")) << log.text();
}

// A session list is built once per change, not once per connecting client; a client that
// connects while a merged list is due gets the last one built at once (the merged one
// follows for everybody).
TEST(Hub, ConnectingClientsShareTheLastSessionList) {
  std::atomic<int> built{0};
  std::atomic<int> version{1};
  Hub hub(HubOptions{.sessionListPeriod = 1h, .sessionList = [&] {
                       ++built;
                       return Hub::SessionListSnapshot{"[" + std::to_string(version.load()) + "]", {}};
                     }});
  std::vector<std::shared_ptr<SSEClient>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(hub.Connect("127.0.0.1:1"));
  EXPECT_EQ(built.load(), 1);
  for (auto& c : clients) {
    auto frames = drain(*c);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].data, R"({"sessions":[1],"type":"sessions_update"})");
  }
  // A change: sent at once to everyone; the next to connect gets it without a new build.
  version = 2;
  hub.BroadcastSessionList();
  EXPECT_EQ(built.load(), 2);
  auto late = hub.Connect("127.0.0.1:2");
  EXPECT_EQ(built.load(), 2);
  auto frames = drain(*late);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].data, R"({"sessions":[2],"type":"sessions_update"})");
  // Another change within the period is merged: a client connecting meanwhile gets the
  // last list built.
  version = 3;
  hub.BroadcastSessionList();
  auto meanwhile = hub.Connect("127.0.0.1:3");
  EXPECT_EQ(built.load(), 2);
  frames = drain(*meanwhile);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].data, R"({"sessions":[2],"type":"sessions_update"})");
}

// The bytes a stream took and has not written yet count as well.
TEST(Hub, FeedCountsWhatItTookUntilItPullsAgain) {
  Hub hub(HubOptions{.pingInterval = 1h});
  auto client = std::make_shared<SSEClient>("c");
  hub.Register(client);
  {
    Hub::Feed feed(hub, client);
    hub.BroadcastAll("stream", std::string(1000, 'x'));
    std::string out;
    ASSERT_TRUE(feed.pull(out));
    EXPECT_EQ(hub.queuedBytes(), static_cast<int64_t>(out.size()));
    EXPECT_EQ(client->heldBytes(), out.size());
    out.clear();
    ASSERT_TRUE(feed.pull(out));
    EXPECT_EQ(hub.queuedBytes(), 0);
    hub.BroadcastAll("stream", "{}");
    ASSERT_TRUE(feed.pull(out));
  }
  EXPECT_EQ(hub.queuedBytes(), 0);  // the stream's end gives its bytes back
}

// A burst of session-list broadcasts costs one list at its start and one at its end, and
// the last holds the last change.
TEST(Hub, SessionListBroadcastsInABurstAreMerged) {
  std::atomic<int> built{0};
  std::atomic<int> version{0};
  Hub hub(HubOptions{.sessionListPeriod = 1000ms, .sessionList = [&] {
                       ++built;
                       return Hub::SessionListSnapshot{"[" + std::to_string(version.load()) + "]", {}};
                     }});
  auto c = std::make_shared<SSEClient>("c");
  hub.Register(c);
  for (int i = 1; i <= 50; ++i) {
    version = i;
    hub.BroadcastSessionList();
  }
  // The first went out at once, on the caller's thread.
  EXPECT_EQ(built.load(), 1);
  auto frames = drain(*c);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, R"({"sessions":[1],"type":"sessions_update"})");

  EXPECT_TRUE(vantle::testing::waitUntil([&] { return c->queued() > 0; }));
  frames = drain(*c);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, R"({"sessions":[50],"type":"sessions_update"})");
  EXPECT_EQ(built.load(), 2);
}

}  // namespace
}  // namespace vantle::core
