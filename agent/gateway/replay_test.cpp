// The replay of tunnelled requests: the fake gateway of tests/fakes sends request frames
// over a real tunnel, and a real local HTTP server on loopback stands in for the local
// API, recording what reached it.
#include "agent/gateway/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "agent/gateway/request_checks.h"
#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/json.h"
#include "agent/platform/net/http_server.h"
#include "agent/platform/test_support.h"
#include "agent/platform/text.h"
#include "tests/fakes/fake_gateway.h"

namespace vantle::gateway {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGateway;
using Event = FakeGateway::Event;
namespace json = boost::json;

// The token start() gives the tunnel client as localToken. The local server must see it in
// Authorization, in place of whatever the request frame carried there.
constexpr const char* kLocalToken = "local-t0k";

// Seen: one request as the local API received it.
struct Seen {
  // rawPath keeps the percent-escapes of the request line and path is the decoded form: a frame
  // path "/a b/%41" arrives as rawPath "/a%20b/%2541" and path "/a b/%41".
  std::string method, rawPath, path, query, body;
  std::string remote;  // the replay's side of the local connection
  Headers headers;
  bool bodyFailed = false;
};

// LocalAPI: the stand-in local server and what reached it.
class LocalAPI {
 public:
  // Port 0 lets the system choose a free port. A failed listen leaves port at 0, which the tests
  // check before they use the server.
  explicit LocalAPI(const std::string& address = "127.0.0.1:0")
      : server_([this](Request& r, ResponseWriter& w) { serve(r, w); }) {
    auto p = server_.listen(address);
    port = p ? *p : 0;
  }
  // release() goes first, so that a handler waiting in an event stream can return before the
  // server is shut down.
  ~LocalAPI() {
    release();
    server_.shutdown(2s);
  }

  std::vector<Seen> seen() {
    // The copy is made under the lock, so a test can read it while handlers go on appending.
    std::lock_guard lock(mu_);
    return seen_;
  }
  // streamEnded: whether an event stream's request was stopped (the client went away).
  bool waitStreamEnded(std::chrono::milliseconds limit = 20s) {
    // Gives false when the limit passes first. The flag holds the outcome of the last event stream
    // that finished, so a stream let go by release() does not count as ended here.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return streamEnded_; });
  }
  // One-way: released_ is not set back, so an event stream opened afterwards ends right after its
  // first write.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // setEvents, events: the event stream's first write.
  void setEvents(std::string text) {
    std::lock_guard lock(mu_);
    events_ = std::move(text);
  }
  std::string events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  int port = 0;

