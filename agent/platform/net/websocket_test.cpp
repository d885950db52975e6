/*
 * Runs the WebSocket client against a real Node server, so that framing, compression, pings, close
 * codes and TLS are checked against an independent implementation. Each test starts its own
 * WsPeer, dials it, and steers it with text commands such as "info", "bytes", "send 2000" or
 * "close 4401 reason"; a message that is no command comes back as an echo. Several tests read on
 * one thread while another writes or pings, because pongs are handled only while a read is
 * running.
 */
#include "agent/platform/net/websocket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include "agent/platform/net/net_test_util.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

// WsPeer: the npm `ws` server of tests/fakes/ws_echo_server.js, on a free loopback port.
class WsPeer {
 public:
  // Starts the server as a child process whose standard output is the pipe, and takes the first
  // line it prints as its port. The constructor blocks until that line arrives, so url() is valid
  // as soon as the object exists. With a certificate and key the script gets two more arguments.
  explicit WsPeer(const std::string& cert = "", const std::string& key = "") {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      ::close(out[0]);
      std::string src = VANTLE_SOURCE_DIR;
      std::string script = src + "/tests/fakes/ws_echo_server.js";
      std::string modules = src + "/.tools/npm/node_modules";
      if (cert.empty()) {
        execlp("node", "node", script.c_str(), modules.c_str(), nullptr);
      } else {
        execlp("node", "node", script.c_str(), modules.c_str(), cert.c_str(), key.c_str(), nullptr);
      }
      // Reached only when exec failed. _exit skips the exit handlers and buffered output that fork
      // copied from the test process.
      _exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so a child that dies without printing gives end of
    // file here, not an endless wait. The line then stays empty, atoi gives 0 and the port check
    // fails.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = std::atoi(line.c_str());
    EXPECT_GT(port, 0) << "ws server did not start";
  }
  // waitpid reaps the child, so no server or zombie process is left for the next test.
  ~WsPeer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // The host can differ from the loopback address the server listens on: the TLS test needs a
  // certificate name here and reaches the server by a pinned address.
  std::string url(const char* scheme = "ws", const char* host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}/tunnel", scheme, host, port);
  }
  int port = 0;

 private:
  pid_t pid_ = -1;
};

// Records a failed dial with its message and returns nullptr, so each caller must ASSERT on the
// result before using it.
std::unique_ptr<WebSocket> dialOrDie(const std::string& url, WebSocketOptions o = {}) {
  auto ws = WebSocket::dial(url, std::move(o));
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
  return ws ? std::move(*ws) : nullptr;
}

// Returns whatever message comes next, so nothing else may be waiting to be read. A read error is
// returned as text, which makes the caller's comparison fail with the reason shown.
std::string roundTrip(WebSocket& ws, const std::string& text) {
  EXPECT_TRUE(ws.writeText(text, 5s));
  auto m = ws.read();
  return m ? m->data : "error: " + m.error().message();
}

TEST(WebSocket, RoundTripWithDeflateAndHeaders) {
  WsPeer peer;
  WebSocketOptions o;
  o.headers.set("Authorization", "Bearer t0k");
  o.headers.set("X-Tunnel-Caps", "cancel,binary");
  auto ws = dialOrDie(peer.url(), o);
  ASSERT_TRUE(ws);
  auto info = boost::json::parse(roundTrip(*ws, "info")).as_object();
  std::string offered(info["extensions"].as_string());
  EXPECT_NE(offered.find("permessage-deflate"), std::string::npos) << offered;
  // Without that parameter both sides may keep their compression window from one message to the
  // next, which the last part of this test relies on.
  EXPECT_EQ(offered.find("no_context_takeover"), std::string::npos) << offered;
  EXPECT_EQ(info["negotiated"].as_array().size(), 1u);
  auto& headers = info["headers"].as_object();
  EXPECT_EQ(headers["authorization"].as_string(), "Bearer t0k");
  EXPECT_EQ(headers["x-tunnel-caps"].as_string(), "cancel,binary");

  // Text and binary messages keep their type.
  EXPECT_EQ(roundTrip(*ws, "hello"), "hello");
  // The length is given because the data begins with a zero byte; built from the bare literal, the
  // string would be empty.
  ASSERT_TRUE(ws->writeBinary(std::string("\x00\x01\xff", 3), 5s));
  auto bin = ws->read();
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->data, std::string("\x00\x01\xff", 3));

  // Context takeover: a repeat of an incompressible message costs almost nothing.
  std::string noise;
  // A fixed seed gives the same 8000 characters on every run, from '!' (33) to 'z' (33 + 89 =
  // 122). They fit in the 32 KiB deflate window, so the second copy can refer back to the first.
  uint32_t x = 12345;
  for (int i = 0; i < 8000; ++i) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>('!' + (x >> 16) % 90);
  }
  EXPECT_EQ(roundTrip(*ws, noise), noise);
  long before = std::stol(roundTrip(*ws, "bytes"));
  EXPECT_EQ(roundTrip(*ws, noise), noise);
  long after = std::stol(roundTrip(*ws, "bytes"));
  // The difference also takes in one "bytes" command. Compressed alone, 90 equally likely symbols
  // need about 6.5 bits each, some 6500 bytes, so staying under 200 takes the shared window.
  EXPECT_LT(after - before, 200) << "second copy was not compressed against the first";
}

