// End-to-end: requests that the fake gateway forwards through the tunnel reach the real
// `vantle run` and come back, on the JSON-only and the binary paths, and sealed for a
// phone paired with WebCrypto (tests/fakes/fake_phone.js).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/platform/encoding.h"
#include "agent/platform/json.h"
#include "e2e_support.h"
#include "tests/fakes/fake_gateway.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;
using fakes::FakeGateway;

constexpr char kPNGBytes[] = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\xff";
const std::string kPNG(kPNGBytes, sizeof kPNGBytes - 1);

class GatewayReplay : public ::testing::Test {
 protected:
  // start: the server with a gateway login, on the fake gateway whose welcome names `caps`.
  void start(const std::string& caps, bool e2e) {
    ASSERT_TRUE(gw.ok()) << gw.error();
    ASSERT_TRUE(gw.command({{"cmd", "set"},
                            {"keepPayload", true},
                            {"welcome", {{"slug", "acct"}, {"agentId", "a1"}, {"caps", caps}}}}));
    ASSERT_TRUE(mkdirAll(sandbox.configDir(), 0700));
    ASSERT_TRUE(writeFileInPlace(sandbox.configDir() + "/credentials.json", R"({"token":"login","slug":"acct"})", 0600));
    ASSERT_TRUE(mkdirAll(sandbox.dataDir() + "/.uploads", 0700));
    ASSERT_TRUE(writeFileInPlace(sandbox.dataDir() + "/.uploads/shot.png", kPNG, 0600));
    std::vector<std::string> env = {"VANTLE_GATEWAY_URL=ws://" + gw.addr() + "/tunnel"};
    if (e2e) env.push_back("VANTLE_E2E=1");
    server.emplace(sandbox, port, env);
    ASSERT_TRUE(waitHealthy(*server, port)) << server->err();
    ASSERT_TRUE(gw.waitEvent([](const auto& e) { return FakeGateway::type(e) == "upgrade"; }));
    ASSERT_TRUE(server->waitForLog("[tunnel] connected")) << server->err();
  }
  void send(json::object frame) { ASSERT_TRUE(gw.command({{"cmd", "request"}, {"frame", std::move(frame)}})); }

  // frames: the text frames sent for `id`, once one matches `last`.
  std::vector<json::object> frames(const std::string& id, const std::function<bool(const json::object&)>& last) {
    auto out = gw.framesFor(id, last);
    if (std::none_of(out.begin(), out.end(), last)) ADD_FAILURE() << "no last frame for " << id << "\n" << server->err();
    return out;
  }
  json::object reply(const std::string& id) {
    auto f = frames(id, [](const json::object& o) { return o.contains("status"); });
    return f.empty() ? json::object{} : f.back();
  }
  static bool isChunk(const json::object& o) { return o.contains("chunk"); }
  static bool isDone(const json::object& o) { return jsonBool(o, "done"); }
  std::optional<std::string> binaryBody(const std::string& id) { return gw.binaryPayload(id); }
  // phone: runs the WebCrypto phone with `args`; its standard output.
  std::string phone(std::vector<std::string> args) {
    args.insert(args.begin(), {node, std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_phone.js"});
    auto run = runWithTimeout({.argv = args, .env = std::vector<std::string>{"PATH=" + path}}, 30s);
    EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().message());
    return run ? run->out : "";
  }

  // The fake gateway and the phone need node: made before the sandbox narrows PATH.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::string node = [this] {
    for (size_t at = 0; at <= path.size();) {
      size_t colon = std::min(path.find(':', at), path.size());
      std::string candidate = path.substr(at, colon - at) + "/node";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      at = colon + 1;
    }
    return std::string("node");
  }();
  FakeGateway gw{VANTLE_SOURCE_DIR, {.token = "login"}};
  HomeSandbox sandbox;
  int port = testutil::freePort();
  std::optional<Server> server;
};