 private:
  // Reads the body and records the request before it writes a reply, so a test that has its reply
  // will find the request in seen(). The path then picks the kind of reply.
  void serve(Request& r, ResponseWriter& w) {
    Seen s;
    s.method = r.method();
    s.rawPath = r.rawPath();
    s.path = r.path();
    s.query = r.rawQuery();
    s.headers = r.headers();
    s.remote = r.remoteAddr();
    auto body = r.readBody(64u << 20);
    s.bodyFailed = !body;
    if (body) s.body = *body;
    {
      // The lock is held for this block alone. The event-stream branch takes mu_ again, in
      // events() and for its wait, and a std::mutex locked twice by one thread would deadlock.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    const std::string& p = r.path();
    if (p == "/redirect") {
      // The replay must hand this 302 back as it is; a client that followed it would return the
      // reply of "/elsewhere" instead.
      w.Header().set("Location", "/elsewhere");
      w.WriteHeader(302);
    } else if (p == "/multi") {
      w.Header().add("X-Multi", "first");
      // A second value under the same name: replyHead uses emplace, so "first" is what the phone
      // should get.
      w.Header().add("X-Multi", "second");
      (void)w.Write("multi");
    } else if (p == "/image") {
      w.Header().set("Content-Type", "image/png");
      (void)w.Write(std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
    } else if (p == "/empty") {
      w.WriteHeader(204);
    } else if (p == "/big") {
      w.Header().set("Content-Type", "application/octet-stream");
      // 32 writes of 64 KiB make 2 MiB, twice what a sender without credit may send. The loop also
      // stops once a write fails, as it does when the replay gives up on the reply.
      for (int i = 0; i < 32 && w.Write(std::string(64 * 1024, 'z')); ++i) {
      }
    } else if (p == "/huge") {
      // One byte more than a whole reply may hold, without a declared length.
      w.Header().set("Content-Type", "text/plain");
      // 16 writes of 1 MiB fill the limit exactly and the single byte after them passes it. With
      // no length declared, sendWholeReply can't refuse on the header and has to find out in
      // readAll.
      for (size_t i = 0; i < (kWholeReplyLimit >> 20) && w.Write(std::string(1u << 20, 'h')); ++i) {
      }
      (void)w.Write("h");
    } else if (p == "/events" || p == "/v2/events" || p == "/api/events") {
      w.Header().set("Content-Type", "text/event-stream");
      (void)w.Write(events());
      (void)w.Flush();
      // The handler stays here with the reply open, so the stream ends by a cancel from the other
      // side or by release(), not by running out of data.
      std::unique_lock lock(mu_);
      cv_.wait(lock, r.stopToken(), [&] { return released_; });
      // The wait ends for either reason; the stop token tells a client that went away from a
      // release().
      streamEnded_ = r.stopToken().stop_requested();
      cv_.notify_all();
    } else {
      w.Header().set("Content-Type", "application/json");
      (void)w.Write(R"({"ok":true,"path":)" + jsonQuote(p) + "}");
    }
  }

  std::mutex mu_;
  // The _any variant is needed because the wait that takes a stop token exists only there, not on
  // std::condition_variable.
  std::condition_variable_any cv_;
  std::vector<Seen> seen_;
  bool released_ = false;
  bool streamEnded_ = false;
  std::string events_;
  HttpServer server_;  // last: stopped first
};

// Phone: the other end of an end-to-end pairing.
struct Phone {
  X25519KeyPair keys = X25519KeyPair::generate().value();
  std::string key;
  // Both sides reach the same key: the agent derives it from the phone's public key, and the phone
  // does the X25519 agreement with the agent's public key and the same HKDF salt and info. 32
  // bytes is the key size of AES-256.
  void pair(E2ESession& agent) {
    ASSERT_TRUE(agent.DeriveKey(base64URLEncode(keys.publicKey())));
    auto secret = keys.agree(base64URLDecode(agent.PublicKeyBase64()).value()).value();
    key = hkdfSha256(secret, kE2ESalt, kE2EInfo, 32).value();
  }
  std::string seal(std::string_view plain) const {
    // A new random nonce for each message, because AES-GCM must not use one nonce twice under the
    // same key. 12 bytes is the usual GCM nonce size.
    std::string nonce = randomBytes(12).value();
    return envelopeJson({.envelope = base64Encode(aes256GcmSeal(key, nonce, plain).value()),
                         .nonce = base64Encode(nonce)});
  }
  std::string open(std::string_view envelope) const {
    auto o = jsonParse(envelope).value().as_object();
    // A ciphertext that fails authentication gives a marker text, so the caller's comparison fails
    // with something readable.
    return aes256GcmOpen(key, base64Decode(jsonString(o, "nonce")).value(),
                         base64Decode(jsonString(o, "envelope")).value())
        .value_or("<does not open>");
  }
};

// Carries a request the whole way round. start() connects a TunnelClient to the fake gateway, and
// send() has the gateway put a request frame on the tunnel. The replay calls `local`, whose seen()
// shows what arrived, and reply(), frames() and binaryBody() read what came back to the gateway. A
// test calls start() before it sends anything.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw.ok()) << gw.error();
    ASSERT_NE(local.port, 0);
  }
  ~ReplayTest() override {
    // Open event streams are let go first, so their replays can finish. The thread is then joined
    // while client_ still exists, since Run() is working on it. It is not joinable when a test has
    // joined it already or never called start().
    local.release();
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  // start: the tunnel with the given capabilities, waiting for its welcome.
  void start(std::string caps, std::shared_ptr<E2ESession> e2e = nullptr, std::string localAddr = "") {
    // Set before the client exists, because the gateway sends this welcome as soon as the client
    // connects.
    ASSERT_TRUE(gw.command({{"cmd", "set"},
                            {"keepPayload", true},
                            {"welcome", {{"slug", "acct"}, {"agentId", "a1"}, {"caps", caps}}}}));
    client_ = std::make_unique<TunnelClient>(TunnelOptions{
        .gatewayURL = "ws://" + gw.addr() + "/tunnel",
        .token = "login",
        .localAddr = localAddr.empty() ? "127.0.0.1:" + std::to_string(local.port) : localAddr,
        .localToken = kLocalToken,
        // No keepalive: under a sanitizer on a loaded machine a 16 MiB frame can take longer
        // than the ping's bound to arrive, and the pong waits behind it; the keepalive has
        // tests of its own, and a reconnect here would drop the request under test.
        .timings = {.keepaliveInterval = 1h, .stallTimeout = 1s},
        .e2e = std::move(e2e)});
    thread_ = std::jthread([this](std::stop_token st) { client_->Run(st); });
    ASSERT_TRUE(gw.waitEvent([](const Event& e) { return FakeGateway::type(e) == "upgrade"; }));
    // The upgrade event doesn't mean that the client has read the welcome. handleRequest chooses
    // between binary and text frames by what the gateway can do, so requests wait until the
    // capabilities are known, for up to 2000 × 5 ms = 10 s.
    for (int i = 0; i < 2000 && client_->gwCaps() != caps; ++i) std::this_thread::sleep_for(5ms);
  }
  void send(json::object frame) { ASSERT_TRUE(gw.command({{"cmd", "request"}, {"frame", std::move(frame)}})); }

  // frames: the text frames sent for `id` once one matches `last`.
  std::vector<json::object> frames(const std::string& id, const std::function<bool(const json::object&)>& last) {
    auto out = gw.framesFor(id, last);
    // A missing last frame fails the test but still returns what did arrive, possibly nothing, so
    // callers check the size before they index.
    if (std::none_of(out.begin(), out.end(), last)) ADD_FAILURE() << "no last frame for " << id;
    return out;
  }
  // Waits for a frame with a status, which is the whole reply or the head of a streamed one.
  // Without any frame the result is an empty object.
  json::object reply(const std::string& id) {
    auto f = frames(id, [](const json::object& o) { return o.contains("status"); });
    return f.empty() ? json::object{} : f.back();
  }
  static bool isDone(const json::object& o) { return jsonBool(o, "done"); }
  // No value means that no complete body came. Callers compare value_or("?"), so that a missing
  // body can't pass for an empty one.
  std::optional<std::string> binaryBody(const std::string& id) { return gw.binaryPayload(id); }

  // Members are destroyed from the bottom up, so the thread goes before the client, and the client
  // before the two servers it talks to.
  FakeGateway gw{VANTLE_SOURCE_DIR, {.token = "login"}};
  LocalAPI local;
  std::unique_ptr<TunnelClient> client_;
  std::jthread thread_;
};

// One frame for each kind of refusal: path, query, header name, header value and method. The last
// check, that nothing was recorded locally, matters as much as the status.
TEST_F(ReplayTest, RefusedFramesNeverReachTheLocalAPI) {
  start("cancel");
  struct Case {
    json::object frame;
    int status;
  };
  // Strings with a NUL need their length given: "/v2\0info" is 3 + 1 + 4 = 8 bytes. Without it the
  // text would stop at the NUL and the case would test the harmless path "/v2".
  std::vector<Case> cases = {
      {{{"path", ""}}, 400},
      {{{"path", "v2/info"}}, 400},
      {{{"path", "//evil/v2/info"}}, 400},
      {{{"path", "/v2/./info"}}, 400},
      {{{"path", "/v2/../info"}}, 400},
      {{{"path", "/v2\\info"}}, 400},
      {{{"path", std::string("/v2\0info", 8)}}, 400},
      {{{"path", "/v2/\rinfo"}}, 400},
      {{{"path", "/v2/\ninfo"}}, 400},
      {{{"path", "/echo"}, {"query", "a=b c"}}, 400},
      {{{"path", "/echo"}, {"query", "a=\x7f"}}, 400},
      {{{"path", "/echo"}, {"query", "a=\x01"}}, 400},
      {{{"path", "/echo"}, {"headers", {{"Bad Name", "x"}}}}, 400},
      {{{"path", "/echo"}, {"headers", {{"X-Split", "a\r\nInjected: yes"}}}}, 400},
      {{{"path", "/echo"}, {"headers", {{"X-Nul", std::string("a\0b", 3)}}}}, 400},
      {{{"path", "/echo"}, {"method", "GE T"}}, 400},
      {{{"path", "/echo"}, {"method", "G ET"}}, 400},
      {{{"path", "/echo"}, {"method", ""}}, 400},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    json::object f = cases[i].frame;
    f["id"] = "bad" + std::to_string(i);
    // Only cases without a method get GET. The one with an empty method has the key and keeps its
    // empty value.
    if (!f.contains("method")) f["method"] = "GET";
    send(f);
    auto r = reply("bad" + std::to_string(i));
    // The encoded frames are compared whole, so an added body or header in the refusal would fail
    // too.
    EXPECT_EQ(jsonEncode(r), jsonEncode(json::object{{"id", f["id"]}, {"status", cases[i].status}}))
        << jsonEncode(cases[i].frame);
  }
  EXPECT_TRUE(local.seen().empty());
}

// A frame's path counts as plain text, not as escaped. "/v2/a%2Fb" goes out as "/v2/a%252Fb" and
// the server's one decoding gives "/v2/a%2Fb" again, so "%2F" doesn't become a separator nor
// "%2e%2e" a parent directory.
TEST_F(ReplayTest, PercentSignsReachTheLocalAPIAsTheFrameSentThem) {
  start("cancel");
  const std::vector<std::string> paths = {"/v2/files/100%.txt", "/v2/a%2Fb", "/v2/a%5Cb", "/v2/%2e%2e/x"};
  for (size_t i = 0; i < paths.size(); ++i) {
    send({{"id", "pct" + std::to_string(i)}, {"method", "GET"}, {"path", paths[i]}});
    EXPECT_EQ(reply("pct" + std::to_string(i)).at("status"), 200) << paths[i];
  }
  auto seen = local.seen();
  // Each reply was awaited before the next request went out, so seen() is in the order of paths.
  ASSERT_EQ(seen.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(seen[i].path, paths[i]);
}

TEST_F(ReplayTest, ReplaysWithTheLocalTokenAndOnlySafeHeaders) {
  start("cancel");
  // Mixes a header that should pass (content-type) with ones the replay must drop or replace. The
  // path has a space and a percent sign, which need escaping, while the query is already escaped
  // and must go unchanged.
  send({{"id", "e1"},
        {"method", "POST"},
        {"path", "/a b/%41"},
        {"query", "x=1&y=%20"},
        {"headers",
         {{"content-type", "text/plain"},
          {"Authorization", "Bearer phone"},
          {"Host", "evil.example"},
          {"Transfer-Encoding", "chunked"},
          {"Connection", "close"},
          {"Upgrade", "websocket"},
          {"x-vantle-e2e", "1"}}},
        {"body", "hello"}});
  auto r = reply("e1");
  EXPECT_EQ(r.at("status"), 200);
  EXPECT_EQ(r.at("body"), R"({"ok":true,"path":"/a b/%41"})");
  EXPECT_EQ(r.at("headers").at("Content-Type"), "application/json");
  // This client has no end-to-end session, so the marker in the request has no effect on the
  // reply.
  EXPECT_FALSE(r.at("headers").as_object().contains("X-Vantle-E2E"));
  auto seen = local.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The space becomes %20 and the percent sign %25, so "%41" is sent as "%2541" and not read as
  // the letter A.
  EXPECT_EQ(seen[0].rawPath, "/a%20b/%2541");
  EXPECT_EQ(seen[0].query, "x=1&y=%20");
  EXPECT_EQ(seen[0].body, "hello");
  // localHeaders sets the local token after copying the frame's headers, so it overwrites the
  // phone's own Authorization.
  EXPECT_EQ(seen[0].headers.get("Authorization"), std::string("Bearer ") + kLocalToken);
  EXPECT_EQ(seen[0].headers.get("Host"), "127.0.0.1:" + std::to_string(local.port));
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "text/plain");
  // The length comes from the five bytes of "hello"; a Content-Length in a frame is not copied.
  EXPECT_EQ(seen[0].headers.get("Content-Length"), "5");
  for (const char* gone : {"Transfer-Encoding", "Upgrade", "X-Vantle-E2E"}) {
    EXPECT_FALSE(seen[0].headers.has(gone)) << gone;
  }
  EXPECT_EQ(seen[0].headers.get("X-Vantle-Tunnel"), "1");

  // A body in base64; one that is not valid base64 is left out.
  send({{"id", "e2"}, {"method", "POST"}, {"path", "/echo"}, {"bodyBase64", base64Encode("bytes\xff")}});
  EXPECT_EQ(reply("e2").at("status"), 200);
  send({{"id", "e3"}, {"method", "POST"}, {"path", "/echo"}, {"bodyBase64", "not base64!"}});
  EXPECT_EQ(reply("e3").at("status"), 200);
  seen = local.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].body, "bytes\xff");
  EXPECT_EQ(seen[2].body, "");
}

