// End-to-end: the main road over HTTP. A message posted to a session's send route runs as
// a real Claude Code turn against the fake model server, the live stream shows it, the
// settled history pages back, a repeated transaction stays one message across a restart,
// and Bash permission prompts wait for the phone's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "e2e_support.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

constexpr const char* kSession = "5a1c2a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";

json::object parseObject(const std::string& text) {
  auto v = jsonParse(text);
  return v && v->is_object() ? v->as_object() : json::object{};
}

// Agent: `vantle run` on the sandbox, talking to the fake model server.
struct Agent {
  Agent(HomeSandbox& sandbox, testing::FakeModelServer& model)
      : port(testutil::freePort()),
        server(sandbox, port, claudeServerEnv(sandbox, model)) {
    ready = waitHealthy(server, port);
    token = readText(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  }

  // post: one POST with a JSON body; the status and the body of the reply.
  std::pair<int, std::string> post(const std::string& target, const std::string& body) {
    testutil::RawConn conn(port);
    conn.send("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
              "\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    std::string text = conn.recvUntil("\x01never", kReplyLimit);
    Reply r;
    if (text.starts_with("HTTP/1.1 ") && text.size() >= 12) {
      r.status = std::stoi(text.substr(9, 3));
      r.rest = text.substr(text.find("\r\n") + 2);
    }
    return {r.status, e2e::body(r)};
  }
  std::pair<int, std::string> send(const std::string& body) {
    return post(std::string("/v2/sessions/") + kSession + "/send", body);
  }
  std::pair<int, std::string> answer(const std::string& body) {
    return post(std::string("/v2/sessions/") + kSession + "/permission", body);
  }
  json::object messages(const std::string& query = "") {
    Reply r = request(port, std::string("/v2/sessions/") + kSession + "/messages" + query,
                      "localhost", "Authorization: Bearer " + token + "\r\n");
    EXPECT_EQ(r.status, 200) << r.rest;
    return parseObject(e2e::body(r));
  }
  void stop() {
    server.signal(SIGTERM);
    EXPECT_EQ(server.exitCode(std::chrono::seconds(30)), 0);
  }

  int port;
  Server server;
  bool ready = false;
  std::string token;
};

// userTexts: the text of every user message of a messages reply.
std::vector<std::string> userTexts(const json::object& reply) {
  std::vector<std::string> out;
  for (const auto& m : reply.at("messages").as_array()) {
    if (m.at("role") != "user") continue;
    std::string text;
    for (const auto& b : m.at("content").as_array()) {
      if (b.at("type") == "text") text += std::string(b.at("text").as_string());
    }
    out.push_back(text);
  }
  return out;
}

std::string projectWith(HomeSandbox& sandbox) {
  const std::string project = sandbox.dir / "project";
  const std::string sessions = joinPath(sandbox.dataDir(), ".sessions");
  EXPECT_TRUE(mkdirAll(project, 0755));
  EXPECT_TRUE(mkdirAll(sessions, 0700));
  // The session as the session manager writes it: never sent to yet.
  json::object meta{{"id", kSession},
                    {"name", "road"},
                    {"project", project},
                    {"permissionMode", "default"},
                    {"createdAt", "2026-01-01T00:00:00Z"},
                    {"updatedAt", "2026-01-01T00:00:00Z"},
                    {"messageCount", 0}};
  EXPECT_TRUE(writeFileInPlace(joinPath(sessions, std::string(kSession) + ".meta.json"),
                               jsonEncode(meta), 0644));
  return project;
}

// Road: a running agent on a fresh sandbox with a session never sent to, and its live
// stream past the greeting.
struct Road {
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model{modelDir.path()};
  HomeSandbox sandbox;
  std::string project = projectWith(sandbox);
  Agent agent{sandbox, model};
  Events events{agent.port, agent.token};

  bool ready() { return agent.ready && events.next("hello"); }
};

TEST(MessageAPI, SendRunsATurnOnceAcrossRepeatsAndARestart) {
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  HomeSandbox sandbox;
  projectWith(sandbox);
  const std::string hello = R"({"txnId":"txn-1","text":"hello over http","clientId":"phone-1"})";
  std::string receipt;
  {
    Agent agent(sandbox, model);
    ASSERT_TRUE(agent.ready) << agent.server.err();
    Events events(agent.port, agent.token);
    ASSERT_TRUE(events.next("hello"));
    auto [status, body] = agent.send(hello);
    ASSERT_EQ(status, 200) << body;
    receipt = body;
    EXPECT_EQ(body, R"({"txnId":"txn-1","clientId":"phone-1","msgSeq":1})" "\n");
    auto user = events.next("user_message");
    ASSERT_TRUE(user);
    EXPECT_THAT(*user, HasSubstr(R"("text":"hello over http")"));
    ASSERT_TRUE(events.next("turn_done", R"("outcome":"ok")")) << agent.server.err();

    // The completion goes on a moment after its turn_done event: the history is refreshed,
    // then the session stops processing.
    auto page = agent.messages();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         page.at("processing") != false && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      page = agent.messages();
    }
    EXPECT_EQ(userTexts(page), std::vector<std::string>{"hello over http"});
    EXPECT_THAT(jsonEncode(page.at("messages")), HasSubstr("Hello from the fake model."));
    EXPECT_EQ(page.at("processing"), false);
    EXPECT_TRUE(page.contains("rev"));
    // Up to date: asking from the stable point with the rev gives nothing new.
    auto delta = agent.messages("?from=" + std::to_string(page.at("stable").to_number<int64_t>()) +
                                "&rev=" + std::string(page.at("rev").as_string()));
    EXPECT_FALSE(delta.contains("reset"));
    EXPECT_TRUE(delta.at("messages").as_array().empty());

    auto again = agent.send(R"({"txnId":"txn-1","text":"hello over http"})");
    EXPECT_EQ(again.second, receipt);
    EXPECT_EQ(userTexts(agent.messages()), std::vector<std::string>{"hello over http"});
    agent.stop();
  }
  const size_t modelCalls = model.messageRequests().size();
  {
    Agent agent(sandbox, model);
    ASSERT_TRUE(agent.ready) << agent.server.err();
    auto again = agent.send(hello);
    EXPECT_EQ(again.first, 200);
    EXPECT_EQ(again.second, receipt);
    EXPECT_EQ(userTexts(agent.messages()), std::vector<std::string>{"hello over http"});
    // Bad requests on the running server.
    EXPECT_EQ(agent.post("/v2/sessions/no-such-session/send", hello).first, 404);
    EXPECT_EQ(agent.send("{not json").first, 400);
    EXPECT_EQ(agent.send(R"({"text":["x"]})").first, 400);
    EXPECT_EQ(agent.answer(R"({"behavior":"allow","requestId":"gone"})").first, 409);
    agent.stop();
  }
  EXPECT_EQ(model.messageRequests().size(), modelCalls);
}

// Messages sent into a running turn, then a stop: the stop's interrupt clears the CLI's
// own queue, so each message either reached the model or stands in the history, once,
// followed (after the others not read) by the error that says it was not read; no
// pending line is left for it. The turn waits on a permission prompt meanwhile, so the
// CLI takes none of them up before the stop.
TEST(MessageAPI, StopLeavesEverySteeredMessageReadOrMarkedUnread) {
  Road road;
  ASSERT_TRUE(road.ready()) << road.agent.server.err();
  Agent& agent = road.agent;
  Events& events = road.events;
  ASSERT_EQ(agent.send(R"({"txnId":"ask","text":"[[bash:touch waited.txt]]"})").first, 200);
  ASSERT_TRUE(events.next("permission_request", R"("toolName":"Bash")")) << agent.server.err();
  const std::vector<std::string> steers = {"steer one", "steer two", "steer three"};
  for (size_t i = 0; i < steers.size(); ++i) {
    auto sent = agent.send(R"({"txnId":"steer-)" + std::to_string(i) + R"(","text":")" + steers[i] + R"("})");
    ASSERT_EQ(sent.first, 200) << sent.second;
  }
  ASSERT_EQ(agent.post(std::string("/v2/sessions/") + kSession + "/stop", "{}").first, 200);
  ASSERT_TRUE(events.next("turn_done", R"("outcome":"interrupted")")) << agent.server.err();
  json::object page = agent.messages();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       page.at("processing") != false && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    page = agent.messages();
  }
  const std::vector<std::string> shown = shownMessages(page.at("messages").as_array());
  const std::string modelSaw = road.model.userTextSent();
  const std::string pending =
      readText(joinPath(road.sandbox.dataDir(), std::string(".sessions/") + kSession + ".pending.jsonl")).value_or("");
  int unread = 0;
  for (const std::string& steer : steers) {
    SCOPED_TRACE(steer);
    auto at = std::find_if(shown.begin(), shown.end(), [&](const std::string& l) {
      return l.find(" user ") != std::string::npos && l.find(steer) != std::string::npos;
    });
    ASSERT_NE(at, shown.end()) << ::testing::PrintToString(shown);
    EXPECT_EQ(countLines(shown, steer), 1) << ::testing::PrintToString(shown);
    const bool reached = modelSaw.find(steer) != std::string::npos;
    const bool marked = notRunMarks(shown)[static_cast<size_t>(at - shown.begin())];
    EXPECT_NE(reached, marked) << ::testing::PrintToString(shown);
    unread += marked;
    EXPECT_THAT(pending, Not(HasSubstr(steer)));
  }
  EXPECT_EQ(unread, 3) << "the CLI took up a message while its turn waited for an answer";
  agent.stop();
}