TEST_F(GatewayReplay, JsonAndBinaryPathsReachTheRealAPI) {
  start("cancel", false);
  EXPECT_TRUE(server->waitForLog("[tunnel] open on your phone: https://app.vantle.invalid/login"));
  // A whole JSON reply, with the local token the phone never had.
  send({{"id", "i1"}, {"method", "GET"}, {"path", "/v2/info"}, {"headers", {{"Authorization", "Bearer wrong"}}}});
  auto info = reply("i1");
  EXPECT_EQ(info.at("status"), 200);
  EXPECT_THAT(std::string(info.at("headers").at("Content-Type").as_string()), HasSubstr("application/json"));
  ASSERT_TRUE(jsonParse(info.at("body").as_string()));
  // An image as base64; the refused paths never get a reply of the local API.
  send({{"id", "u1"}, {"method", "GET"}, {"path", "/uploads/shot.png"}});
  EXPECT_EQ(base64Decode(reply("u1").at("bodyBase64").as_string()).value_or(""), kPNG);
  const std::vector<std::string> refused = {"/uploads/../.vantle-token", "//v2/info", "/v2/info\\x", "v2/info"};
  for (size_t i = 0; i < refused.size(); ++i) {
    const std::string id = "x" + std::to_string(i);
    send({{"id", id}, {"method", "GET"}, {"path", refused[i]}});
    EXPECT_EQ(jsonEncode(reply(id)), R"({"id":")" + id + R"(","status":400})") << refused[i];
  }
  // Bad base64 reaches the handler without a body.
  send({{"id", "h1"}, {"method", "POST"}, {"path", "/v2/e2e/handshake"}, {"bodyBase64", "%%%"}});
  EXPECT_EQ(reply("h1").at("status"), 200);  // encryption off: "disabled" whatever the body

  // The live event stream: a head, then chunk frames as events happen; a cancel ends it.
  send({{"id", "ev"}, {"method", "GET"}, {"path", "/v2/events"}});
  auto f = frames("ev", isChunk);
  ASSERT_GE(f.size(), 2u);
  EXPECT_TRUE(jsonBool(f[0], "streaming"));
  EXPECT_THAT(std::string(f[0].at("headers").at("Content-Type").as_string()), HasSubstr("text/event-stream"));
  EXPECT_THAT(std::string(f[1].at("chunk").as_string()), HasSubstr("data: "));
  send({{"id", "ev"}, {"cancel", true}});
  EXPECT_TRUE(isDone(frames("ev", isDone).back()));

  // The gateway reconnects with "binary": every plain reply now streams as binary frames.
  ASSERT_TRUE(gw.command({{"cmd", "set"}, {"welcome", {{"slug", "acct"}, {"agentId", "a1"}, {"caps", "cancel,binary"}}}}));
  ASSERT_TRUE(gw.command({{"cmd", "drop"}}));
  // The welcome goes out on the new connection before any request the test sends there,
  // so the agent has its capabilities before the first request.
  ASSERT_TRUE(gw.waitEvent([](const auto& e) { return FakeGateway::type(e) == "upgrade" && e.at("conn") == 2; }, 30s));
  send({{"id", "b1"}, {"method", "GET"}, {"path", "/uploads/shot.png"}});
  EXPECT_TRUE(jsonBool(reply("b1"), "streaming"));
  EXPECT_EQ(binaryBody("b1").value_or(""), kPNG);
  send({{"id", "b2"}, {"method", "GET"}, {"path", "/v2/events"}});
  EXPECT_TRUE(jsonBool(reply("b2"), "streaming"));
  ASSERT_TRUE(gw.waitEvent([](const json::object& e) {
    return FakeGateway::type(e) == "binary" && jsonString(e, "id") == "b2" && e.at("type") == 1;
  }));
  send({{"id", "b2"}, {"cancel", true}});
  EXPECT_THAT(binaryBody("b2").value_or(""), HasSubstr("data: "));
  for (const auto& fr : frames("b2", [](const json::object&) { return true; })) EXPECT_FALSE(isChunk(fr));
}

// A SIGTERM lets what the phone asked through the tunnel before it finish: a send whose
// body is still arriving gets its answer (queued for the next start), and the event stream
// is ended rather than waited for.
TEST_F(GatewayReplay, ShutdownAnswersTheTunnelRequestsUnderWay) {
  const std::string id = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
  ASSERT_TRUE(mkdirAll(sandbox.dir / "projects/p", 0755));
  writeQueuedSession(sandbox, {.id = id, .name = "p", .project = sandbox.dir / "projects/p", .prompt = "first"});
  start("cancel", false);
  send({{"id", "ev"}, {"method", "GET"}, {"path", "/v2/events"}});
  ASSERT_FALSE(frames("ev", isChunk).empty());
  send({{"id", "s1"},
        {"method", "POST"},
        {"path", "/v2/sessions/" + id + "/send"},
        {"headers", {{"Content-Type", "application/json"}}},
        {"bodyStream", true}});
  server->signal(SIGTERM);
  ASSERT_TRUE(server->waitForLog("shutting down...")) << server->err();
  ASSERT_TRUE(gw.command({{"cmd", "data"}, {"id", "s1"}, {"text", R"({"txnId":"t1","text":"after the restart"})"}}));
  ASSERT_TRUE(gw.command({{"cmd", "end"}, {"id", "s1"}}));
  const json::object sent = reply("s1");
  ASSERT_TRUE(sent.contains("status")) << server->err();
  EXPECT_EQ(sent.at("status"), 200) << server->err();
  EXPECT_THAT(std::string(sent.at("body").as_string()), HasSubstr(R"("queuedForNextStart":true)"));
  EXPECT_TRUE(isDone(frames("ev", isDone).back()));
  EXPECT_EQ(server->exitCode(60s), 0) << server->err();
  EXPECT_THAT(readFile(sandbox.dataDir() + "/.sessions/" + id + ".meta.json").value_or(""),
              HasSubstr("after the restart"));
}