TEST_F(ReplayTest, WholeRepliesKeepStatusFirstHeaderValuesAndBytes) {
  start("cancel");
  send({{"id", "r1"}, {"method", "GET"}, {"path", "/redirect"}});
  send({{"id", "r2"}, {"method", "GET"}, {"path", "/multi"}});
  send({{"id", "r3"}, {"method", "GET"}, {"path", "/image"}});
  auto redirect = reply("r1");
  EXPECT_EQ(redirect.at("status"), 302);
  EXPECT_EQ(redirect.at("headers").at("Location"), "/elsewhere");
  EXPECT_FALSE(redirect.contains("body"));
  auto multi = reply("r2");
  EXPECT_EQ(multi.at("headers").at("X-Multi"), "first");
  EXPECT_FALSE(multi.at("headers").as_object().contains("Connection"));
  EXPECT_FALSE(multi.at("headers").as_object().contains("Transfer-Encoding"));
  auto image = reply("r3");
  EXPECT_FALSE(image.contains("body"));
  // The byte 0x89 can't begin a UTF-8 character, so sendWholeReply sends these ten bytes as base64
  // and leaves "body" out.
  EXPECT_EQ(base64Decode(image.at("bodyBase64").as_string()).value(), std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
}

// connections: the distinct local connections that requests came on.
size_t connections(const std::vector<Seen>& seen) {
  // A connection is told apart by the address of its client side, so requests that share a kept
  // connection count once.
  std::set<std::string> remotes;
  for (const auto& s : seen) remotes.insert(s.remote);
  return remotes.size();
}

TEST_F(ReplayTest, WholeRepliesOverTheirBoundAre502) {
  auto e2e = std::make_shared<E2ESession>(X25519KeyPair::generate().value());
  // The session is there but not yet paired, so h1 takes the plain path; h2 comes after the
  // pairing and takes the sealed one.
  start("cancel", e2e);
  testing::LogCapture log;
  send({{"id", "h1"}, {"method", "GET"}, {"path", "/huge"}});
  auto r = reply("h1");
  EXPECT_EQ(r.at("status"), 502);
  EXPECT_EQ(r.at("body"), "reply too large to relay whole (over 16 MiB)\n");
  // Sealed replies are whole on every gateway.
  Phone phone;
  phone.pair(*e2e);
  send({{"id", "h2"}, {"method", "GET"}, {"path", "/huge"}, {"headers", {{"X-Vantle-E2E", "1"}}}});
  EXPECT_EQ(reply("h2").at("status"), 502);
  EXPECT_TRUE(log.contains("[tunnel] h1 reply over 16 MiB: answered 502"));
  // Smaller replies are untouched.
  send({{"id", "h3"}, {"method", "GET"}, {"path", "/multi"}});
  EXPECT_EQ(reply("h3").at("body"), "multi");
}

TEST_F(ReplayTest, SequentialReplaysShareOneLocalConnection) {
  // Run once with whole text replies and once with binary frames, since each way must read the
  // local reply to its end before the connection can be used again.
  for (const std::string caps : {"cancel", "cancel,binary"}) {
    start(caps);
    // LocalAPI keeps its list across both passes, so the second starts at 6 and looks only at what
    // came after.
    const size_t before = local.seen().size();
    for (int i = 0; i < 6; ++i) {
      const std::string id = caps + std::to_string(i);
      send({{"id", id}, {"method", i % 2 ? "POST" : "GET"}, {"path", "/echo"}, {"body", "{}"}});
      auto r = reply(id);
      EXPECT_EQ(r.at("status"), 200) << id;
      if (jsonBool(r, "streaming")) {
        EXPECT_EQ(binaryBody(id).value_or("?"), R"({"ok":true,"path":"/echo"})");
      } else {
        EXPECT_EQ(r.at("body"), R"({"ok":true,"path":"/echo"})");
      }
      // One after another: the next goes once this one's task has ended, which gives its
      // local connection back (the phone may have its reply a moment before that).
      ASSERT_TRUE(vantle::testing::waitUntil([&] { return client_->inflight().size() == 0; })) << id;
    }
    auto seen = local.seen();
    ASSERT_EQ(seen.size(), before + 6);
    // Each pass has a client of its own and so a connection of its own; the six requests within
    // one pass must share it.
    EXPECT_EQ(connections({seen.begin() + static_cast<ptrdiff_t>(before), seen.end()}), 1u) << caps;
    // The thread is joined before the client is dropped, as Run() still uses it until then; the
    // next start() makes both anew.
    thread_.request_stop();
    thread_.join();
    client_.reset();
  }
}

// chunkText: the chunks' texts joined, and whether each was valid UTF-8 on its own.
std::pair<std::string, bool> chunkText(const std::vector<json::object>& frames) {
  std::string all;
  bool valid = true;
  for (const auto& f : frames) {
    if (!f.contains("chunk")) continue;
    std::string c(f.at("chunk").as_string());
    // Tests two rules at once: whole characters in each chunk, and no chunk over 32 KiB.
    valid = valid && validUTF8(c) && c.size() <= kChunkSize;
    all += c;
  }
  return {all, valid};
}

TEST_F(ReplayTest, EventStreamsGoAsChunksThatNeverSplitACharacterAndEndOnCancel) {
  // "é" straddles the 32 KiB boundary of the first read.
  const std::string text = std::string(kChunkSize - 1, 'a') + "é" + std::string(100, 'b') + "ü";
  // When the first read fills its 32768 bytes, it holds 32767 letters and the first byte of "é".
  // streamBody then sends 32767 bytes, carries the last one over and puts it in front of the next
  // read.
  local.setEvents(text);
  start("cancel");
  send({{"id", "s1"}, {"method", "GET"}, {"path", "/events"}});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<json::object> f;
  while (std::chrono::steady_clock::now() < deadline) {
    // This predicate accepts the frames there are so far. The loop asks again until the joined
    // chunks are as long as the text, because the stream stays open and sends no done frame yet.
    f = frames("s1", [](const json::object&) { return true; });
    if (chunkText(f).first.size() >= text.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].at("status"), 200);
  EXPECT_TRUE(jsonBool(f[0], "streaming"));
  EXPECT_EQ(f[0].at("headers").at("Content-Type"), "text/event-stream");
  auto [got, valid] = chunkText(f);
  EXPECT_EQ(got, text);
  EXPECT_TRUE(valid);

  // The local server holds the stream open, so this cancel is what ends it. It must show on both
  // sides: a done frame at the gateway and a stopped request at the local server.
  send({{"id", "s1"}, {"cancel", true}});
  auto all = frames("s1", isDone);
  EXPECT_TRUE(isDone(all.back()));
  EXPECT_TRUE(local.waitStreamEnded());
  for (int i = 0; i < 500 && client_->inflight().size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client_->inflight().size(), 0u);
}

// CancelOnChunkConn: records text frames and cancels the request once a chunk has gone out,
// as a gateway does that cancels on seeing the first chunk, before the stream reads again.
class CancelOnChunkConn : public TunnelConn {
 public:
  explicit CancelOnChunkConn(std::stop_source& request) : request_(request) {}
  Status sendText(std::string_view data, std::chrono::milliseconds) override {
    auto f = jsonParse(data).value().as_object();
    // Stopped before sendText returns, so streamBody finds the request cancelled in its check
    // right after this chunk, without reading again.
    if (f.contains("chunk")) request_.request_stop();
    frames.push_back(std::move(f));
    return {};
  }
  Status sendBinary(std::string_view, std::chrono::milliseconds, Deflate) override { return {}; }
  std::vector<json::object> frames;

 private:
  std::stop_source& request_;
};

// CancellableReader: the body once, then what a cancelled local request reads.
class CancellableReader : public BodyReader {
 public:
  CancellableReader(std::string body, std::stop_token stop) : body_(std::move(body)), stop_(std::move(stop)) {}
  Result<size_t> read(char* data, size_t size) override {
    // A read after the cancel is an error and not an end of data, as it would be on a local
    // request that was stopped.
    if (stop_.stop_requested()) return fail("read reply body: canceled");
    const size_t n = std::min(size, body_.size());
    std::copy_n(body_.data(), n, data);
    // What was given is removed, so once the body is used up a read returns 0, which means the
    // end.
    body_.erase(0, n);
    return n;
  }

 private:
  std::string body_;
  std::stop_token stop_;
};

// streamBody reads the text, sends it as one chunk, and sees the stop that this send caused. It
// must still send the done frame and return true: two frames in all, plain or sealed.
TEST(StreamBodyTest, ACancelWhileAChunkIsOnItsWayStillEndsWithDone) {
  E2ESession session(X25519KeyPair::generate().value());
  Phone phone;
  phone.pair(session);
  const std::string text = "data: {\"type\":\"hello\"}\n\n";
  const E2ESession* const paths[] = {nullptr, &session};  // plain, sealed
  for (const E2ESession* e2e : paths) {
    SCOPED_TRACE(e2e ? "sealed" : "plain");
    // New for each pass, because a stop source can't be reset once stopped.
    std::stop_source request;
    CancelOnChunkConn conn(request);
    CancellableReader body(text, request.get_token());
    EXPECT_TRUE(streamBody(request.get_token(), conn, "c1", body, e2e));
    ASSERT_EQ(conn.frames.size(), 2u);
    const std::string chunk(conn.frames[0].at("chunk").as_string());
    EXPECT_EQ(e2e ? phone.open(chunk) : chunk, text);
    EXPECT_EQ(jsonEncode(conn.frames[1]), R"({"id":"c1","done":true})");
  }
}

TEST_F(ReplayTest, BinaryGatewaysGetEveryPlainReplyAsFrames) {
  const std::string text = "data: {\"type\":\"hello\"}\n\n";
  local.setEvents(text);
  start("cancel,binary");
  // A 204 has no body, yet it goes the same way as other plain replies here: a streaming head and
  // then binary frames with an empty payload.
  send({{"id", "n1"}, {"method", "GET"}, {"path", "/empty"}});
  auto head = reply("n1");
  EXPECT_EQ(head.at("status"), 204);
  EXPECT_TRUE(jsonBool(head, "streaming"));
  EXPECT_EQ(binaryBody("n1").value_or("?"), "");

  send({{"id", "b2"}, {"method", "GET"}, {"path", "/events"}});
  EXPECT_TRUE(jsonBool(reply("b2"), "streaming"));
  // The cancel waits until a frame of the stream has arrived; sent sooner, it could end the stream
  // before the text was through.
  ASSERT_TRUE(gw.waitEvent([](const Event& e) {
    return FakeGateway::type(e) == "binary" && e.at("id") == "b2" && e.at("type") == 1;
  }));
  send({{"id", "b2"}, {"cancel", true}});
  EXPECT_EQ(binaryBody("b2").value_or("?"), text);
  EXPECT_TRUE(local.waitStreamEnded());
  for (const auto& f : frames("b2", [](const json::object&) { return true; })) {
    EXPECT_FALSE(f.contains("chunk"));
    EXPECT_FALSE(f.contains("done"));
  }
}

TEST_F(ReplayTest, BinaryReplyWithoutCreditStallsAfterOneMebibyte) {
  testing::LogCapture log;
  start("cancel,binary");
  // From here on the gateway grants no credit, so the sender has just its opening window to spend.
  ASSERT_TRUE(gw.command({{"cmd", "set"}, {"quiet", true}}));
  send({{"id", "big"}, {"method", "GET"}, {"path", "/big"}});
  ASSERT_TRUE(gw.waitEvent([](const Event& e) {
    return FakeGateway::type(e) == "binary" && e.at("id") == "big" && e.at("type") == 2;
  }));
  EXPECT_TRUE(log.contains("[tunnel] big stalled: no window credit for 1s")) << log.text();
  ASSERT_TRUE(gw.command({{"cmd", "stats"}}));
  auto stats = gw.waitEvent([](const Event& e) { return FakeGateway::type(e) == "stats"; });
  ASSERT_TRUE(stats);
  // Exactly 1 MiB of the 2 MiB reply went out. The sender then waited for the stallTimeout of 1 s
  // set in start() and gave up.
  EXPECT_EQ(stats->at("dataBytes"), 1 << 20);
}

TEST_F(ReplayTest, StreamedUploadsArriveWholeAndCutOnesAre400) {
  start("cancel,binary");
  send({{"id", "u1"}, {"method", "POST"}, {"path", "/echo"}, {"bodyStream", true},
        {"headers", {{"Content-Length", "3000"}}}});
  // Three pieces of 1000 bytes match the declared 3000, so the end of the upload is a proper end.
  ASSERT_TRUE(gw.command({{"cmd", "data"}, {"id", "u1"}, {"size", 1000}, {"count", 3}}));
  ASSERT_TRUE(gw.command({{"cmd", "end"}, {"id", "u1"}}));
  EXPECT_TRUE(jsonBool(reply("u1"), "streaming"));
  (void)binaryBody("u1");
  auto seen = local.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, std::string(3000, 'a'));

  send({{"id", "u2"}, {"method", "POST"}, {"path", "/echo"}, {"bodyStream", true},
        {"headers", {{"Content-Length", "3000"}}}});
  // Only 1000 of the 3000 declared bytes come before the end. UploadReader turns that into a
  // failure, and handleRequest answers 400 because the upload was at fault; a failure of the local
  // server would be 502.
  ASSERT_TRUE(gw.command({{"cmd", "data"}, {"id", "u2"}, {"size", 1000}, {"count", 1}}));
  ASSERT_TRUE(gw.command({{"cmd", "end"}, {"id", "u2"}}));
  EXPECT_EQ(reply("u2").at("status"), 400);
}

