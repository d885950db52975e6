// End-to-end: a steer or a permission answer stuck in the app server's I/O holds up only
// the same session's next send or answer, never another session, the app server's other
// events or the stop of a turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "e2e_support.h"
#include "running_server.h"

namespace vantle {
namespace {

using namespace e2e;

// StuckCodex: the fake app server playing `script` in every turn; what it waits for ends
// when `release` appears, and it logs what it got stuck on to `log`.
struct StuckCodex {
  StuckCodex(const HomeSandbox& sandbox, const std::vector<std::string>& script)
      : scriptPath(sandbox.dir / "turn.jsonl"), log(sandbox.dir / "codex.log"), release(sandbox.dir / "release") {
    std::string text;
    for (const auto& line : script) text += line + "\n";
    EXPECT_TRUE(writeFileInPlace(scriptPath, text, 0600));
  }
  std::vector<std::string> env() const {
    return {"VANTLE_CODEX_BIN=" + std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_codex_app_server.js",
            "FAKE_CODEX_SCRIPT=" + scriptPath, "FAKE_CODEX_TURNS=" + log, "FAKE_CODEX_RELEASE=" + release};
  }
  // waitFor: whether the log shows `word` within `limit`.
  bool waitFor(const std::string& word, std::chrono::seconds limit = 60s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (readFile(log).value_or("").find(word + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void letGo() const { EXPECT_TRUE(writeFileInPlace(release, "", 0600)); }

  std::string scriptPath, log, release;
};

// later: the request on a connection of its own, its reply waited for up to `limit`.
std::future<Reply> later(const Running& s, std::string method, std::string target, std::string json,
                         std::chrono::seconds limit = 90s) {
  return std::async(std::launch::async, [&s, method, target, json, limit] {
    testutil::RawConn conn(s.port);
    if (!conn.ok()) return Reply{};
    conn.send(method + " " + target + " HTTP/1.1\r\nHost: " + s.host() + "\r\n" + s.bearer() +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
              "\r\nConnection: close\r\n\r\n" + json);
    std::string text = conn.recvUntil("\x01never", limit);
    Reply r;
    if (text.starts_with("HTTP/1.1 ") && text.size() >= 12) {
      r.status = std::stoi(text.substr(9, 3));
      r.rest = text.substr(text.find("\r\n") + 2);
    }
    return r;
  });
}

std::string codexSession(const Running& s) {
  auto v = jsonParse(body(s.post("/v2/sessions", R"({"project": "app", "backend": "codex"})")));
  return v && v->is_object() && v->as_object().contains("id") ? std::string(v->as_object().at("id").as_string())
                                                              : std::string();
}

// sameDispatchSlot: a session ID other than `id` whose sends share its slot of the
// 64-entry dispatch table (the first byte of the ID's SHA-256, masked with 63).
std::string sameDispatchSlot(const std::string& id) {
  auto slot = [](const std::string& s) { return static_cast<unsigned char>(sha256(s)[0]) & 63; };
  for (int i = 0;; ++i) {
    char other[40];
    std::snprintf(other, sizeof other, "6f1c2a4e-0b7d-4c1e-9a2f-%012x", i);
    if (other != id && slot(other) == slot(id)) return other;
  }
}

// A history reload waiting on an app server that never answers holds up no other request:
// the session list and the health check answer while it waits, and it ends without an
// error once the app server gives up.
TEST(StuckBackendIO, AHistoryReloadWaitingOnASilentCliHoldsUpNoOtherRequest) {
  HomeSandbox sandbox;
  const std::string starts = sandbox.dir / "starts.log", release = sandbox.dir / "release";
  const std::string codex = sandbox.dir / "silent-codex";
  ASSERT_TRUE(writeFileInPlace(codex,
                               "#!/bin/sh\n"
                               "if [ \"$1\" = --version ]; then echo 'codex-cli 0.177.3'; exit 0; fi\n"
                               "echo started >> '" + starts + "'\n"
                               "while [ ! -e '" + release + "' ]; do sleep 0.05; done\n",
                               0755));
  const std::string id = "0f3b2c1d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string meta = writeQueuedSession(
      sandbox, {.id = id, .name = "silent", .project = sandbox.dir / "projects/app", .prompt = "", .backend = "codex"});
  auto v = jsonParse(readFile(meta).value_or(""));
  ASSERT_TRUE(v && v->is_object());
  boost::json::object o = v->as_object();
  o.erase("queue");
  o.erase("acceptedMsgSeq");
  o["cliSessionId"] = "019b0000-0000-7000-8000-000000000001";
  ASSERT_TRUE(writeFileInPlace(meta, jsonEncode(o), 0600));
  ASSERT_TRUE(mkdirAll(sandbox.dir / "projects/app", 0755));
  Running s(sandbox, {"VANTLE_CODEX_BIN=" + codex});
  ASSERT_TRUE(s.ready) << s.server.err();

  auto startCount = [&] {
    const std::string text = readFile(starts).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto before = startCount();
  auto history = later(s, "GET", "/v2/sessions/" + id + "/messages", "");
  ASSERT_TRUE(vantle::testing::waitUntil([&] { return startCount() > before; }, 60s)) << s.server.err();

  const Reply list = s.get("/v2/sessions");
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(body(list), HasSubstr(id));
  EXPECT_EQ(s.get("/health").status, 200);
  // The app server is still silent, so the reload still waits.
  EXPECT_EQ(history.wait_for(0s), std::future_status::timeout) << "the list waited for the reload";

  ASSERT_TRUE(writeFileInPlace(release, "", 0600));
  const Reply shown = history.get();
  EXPECT_EQ(shown.status, 200) << shown.rest;
  EXPECT_THAT(body(shown), HasSubstr(R"("notice":"Codex cannot be reached ()")) << shown.rest;
}

TEST(StuckBackendIO, ASteerStuckInTheAppServerHoldsUpNoOtherSession) {
  HomeSandbox sandbox;
  StuckCodex codex(sandbox, {});  // a turn that runs until it is interrupted
  Running s(sandbox, codex.env());
  ASSERT_TRUE(s.ready) << s.server.err();
  ASSERT_TRUE(mkdirAll(s.projects + "/app", 0755));
  const std::string a = codexSession(s);
  ASSERT_FALSE(a.empty()) << s.server.err();
  ASSERT_EQ(s.post("/v2/sessions/" + a + "/send", R"({"txnId": "t1", "text": "first"})").status, 200);
  ASSERT_TRUE(s.server.waitForLog("[" + a + "] codex turn ", 60s)) << s.server.err();

  // The second message is steered into the running turn, and the app server sits on it.
  auto steering = later(s, "POST", "/v2/sessions/" + a + "/send", R"({"txnId": "t2", "text": "second"})");
  ASSERT_TRUE(codex.waitFor("steer")) << s.server.err();

  // Meanwhile another session whose sends share the first one's dispatch slot is served.
  const std::string b = sameDispatchSlot(a);
  ASSERT_EQ(s.post("/v2/sessions", R"({"sessionId": ")" + b + R"(", "project": "app"})").status, 200);
  Reply other = later(s, "POST", "/v2/sessions/" + b + "/send", R"({"txnId": "t3", "text": "elsewhere"})").get();
  EXPECT_EQ(other.status, 200) << other.rest;
  EXPECT_EQ(s.get("/v2/sessions").status, 200);

  // Only now does the app server take the steer: it was still waiting, so it went in.
  codex.letGo();
  Reply steered = steering.get();
  EXPECT_EQ(steered.status, 200) << steered.rest;
  EXPECT_TRUE(s.server.waitForLog("[" + a + "] steered a user message into codex turn ")) << s.server.err();
  EXPECT_THAT(s.server.err(), Not(HasSubstr("codex steer failed")));
}

TEST(StuckBackendIO, AnAnswerStuckInTheAppServerHoldsUpNoOtherEvent) {
  HomeSandbox sandbox;
  const std::string question =
      R"("method": "item/tool/requestUserInput", "params": {"threadId": "$THREAD", "turnId": "$TURN", "itemId": "q", )"
      R"("questions": [{"id": "name", "header": "Name", "question": "Name?", "options": null}]}})";
  StuckCodex codex(sandbox,
                   {R"({"id": 90, )" + question, R"({"deafOn": "AAAAAAAAAAAAAAAA"})", R"({"awaitDeaf": true})",
                    // What the app server says while our answer is stuck in its input.
                    R"({"id": 91, )" + question,
                    R"({"method": "item/started", "params": {"threadId": "$THREAD", "turnId": "$TURN", "item": {"type": "agentMessage", "id": "m1", "text": ""}}})",
                    R"({"method": "item/agentMessage/delta", "params": {"threadId": "$THREAD", "turnId": "$TURN", "itemId": "m1", "delta": "while you answer"}})"});
  Running s(sandbox, codex.env());
  ASSERT_TRUE(s.ready) << s.server.err();
  ASSERT_TRUE(mkdirAll(s.projects + "/app", 0755));
  const std::string a = codexSession(s);
  ASSERT_FALSE(a.empty()) << s.server.err();
  Events events(s.port, s.token);
  ASSERT_TRUE(events.next("hello"));
  ASSERT_EQ(s.post("/v2/sessions/" + a + "/send", R"({"txnId": "t1", "text": "ask me"})").status, 200);
  ASSERT_TRUE(events.next("permission_request", a)) << s.server.err();

  // An answer far larger than a pipe holds: the app server stops reading in the middle.
  const std::string answer = R"({"behavior": "allow", "updatedInput": {"answers": {"name": ")" +
                             std::string(600000, 'A') + R"("}}})";
  auto answering = later(s, "POST", "/v2/sessions/" + a + "/permission", answer);
  ASSERT_TRUE(codex.waitFor("deaf")) << s.server.err();

  // The app server's next request and events still reach the phone.
  EXPECT_TRUE(events.next("stream", "while you answer", 30s)) << s.server.err();
  codex.letGo();
  Reply answered = answering.get();
  EXPECT_EQ(answered.status, 200) << answered.rest;
  EXPECT_TRUE(events.next("permission_request", "codex-91")) << s.server.err();
}

}  // namespace
}  // namespace vantle