// settledPage: the history once the session is idle and its last message is a reply.
json::object settledPage(Agent& agent) {
  json::object page = agent.messages();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end; page = agent.messages()) {
    const auto& messages = page.at("messages").as_array();
    if (page.at("processing") == false && !messages.empty() && messages.back().at("role") == "assistant") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return page;
}

// Phones sending at once into a running turn, one streaming its reply or one waiting on a
// prompt: the CLI answers the turn first and may join what it was sent meanwhile into one
// user record (it does after a prompt), yet each message stands as its own entry at the
// number its receipt and its live event gave it, also after a restart.
TEST(MessageAPI, SendsIntoARunningTurnStandAtTheirReceiptsPlaces) {
  struct Case {
    std::string name;
    std::string first;
    std::string running;  // the event that shows the turn running, and what it holds
    std::string with;
  } cases[] = {
      {"streaming", "Tell me a long story. [[slow]]", "stream", "slow slow"},
      {"waiting on a prompt", "[[bash:touch asked.txt]]", "permission_request", R"("toolName":"Bash")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    ASSERT_TRUE(road.ready()) << road.agent.server.err();
    Agent& agent = road.agent;
  Events& events = road.events;
    ASSERT_EQ(agent.send(jsonEncode(json::object{{"txnId", "first"}, {"text", c.first}})).first, 200);
    auto running = events.next(c.running, c.with);
    ASSERT_TRUE(running) << agent.server.err();
    const std::vector<std::string> steers = {"phone one", "phone two", "phone three"};
    std::vector<int64_t> receipts(steers.size());
    std::vector<std::thread> phones;
    for (size_t i = 0; i < steers.size(); ++i) {
      phones.emplace_back([&, i] {
        auto sent = agent.send(R"({"txnId":"phone-)" + std::to_string(i) + R"(","text":")" + steers[i] + R"("})");
        EXPECT_EQ(sent.first, 200) << sent.second;
        receipts[i] = toInt64(jsonField(parseObject(sent.second), "msgSeq"));
      });
    }
    for (std::thread& t : phones) t.join();
    std::map<std::string, int64_t> announced;
    while (announced.size() < steers.size()) {
      auto user = events.next("user_message", "phone ");
      ASSERT_TRUE(user) << agent.server.err();
      json::object o = parseObject(*user);
      announced[jsonString(o, "text")] = toInt64(jsonField(o, "msgSeq"));
    }
    if (c.running == "permission_request") {
      const std::string requestId = jsonString(parseObject(*running), "requestId");
      EXPECT_EQ(agent.answer(R"({"behavior":"allow","requestId":")" + requestId + R"("})").first, 200);
    }
    for (size_t i = 0; i < steers.size(); ++i) EXPECT_EQ(announced[steers[i]], receipts[i]) << steers[i];
    // Each at its receipt's place, as its own entry, once the CLI's records show them all.
    const std::string pendingPath =
        joinPath(road.sandbox.dataDir(), std::string(".sessions/") + kSession + ".pending.jsonl");
    auto placed = [&](const std::vector<std::string>& shown) {
      for (size_t i = 0; i < steers.size(); ++i) {
        SCOPED_TRACE(steers[i]);
        ASSERT_GE(receipts[i], 1);
        ASSERT_LE(static_cast<size_t>(receipts[i]), shown.size()) << ::testing::PrintToString(shown);
        EXPECT_EQ(shown[receipts[i] - 1], std::to_string(receipts[i]) + " user complete: " + steers[i])
            << ::testing::PrintToString(shown);
        EXPECT_EQ(countLines(shown, " user ", steers[i]), 1) << ::testing::PrintToString(shown);
      }
    };
    json::object page = settledPage(agent);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         pathExists(pendingPath) && std::chrono::steady_clock::now() < end;) {
      page = settledPage(agent);
    }
    EXPECT_FALSE(pathExists(pendingPath)) << readText(pendingPath).value_or("");
    placed(shownMessages(page.at("messages").as_array()));
    agent.stop();
    Agent restarted(road.sandbox, road.model);
    ASSERT_TRUE(restarted.ready) << restarted.server.err();
    placed(shownMessages(restarted.messages().at("messages").as_array()));
    restarted.stop();
  }
}