TEST_F(ReplayTest, FallsBackToIPv6AndAnswers502WhenNothingListens) {
  LocalAPI v6("[::1]:0");
  ASSERT_NE(v6.port, 0);
  start("cancel", nullptr, "127.0.0.1:" + std::to_string(v6.port));
  send({{"id", "v1"}, {"method", "GET"}, {"path", "/echo"}});
  EXPECT_EQ(reply("v1").at("status"), 200);
  EXPECT_EQ(v6.seen().size(), 1u);
}

TEST_F(ReplayTest, NoLocalAPIIs502) {
  // Relies on nothing listening on port 1, on IPv4 or on IPv6, as the refused IPv4 attempt is
  // followed by one on ::1.
  start("cancel", nullptr, "127.0.0.1:1");
  send({{"id", "d1"}, {"method", "GET"}, {"path", "/echo"}});
  EXPECT_EQ(jsonEncode(reply("d1")), R"({"id":"d1","status":502})");
}

TEST_F(ReplayTest, EndToEndBodiesAreOpenedAndRepliesSealed) {
  auto e2e = std::make_shared<E2ESession>(X25519KeyPair::generate().value());
  start("cancel,binary", e2e);
  // Not paired yet: the marker is ignored.
  send({{"id", "p0"}, {"method", "POST"}, {"path", "/echo"}, {"headers", {{"X-Vantle-E2E", "1"}}}, {"body", "plain"}});
  auto plain = reply("p0");
  EXPECT_TRUE(jsonBool(plain, "streaming"));  // a plain reply on a binary gateway
  EXPECT_FALSE(plain.at("headers").as_object().contains("X-Vantle-E2E"));

  Phone phone;
  phone.pair(*e2e);
  testing::LogCapture log;
  // The phone seals the body, the local server must get the plain text, and the reply must open
  // with the phone's key. Although the gateway speaks "binary", a sealed reply that is no event
  // stream comes whole in one text frame.
  send({{"id", "p1"}, {"method", "POST"}, {"path", "/echo"}, {"headers", {{"X-Vantle-E2E", "1"}}},
        {"body", phone.seal("secret text")}});
  auto sealed = reply("p1");
  EXPECT_EQ(sealed.at("status"), 200);
  EXPECT_EQ(sealed.at("headers").at("X-Vantle-E2E"), "1");
  EXPECT_FALSE(sealed.at("headers").as_object().contains("Content-Length"));
  EXPECT_EQ(phone.open(sealed.at("body").as_string()), R"({"ok":true,"path":"/echo"})");
  EXPECT_EQ(local.seen().back().body, "secret text");
  // Gateways may lower-case header names: the marker is still seen.
  send({{"id", "p1l"}, {"method", "POST"}, {"path", "/echo"}, {"headers", {{"x-vantle-e2e", "1"}}},
        {"body", phone.seal("lower case")}});
  EXPECT_EQ(reply("p1l").at("headers").at("X-Vantle-E2E"), "1");
  EXPECT_EQ(local.seen().back().body, "lower case");

  // A marked body that is no envelope, or does not open, never reaches the local API.
  const size_t before = local.seen().size();
  send({{"id", "p2"}, {"method", "POST"}, {"path", "/echo"}, {"headers", {{"X-Vantle-E2E", "1"}}},
        {"body", R"({"text":"plain json"})"}});
  EXPECT_EQ(jsonEncode(reply("p2")), R"({"id":"p2","status":400})");
  std::string tampered = phone.seal("x");
  // Swapping A and B makes sure that the character changes while the base64 stays valid.
  // `{"envelope":"` is 13 characters long, so index 14 lies within the encoded data, and the
  // message fails on decryption and not on parsing.
  tampered[14] = tampered[14] == 'A' ? 'B' : 'A';
  send({{"id", "p3"}, {"method", "POST"}, {"path", "/echo"}, {"headers", {{"X-Vantle-E2E", "1"}}},
        {"body", tampered}});
  EXPECT_EQ(jsonEncode(reply("p3")), R"({"id":"p3","status":400})");
  EXPECT_EQ(local.seen().size(), before);
  // The two refusals look the same to the sender; the log tells a body that is no envelope from
  // one that does not open.
  EXPECT_TRUE(log.contains("[tunnel:e2e] decrypt request failed: body is not an envelope"));
  EXPECT_TRUE(log.contains("[tunnel:e2e] decrypt request failed: decrypt: "));

  // A marked event stream goes as chunk frames, each an envelope, even on a binary gateway.
  const std::string text = "data: {\"type\":\"sealed\"}\n\n";
  local.setEvents(text);
  send({{"id", "p4"}, {"method", "GET"}, {"path", "/events"}, {"headers", {{"X-Vantle-E2E", "1"}}}});
  auto f = frames("p4", [](const json::object& o) { return o.contains("chunk"); });
  // The head comes first and the first chunk second, so both must be there before f[1] is read.
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[0].at("headers").at("X-Vantle-E2E"), "1");
  EXPECT_EQ(phone.open(f[1].at("chunk").as_string()), text);
  send({{"id", "p4"}, {"cancel", true}});
  EXPECT_TRUE(isDone(frames("p4", isDone).back()));
}

