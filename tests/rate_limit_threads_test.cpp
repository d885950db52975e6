// End-to-end: a real Claude Code turn on a subscription login reports the account's rate
// limits, which the server keeps in rate-limit.json and shows in /info; its transcript is
// then listed as a resumable thread of the project.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "e2e_support.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

// Started: one `vantle run` of the sandbox, stopped at the end of the scope.
struct Started {
  Started(HomeSandbox& sandbox, const std::vector<std::string>& env)
      : port(testutil::freePort()), server(sandbox, port, env) {
    ready = waitHealthy(server, port);
    token = readText(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  }
  ~Started() {
    server.signal(SIGTERM);
    (void)server.exitCode(30s);
  }
  json::value get(const std::string& target) {
    Reply r = request(port, target, "localhost:" + std::to_string(port),
                      "Authorization: Bearer " + token + "\r\n");
    EXPECT_EQ(r.status, 200) << target << " " << body(r);
    auto v = jsonParse(body(r));
    return v ? *v : json::value();
  }

  int port;
  Server server;
  bool ready = false;
  std::string token;
};

TEST(RateLimitAndThreads, RealCliReportsLimitsAndItsTranscriptIsAThread) {
  // Started before the sandbox narrows PATH, so that node is found.
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  HomeSandbox sandbox;
  const std::string projects = sandbox.dir / "projects";
  ASSERT_TRUE(mkdirAll(joinPath(projects, "app"), 0755));
  // A dummy subscription token: the CLI reports limits only for such a login.
  const std::vector<std::string> env = claudeServerEnv(sandbox, model, "CLAUDE_CODE_OAUTH_TOKEN=dummy");
  const std::string limitFile = joinPath(sandbox.dataDir(), "rate-limit.json");
  {
    Started s(sandbox, env);
    ASSERT_TRUE(s.ready) << s.server.err();
    EXPECT_FALSE(s.get("/v2/info").as_object().contains("rateLimit"));
    EXPECT_EQ(s.get("/v2/threads?project=app"), json::array{});
  }
  EXPECT_FALSE(pathExists(limitFile));

  // A queued message runs as soon as the server starts.
  const std::string id = "7a1c2a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";
  const std::string metaPath = writeQueuedSession(
      sandbox, {.id = id, .name = "limits", .project = "app", .prompt = "limits please [[ratelimit]]"});
  // A workflow run of this session, in the folder the CLI keeps beside its transcript; its
  // agent never reports a result, so the run is still shown after the turn.
  std::string projectFolder = joinPath(projects, "app");
  for (char& c : projectFolder) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const std::string run = sandbox.home() + "/.claude/projects/" + projectFolder + "/" + id +
                          "/subagents/workflows/wf_e2e";
  ASSERT_TRUE(mkdirAll(run, 0755));
  ASSERT_TRUE(writeFileInPlace(run + "/journal.jsonl", "{\"type\":\"started\",\"agentId\":\"A1\"}\n", 0644));
  {
    Started s(sandbox, env);
    ASSERT_TRUE(s.ready) << s.server.err();
    ASSERT_FALSE(waitForTurnEnd(metaPath).empty()) << s.server.err();

    const json::value info = s.get("/v2/info");
    ASSERT_TRUE(info.as_object().contains("rateLimit")) << s.server.err();
    const json::object& limit = info.at("rateLimit").as_object();
    EXPECT_EQ(limit.at("status"), "allowed");
    EXPECT_EQ(limit.at("rateLimitType"), "five_hour");
    EXPECT_EQ(limit.at("resetsAt").to_number<int64_t>(), 1900000000);

    // The file: the same info, keys sorted, and its recording time.
    auto saved = jsonParse(readFile(limitFile).value_or(""));
    ASSERT_TRUE(saved && saved->is_object());
    EXPECT_EQ(jsonEncode(saved->at("info")), jsonEncode(sortedKeysDeep(info.at("rateLimit"))));
    EXPECT_TRUE(saved->at("updatedAt").is_string());
    EXPECT_FALSE(readFile(limitFile).value_or("").ends_with("\n"));
    // A live-event client is greeted with the same state.
    Reply events = request(s.port, "/v2/events", "localhost:" + std::to_string(s.port),
                           "Authorization: Bearer " + s.token + "\r\n", false, "\"type\":\"rate_limit\"}");
    EXPECT_THAT(events.rest, ::testing::HasSubstr("event: rate_limit\ndata: {\"rateLimit\":" +
                                                  jsonEncode(saved->at("info")) + ",\"type\":\"rate_limit\"}"));
    // The watcher started with the turn shows the run and its agent in the session list once
    // it has polled the journal; the turn itself may end before the first poll.
    std::string greeting = events.rest;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         greeting.find("\"wf:wf_e2e:A1\"") == std::string::npos &&
         std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(200ms);
      greeting = request(s.port, "/v2/events", "localhost:" + std::to_string(s.port),
                         "Authorization: Bearer " + s.token + "\r\n", false,
                         "\"type\":\"rate_limit\"}")
                     .rest;
    }
    EXPECT_THAT(greeting, ::testing::HasSubstr("\"wf:wf_e2e:A1\""));
    EXPECT_THAT(greeting, ::testing::HasSubstr("\"wf:wf_e2e\""));

    // The real transcript is listed for the project, as this session.
    json::array threads = s.get("/v2/threads?project=app").as_array();
    ASSERT_EQ(threads.size(), 1u) << jsonEncode(threads);
    const json::object& t = threads[0].as_object();
    EXPECT_EQ(t.at("id"), json::value(id));
    EXPECT_EQ(t.at("project"), "app");
    EXPECT_EQ(t.at("firstMsg"), "limits please [[ratelimit]]");
    EXPECT_FALSE(t.at("model").as_string().empty());
    EXPECT_EQ(t.at("exists"), true);
    EXPECT_EQ(s.get("/v2/threads?backend=claude&project=app"), json::value(threads));
    EXPECT_EQ(s.get("/api/threads?backend=codex&project=app"), json::array{});
  }

  // After a restart the state is only on disk: /info has no rateLimit until a new event.
  {
    Started s(sandbox, env);
    ASSERT_TRUE(s.ready) << s.server.err();
    EXPECT_FALSE(s.get("/v2/info").as_object().contains("rateLimit"));
  }
  EXPECT_TRUE(pathExists(limitFile));
}

}  // namespace
}  // namespace vantle