TEST(WebSocket, CloseCodeReachesTheCaller) {
  WsPeer peer;
  auto ws = dialOrDie(peer.url());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->writeText("close 4401 revoked by owner", 5s));
  auto m = ws->read();
  ASSERT_FALSE(m);
  // The peer's close arrives as a failed read whose error carries both the code and the reason;
  // writes fail from then on.
  EXPECT_EQ(closeCode(m.error()), 4401);
  EXPECT_NE(m.error().message().find("revoked by owner"), std::string::npos) << m.error().message();
  EXPECT_FALSE(ws->writeText("after", 1s));
}

TEST(WebSocket, PingPongBothWays) {
  WsPeer peer;
  auto ws = dialOrDie(peer.url());
  ASSERT_TRUE(ws);
  // Filled by the reader thread and looked at only after join, so it needs no lock.
  std::vector<std::string> got;
  // ping waits for a pong that only a running read can deliver, so the reader has to be going
  // before the ping is sent.
  std::thread reader([&] {
    for (;;) {
      auto m = ws->read();
      if (!m) return;
      got.push_back(m->data);
      if (m->data == "got pong") return;
    }
  });
  EXPECT_TRUE(ws->ping(5s));               // our ping, their pong
  ASSERT_TRUE(ws->writeText("ping-me", 5s));  // their ping, our automatic pong
  reader.join();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "got pong");
}

TEST(WebSocket, APongBehindMessagesStillBeingReadIsWaitedFor) {
  // A slow reader leaves the pong queued behind 20 messages; the peer is alive all along.
  WsPeer peer;
  auto ws = dialOrDie(peer.url());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->writeText("burst 20 1000", 5s));
  auto first = ws->read();
  ASSERT_TRUE(first);
  // Starts at 1 because the first of the 20 messages has been read above.
  std::atomic<int> read{1};
  std::stop_source done;
  std::thread reader([&] {
    while (read < 20) {
      // The 19 reads left take about 1.9 s, longer than the ping's 1 s time-out. The ping can
      // succeed only if messages still coming in keep it waiting.
      std::this_thread::sleep_for(100ms);
      if (!ws->read()) return;
      ++read;
    }
    (void)ws->read(done.get_token());  // the pong is handled while this read waits
  });
  EXPECT_TRUE(ws->ping(1s));
  // All 20 had been read when ping returned, so the pong really was queued behind them.
  EXPECT_EQ(read.load(), 20);
  // The reader's last read has no message to receive; without this stop the join would hang.
  done.request_stop();
  reader.join();
}

TEST(WebSocket, ReadLimitChangesOnALiveConnection) {
  WsPeer peer;
  auto ws = dialOrDie(peer.url());
  ASSERT_TRUE(ws);
  EXPECT_EQ(roundTrip(*ws, "send 2000").size(), 2000u);
  // The limit is inclusive: 1000 bytes still pass and 1001 fail with kTooLarge.
  ws->setReadLimit(1000);
  EXPECT_EQ(roundTrip(*ws, "send 1000").size(), 1000u);
  ASSERT_TRUE(ws->writeText("send 1001", 5s));
  auto m = ws->read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(kTooLarge)) << m.error().message();
}