TEST_F(ReplayTest, EventStreamAskedSealedByItsQueryIsSealedWithoutTheHeader) {
  // A gateway that forwards the page's "/v2/events?e2e=1" as it is, without the header.
  auto e2e = std::make_shared<E2ESession>(X25519KeyPair::generate().value());
  start("cancel,binary", e2e);
  const std::string text = "data: {\"type\":\"sealed\"}\n\n";
  local.setEvents(text);
  Phone phone;
  phone.pair(*e2e);
  // Both event routes take the request in their query, and each gets its own id so that their
  // frames don't mix.
  for (const char* path : {"/v2/events", "/api/events"}) {
    const std::string id = std::string("q") + path;
    send({{"id", id}, {"method", "GET"}, {"path", path}, {"query", "e2e=1"}});
    auto f = frames(id, [](const json::object& o) { return o.contains("chunk"); });
    ASSERT_GE(f.size(), 2u) << path << " " << (f.empty() ? "" : jsonEncode(f[0]));
    EXPECT_EQ(f[0].at("headers").at("X-Vantle-E2E"), "1");
    EXPECT_EQ(phone.open(f[1].at("chunk").as_string()), text);
    send({{"id", id}, {"cancel", true}});
    EXPECT_TRUE(isDone(frames(id, isDone).back()));
  }
  // Another value, or another route, is not asked sealed: binary frames in plain.
  for (auto [path, query] : {std::pair{"/v2/events", "e2e=0"}, std::pair{"/echo", "e2e=1"}}) {
    const std::string id = std::string("n") + path + query;
    send({{"id", id}, {"method", "GET"}, {"path", path}, {"query", query}});
    auto head = frames(id, [](const json::object& o) { return o.contains("status"); });
    ASSERT_FALSE(head.empty());
    EXPECT_FALSE(head.back().at("headers").as_object().contains("X-Vantle-E2E")) << path << "?" << query;
    // The event stream would otherwise stay open at the local server until the fixture releases
    // it.
    send({{"id", id}, {"cancel", true}});
  }
}