TEST_F(GatewayReplay, PairedPhoneSeesOnlySealedBodies) {
  start("cancel,binary", true);
  const std::string prefix = "[tunnel] E2E enabled - scan QR to connect: https://app.vantle.invalid/login#";
  ASSERT_TRUE(server->waitForLog(prefix)) << server->err();
  const std::string err = server->err();
  const std::string agentKey = err.substr(err.find(prefix) + prefix.size(), 43);
  // The QR code follows the log line on standard output.
  for (int i = 0; i < 1000 && server->out().find("╯") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(server->out(), HasSubstr("╭"));

  auto keys = jsonParse(phone({"keygen"})).value().as_object();
  send({{"id", "hs"}, {"method", "POST"}, {"path", "/api/e2e/handshake"},
        {"headers", {{"Content-Type", "application/json"}}},
        {"body", jsonEncode(json::object{{"publicKey", keys.at("publicKey")}})}});
  auto hs = reply("hs");
  ASSERT_EQ(hs.at("status"), 200) << jsonEncode(hs);
  auto pairing = jsonParse(phone({"derive", std::string(keys.at("privateKey").as_string()), agentKey})).value().as_object();
  // A plain reply on a binary gateway: its body comes as binary frames.
  auto fp = jsonParse(binaryBody("hs").value_or("")).value().as_object();
  EXPECT_EQ(fp.at("fingerprint"), pairing.at("fingerprint"));
  EXPECT_TRUE(server->waitForLog("[e2e] handshake complete - fingerprint: " + std::string(fp.at("fingerprint").as_string())));
  const std::string key(pairing.at("key").as_string());

  // A sealed request; the reply is sealed too and carries the marker, even on "binary".
  send({{"id", "s1"}, {"method", "POST"}, {"path", "/v2/e2e/handshake"}, {"headers", {{"x-vantle-e2e", "nope"}}}});
  (void)reply("s1");  // not exactly "1": plain
  send({{"id", "s2"}, {"method", "GET"}, {"path", "/v2/info"}, {"headers", {{"X-Vantle-E2E", "1"}}}});
  auto sealed = reply("s2");
  EXPECT_EQ(sealed.at("status"), 200);
  EXPECT_EQ(sealed.at("headers").at("X-Vantle-E2E"), "1");
  const std::string info = phone({"open", key, std::string(sealed.at("body").as_string())});
  EXPECT_TRUE(jsonParse(info)) << info;
  // A marked body that does not open never reaches the API; the server keeps running.
  send({{"id", "s3"}, {"method", "POST"}, {"path", "/v2/e2e/handshake"}, {"headers", {{"X-Vantle-E2E", "1"}}},
        {"body", R"({"publicKey":"plain"})"}});
  EXPECT_EQ(jsonEncode(reply("s3")), R"({"id":"s3","status":400})");
  EXPECT_TRUE(server->waitForLog("[tunnel:e2e] decrypt request failed: body is not an envelope"));
  send({{"id", "s4"}, {"method", "POST"}, {"path", "/v2/e2e/handshake"}, {"headers", {{"X-Vantle-E2E", "1"}}},
        {"body", phone({"seal", key, R"({"publicKey":""})"})}});
  auto bad = reply("s4");
  EXPECT_EQ(bad.at("status"), 400);  // opened, then the handler's own answer, sealed
  EXPECT_EQ(phone({"open", key, std::string(bad.at("body").as_string())}), "bad request\n");

  // The sealed event stream: chunk frames, each an envelope the phone opens.
  send({{"id", "ev"}, {"method", "GET"}, {"path", "/v2/events"}, {"headers", {{"X-Vantle-E2E", "1"}}}});
  auto f = frames("ev", isChunk);
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[0].at("headers").at("X-Vantle-E2E"), "1");
  EXPECT_FALSE(f[0].at("headers").as_object().contains("Content-Length"));
  const std::string chunk(f[1].at("chunk").as_string());
  EXPECT_THAT(chunk, Not(HasSubstr("data: ")));
  EXPECT_THAT(phone({"open", key, chunk}), HasSubstr("data: "));
  send({{"id", "ev"}, {"cancel", true}});
  EXPECT_TRUE(isDone(frames("ev", isDone).back()));
  EXPECT_EQ(gw.count([](const json::object& e) {
              return FakeGateway::type(e) == "binary" && jsonString(e, "id") == "ev";
            }),
            0u);
}

}  // namespace
}  // namespace vantle