TEST(WebSocket, ConcurrentWritersNeverInterleave) {
  WsPeer peer;
  auto ws = dialOrDie(peer.url());
  ASSERT_TRUE(ws);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has its own letter and each message its own length, from 5000 to 5000 + 39 *
        // 97 = 8783, so mixed or lost fragments show up in the comparison below.
        std::string msg = fmt::format("{}:{}:", t, i) + std::string(5000 + i * 97, static_cast<char>('a' + t));
        EXPECT_TRUE(ws->writeText(msg, 10s));
      }
    });
  }
  std::map<int, int> next;
  // Reads 8 * 40 = 320 echoes while the writers are still running. Threads may mix in any order,
  // but each one's own numbers must go up by one.
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = ws->read();
    ASSERT_TRUE(m) << m.error().message();
    // One digit is enough for 8 threads. For "3:17:ddd" t is 3, the search from 2 finds the second
    // colon at 4, and substr(2, 2) gives 17.
    int t = m->data[0] - '0';
    auto second = m->data.find(':', 2);
    int i = std::stoi(m->data.substr(2, second - 2));
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    EXPECT_EQ(m->data.substr(second + 1), std::string(5000 + i * 97, static_cast<char>('a' + t)));
  }
  for (auto& w : writers) w.join();
}

TEST(WebSocket, QueuedMessagesKeepTheirOrderAndStopAtTheFirstFailure) {
  WsPeer peer;
  auto ws = dialOrDie(peer.url());
  ASSERT_TRUE(ws);
  // One writer queues many messages (more than the queue's depth) while another thread
  // writes whole messages in between; a plain write after the queue comes after all of it.
  WriteQueue queue(4);
  constexpr int kQueued = 50;
  std::thread other([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(ws->writeText(fmt::format("other:{}", i), 10s));
  });
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_TRUE(ws->queueBinary(queue, fmt::format("q:{}:", i) + std::string(30000, 'x'), 10s));
  }
  EXPECT_TRUE(ws->writeText("last", 10s));
  other.join();
  EXPECT_TRUE(ws->flush(queue));
  int nextQueued = 0, nextOther = 0;
  // 50 queued messages, 10 from the other thread and "last" make 61. "other" messages may come
  // before or after "last"; only the queued ones must all precede it.
  for (int n = 0; n < kQueued + 11; ++n) {
    auto m = ws->read();
    ASSERT_TRUE(m) << m.error().message();
    if (m->data.starts_with("q:")) {
      EXPECT_TRUE(m->binary);
      EXPECT_EQ(m->data, fmt::format("q:{}:", nextQueued++) + std::string(30000, 'x'));
    } else if (m->data.starts_with("other:")) {
      EXPECT_EQ(m->data, fmt::format("other:{}", nextOther++));
    } else {
      EXPECT_EQ(m->data, "last");
      EXPECT_EQ(nextQueued, kQueued) << "a later write overtook queued messages";
    }
  }
  EXPECT_EQ(nextOther, 10);

  // A queued message that fails (here its time-out has passed before it could start) drops
  // the ones queued after it: the peer never sees a message after a gap.
  WriteQueue failing;
  (void)ws->queueBinary(failing, "first", 0ms);
  (void)ws->queueBinary(failing, "second", 10s);
  (void)ws->queueBinary(failing, "third", 10s);
  // flush reports the failure of "first", and the queue stays failed afterwards, so "fourth" is
  // refused too.
  auto st = ws->flush(failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kTimeout);
  EXPECT_FALSE(ws->queueBinary(failing, "fourth", 10s));
  // The first echo to arrive is "after", so none of the four queued messages reached the peer, and
  // the connection itself still works.
  EXPECT_EQ(roundTrip(*ws, "after"), "after");
}