TEST_F(ReplayTest, EndToEndBodiesAreBoundedAt16MiB) {
  auto e2e = std::make_shared<E2ESession>(X25519KeyPair::generate().value());
  start("cancel", e2e);  // inline bodies this large need the JSON-only read limit
  Phone phone;
  phone.pair(*e2e);
  // An envelope padded with a member that is ignored, to exactly the limit and one past.
  std::string env = phone.seal("fits");
  // Drops the closing brace, adds a "pad" member and closes again with two characters. With a head
  // of 120 bytes and a total of 200, 78 letters are added: 120 + 78 + 2 = 200.
  auto padded = [&](size_t total) {
    std::string head = env.substr(0, env.size() - 1) + R"(,"pad":")";
    return head + std::string(total - head.size() - 2, 'p') + "\"}";
  };
  send({{"id", "m1"}, {"method", "POST"}, {"path", "/echo"}, {"headers", {{"X-Vantle-E2E", "1"}}},
        {"body", padded(kE2EBodyLimit)}});
  // The limit itself is allowed, since openSealedBody refuses only a body larger than it.
  EXPECT_EQ(reply("m1").at("status"), 200);
  EXPECT_EQ(local.seen().back().body, "fits");
  send({{"id", "m2"}, {"method", "POST"}, {"path", "/echo"}, {"headers", {{"X-Vantle-E2E", "1"}}},
        {"body", padded(kE2EBodyLimit + 1)}});
  // One byte more is refused by size before decryption is tried, so the status is 413 and not 400.
  EXPECT_EQ(jsonEncode(reply("m2")), R"({"id":"m2","status":413})");
}

}  // namespace
}  // namespace vantle::gateway