TEST(MessageAPI, BashPromptWaitsForTheAnswerAllowRunsDenyDoesNot) {
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  HomeSandbox sandbox;
  const std::string project = projectWith(sandbox);
  Agent agent(sandbox, model);
  ASSERT_TRUE(agent.ready) << agent.server.err();
  Events events(agent.port, agent.token);
  ASSERT_TRUE(events.next("hello"));

  struct Case {
    const char* behavior;
    const char* file;
    bool runs;
  } cases[] = {{"allow", "allowed.txt", true}, {"deny", "denied.txt", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behavior);
    std::string txn = "bash-" + std::to_string(++n);
    auto sent = agent.send(R"({"txnId":")" + txn + R"(","text":"[[bash:touch )" + c.file + R"(]]"})");
    ASSERT_EQ(sent.first, 200) << sent.second;
    auto prompt = events.next("permission_request", R"("toolName":"Bash")");
    ASSERT_TRUE(prompt) << agent.server.err();
    json::object request = parseObject(*prompt);
    std::string requestId(request.at("requestId").as_string());
    EXPECT_FALSE(pathExists(joinPath(project, c.file)));  // waits for the answer

    auto wrong = agent.answer(R"({"behavior":"allow","requestId":"not-this-one"})");
    EXPECT_EQ(wrong.first, 409);
    EXPECT_EQ(wrong.second, R"({"error":"Permission request changed"})" "\n");
    auto answered = agent.answer(R"({"behavior":")" + std::string(c.behavior) +
                                 R"(","requestId":")" + requestId + R"("})");
    EXPECT_EQ(answered.first, 200) << answered.second;
    ASSERT_TRUE(events.next("permission_resolved", requestId));
    ASSERT_TRUE(events.next("turn_done")) << agent.server.err();
    EXPECT_EQ(pathExists(joinPath(project, c.file)), c.runs);
    // Answered once: the same answer again finds nothing shown.
    EXPECT_EQ(agent.answer(R"({"behavior":"allow","requestId":")" + requestId + R"("})").first,
              409);
  }
  agent.stop();
}

}  // namespace
}  // namespace vantle