TEST(WebSocket, StopAbortsReadAndRefusedDial) {
  WsPeer peer;
  auto ws = dialOrDie(peer.url());
  ASSERT_TRUE(ws);
  std::stop_source stop;
  std::thread stopper([&] {
    // The peer sends nothing unasked, so the read can end only through the stop; the delay lets it
    // begin waiting first.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto m = ws->read(stop.get_token());
  stopper.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(kCanceled)) << m.error().message();

  auto refused = WebSocket::dial(fmt::format("ws://127.0.0.1:{}/", testutil::freePort()));
  EXPECT_FALSE(refused);
  EXPECT_FALSE(WebSocket::dial("http://127.0.0.1:1/"));
}

TEST(WebSocket, SecureWithPinnedAddress) {
  testutil::TempDir dir;
  // ASSERT_EQ leaves only this lambda, so a failed command is recorded but the test carries on.
  auto sh = [](const std::string& cmd) {
    auto [out, st] = testutil::run(cmd + " 2>&1");
    ASSERT_EQ(st, 0) << cmd << "\n" << out;
  };
  std::string d = dir.path();
  sh(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout {0}/ca.key -out {0}/ca.pem", d));
  // The host name is checked against this entry; the subject gw is not the name dialled.
  std::ofstream(d + "/ext") << "subjectAltName=DNS:gw.vantle.test\n";
  sh(fmt::format("openssl req -newkey rsa:2048 -nodes -subj /CN=gw -keyout {0}/gw.key -out {0}/gw.csr", d));
  sh(fmt::format("openssl x509 -req -in {0}/gw.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial "
                 "-days 2 -extfile {0}/ext -out {0}/gw.pem", d));
  WsPeer peer(d + "/gw.pem", d + "/gw.key");
  WebSocketOptions o;
  o.tls.caFile = d + "/ca.pem";
  // The socket goes to this address while TLS still checks the URL's host, so the test name needs
  // no DNS entry.
  o.pinnedAddress = fmt::format("127.0.0.1:{}", peer.port);
  auto ws = dialOrDie(peer.url("wss", "gw.vantle.test"), o);
  ASSERT_TRUE(ws);
  EXPECT_EQ(roundTrip(*ws, "over tls"), "over tls");
  // The same address under a name the certificate does not hold is refused.
  auto wrong = WebSocket::dial(peer.url("wss", "other.vantle.test"), o);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("tls"), std::string::npos) << wrong.error().message();
}

}  // namespace
}  // namespace vantle
namespace vantle {
namespace {

// A long run of compressed messages of varying sizes: it once broke inflating at the end of
// a message whose output filled the read buffer exactly.
TEST(WebSocket, AMessageCanSkipCompression) {
  WsPeer peer;
  auto ws = dialOrDie(peer.url());
  ASSERT_TRUE(ws);
  const std::string same(20000, 'a');
  // bytesFor: what the peer reads for one binary message (its echo read back).
  auto bytesFor = [&](Deflate deflate) {
    // As above, the difference includes one "bytes" command, which is small beside the limits of
    // 500 and 20000.
    long before = std::stol(roundTrip(*ws, "bytes"));
    EXPECT_TRUE(ws->writeBinary(same, 5s, deflate));
    auto echo = ws->read();
    EXPECT_TRUE(echo && echo->data == same);
    return std::stol(roundTrip(*ws, "bytes")) - before;
  };
  EXPECT_LT(bytesFor(Deflate::kAllow), 500);
  // Sent uncompressed, the 20000 bytes plus the frame header must exceed 20000.
  EXPECT_GT(bytesFor(Deflate::kSkip), 20000);
  // Compression goes on afterwards, the shared context intact.
  EXPECT_LT(bytesFor(Deflate::kAllow), 500);
  EXPECT_EQ(roundTrip(*ws, "after"), "after");
}

TEST(WebSocket, LongCompressedConversation) {
  WsPeer peer;
  auto ws = dialOrDie(peer.url());
  ASSERT_TRUE(ws);
  // 320 messages take turns over one compression context, with lengths from 5004 ("0:0:" plus
  // 5000) to 8788, so inflating ends at many different output sizes.
  for (int i = 0; i < 40; ++i) {
    for (int t = 0; t < 8; ++t) {
      std::string msg = fmt::format("{}:{}:", t, i) + std::string(5000 + i * 97, static_cast<char>('a' + t));
      ASSERT_EQ(roundTrip(*ws, msg).size(), msg.size()) << t << " " << i;
    }
  }
}

}  // namespace
}  // namespace vantle
