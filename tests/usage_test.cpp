// End-to-end: "/usage" of the running server over the CLIs' own logs, cross-checked
// against ccusage, an independent counter of the Claude CLI's transcripts.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "agent/platform/json.h"
#include "agent/usage/log_generator.h"
#include "e2e_support.h"
#include "fakes/fake_responses_server.h"

namespace vantle {
namespace {

using namespace e2e;
namespace json = boost::json;

const std::string kCCUsage = std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/ccusage";
// A zone with daylight saving time, so that local dates are not UTC dates.
const char* kZone = "America/New_York";

// zoneDate: the date of `t` in kZone.
std::string zoneDate(std::chrono::system_clock::time_point t) {
  vantle::testing::ScopedEnv env;
  env.set("TZ", kZone);
  tzset();
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  env.set("TZ", std::nullopt);
  tzset();
  return buf;
}

struct Running {
  explicit Running(HomeSandbox& sandbox, std::vector<std::string> env = {})
      : port(testutil::freePort()), server(sandbox, port, withZone(std::move(env))) {
    ready = waitHealthy(server, port);
    token = readText(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  }
  static std::vector<std::string> withZone(std::vector<std::string> env) {
    env.push_back(std::string("TZ=") + kZone);
    return env;
  }
  Reply get(const std::string& target) const {
    return request(port, target, "localhost:" + std::to_string(port),
                   "Authorization: Bearer " + token + "\r\n");
  }
  int port;
  Server server;
  bool ready = false;
  std::string token;
};

json::object usageOf(const Running& r) {
  Reply reply = r.get("/v2/usage");
  EXPECT_EQ(reply.status, 200);
  auto v = jsonParse(body(reply));
  return v && v->is_object() ? v->as_object() : json::object{};
}

// Totals: "date model" to input, output, cache read, cache write.
using Totals = std::map<std::string, std::array<int64_t, 4>>;

Totals ourClaudeTotals(const json::object& reply) {
  Totals t;
  const json::array* days = jsonArray(*jsonObject(reply, "usage"), "days");
  if (!days) return t;
  for (const json::value& row : *days) {
    const json::object& o = row.as_object();
    if (jsonString(o, "backend") != "claude") continue;
    auto& v = t[jsonString(o, "date") + " " + jsonString(o, "model")];
    v[0] += toInt64(jsonField(o, "input"));
    v[1] += toInt64(jsonField(o, "output"));
    v[2] += toInt64(jsonField(o, "cacheRead"));
    v[3] += toInt64(jsonField(o, "cacheWrite"));
  }
  return t;
}

// ccusageTotals: ccusage's daily breakdown, its model names cut of their date stamps as
// ours are.
Totals ccusageTotals(const HomeSandbox& sandbox) {
  SpawnOptions opt{.argv = {kCCUsage, "claude", "daily", "--json", "--breakdown", "--offline",
                            "-z", kZone},
                   .env = std::vector<std::string>{"HOME=" + sandbox.home(),
                                                   "CLAUDE_CONFIG_DIR=" + sandbox.home() + "/.claude",
                                                   "PATH=/usr/bin:/bin", std::string("TZ=") + kZone}};
  auto run = runWithTimeout(opt, 120s);
  EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().message());
  Totals t;
  if (!run) return t;
  auto v = jsonParse(run->out);
  EXPECT_TRUE(v && v->is_object()) << run->out.substr(0, 500);
  if (!v || !v->is_object()) return t;
  for (const json::value& day : *jsonArray(v->as_object(), "daily")) {
    const json::object& d = day.as_object();
    for (const json::value& m : *jsonArray(d, "modelBreakdowns")) {
      const json::object& o = m.as_object();
      std::string model = jsonString(o, "modelName");
      if (model.size() > 9 && model[model.size() - 9] == '-') model.resize(model.size() - 9);
      auto& v4 = t[jsonString(d, "date") + " " + model];
      v4[0] += toInt64(jsonField(o, "inputTokens"));
      v4[1] += toInt64(jsonField(o, "outputTokens"));
      v4[2] += toInt64(jsonField(o, "cacheReadTokens"));
      v4[3] += toInt64(jsonField(o, "cacheCreationTokens"));
    }
  }
  return t;
}

TEST(Usage, ClaudeTotalsEqualCCUsagePerDayAndModel) {
  HomeSandbox sandbox;
  const std::string projects = sandbox.home() + "/.claude/projects";
  usage::testing::writeClaudeLogs(projects, {.files = 12, .fileBytes = 200 << 10, .days = 8});
  // One request written into two files under two message IDs: we know a request by its
  // request ID and count it once; ccusage, which knows it by message and request ID
  // together, counts it in both files.
  const auto repeatedAt = std::chrono::system_clock::now() - std::chrono::hours(30);
  (void)mkdirAll(projects + "/-home-user-extra", 0755);
  for (const char* name : {"one", "two"}) {
    ASSERT_TRUE(core::testing::writeText(
        projects + "/-home-user-extra/" + name + ".jsonl",
        usage::testing::claudeAssistantLine(usage::testing::stamp(repeatedAt), "req_repeated",
                                            std::string("msg_") + name,
                                            "claude-sonnet-4-5-20250929", 100, 10, 1000, 50, "x")));
  }

  Running r(sandbox);
  ASSERT_TRUE(r.ready) << r.server.err();
  Totals ours = ourClaudeTotals(usageOf(r));
  Totals theirs = ccusageTotals(sandbox);
  ASSERT_FALSE(theirs.empty());
  // The one documented difference: the repeated request, once more in ccusage's totals.
  const std::string repeated = zoneDate(repeatedAt) + " claude-sonnet-4-5";
  ASSERT_TRUE(theirs.count(repeated));
  auto& v = theirs[repeated];
  v[0] -= 100, v[1] -= 10, v[2] -= 1000, v[3] -= 50;
  EXPECT_EQ(ours, theirs);
}

TEST(Usage, ReplyCarriesRowsLimitsAndTheAgent) {
  HomeSandbox sandbox;
  auto fixture = readText(std::string(VANTLE_SOURCE_DIR) + "/agent/usage/testdata/rollout-codex.jsonl");
  ASSERT_TRUE(fixture);
  const std::string codexDir = sandbox.home() + "/.codex/sessions/2026/12/15";
  (void)mkdirAll(codexDir, 0755);
  ASSERT_TRUE(core::testing::writeText(codexDir + "/rollout-fixture.jsonl", *fixture));
  usage::testing::writeClaudeLogs(sandbox.home() + "/.claude/projects", {.files = 2, .days = 2});

  Running r(sandbox);
  ASSERT_TRUE(r.ready) << r.server.err();
  EXPECT_EQ(r.get("/v2/usage").status, 200);
  RawConn post(r.port);
  post.send("POST /api/usage HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + r.token +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::string postReply = post.recvUntil("\x01never", kReplyLimit);
  EXPECT_TRUE(postReply.starts_with("HTTP/1.1 405")) << postReply;
  EXPECT_NE(postReply.find(R"({"error":"method not allowed"})"), std::string::npos);

  json::object reply = usageOf(r);
  const json::object& use = *jsonObject(reply, "usage");
  EXPECT_TRUE(jsonBool(use, "ready"));
  EXPECT_EQ(jsonString(use, "today").size(), 10u);
  EXPECT_FALSE(jsonArray(use, "days")->empty());
  const json::object& agent = *jsonObject(reply, "agent");
  EXPECT_EQ(jsonString(agent, "os"), "Linux");
  EXPECT_EQ(toInt64(jsonField(agent, "sessions")), 0);
  EXPECT_EQ(toInt64(jsonField(agent, "running")), 0);
  for (const json::value& b : *jsonArray(reply, "backends")) {
    EXPECT_FALSE(b.as_object().contains("models"));
  }
  // The Codex record comes from the rollout log, whatever its age.
  const json::array& limits = *jsonArray(reply, "limits");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(jsonString(limits[0].as_object(), "backend"), "codex");
  EXPECT_EQ(jsonArray(limits[0].as_object(), "windows")->size(), 2u);
  // The index is written beside the other data files, just after the scan's reply.
  std::optional<std::string> index;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !index && std::chrono::steady_clock::now() < until;) {
    index = readText(sandbox.dataDir() + "/usage-index.json");
    if (!index) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->starts_with(R"({"version":1,"files":{")"));
}

// The real Codex CLI against the fake Responses API: its rollout log under CODEX_HOME
// gives the Codex rows and the Codex limit record.
TEST(Usage, CodexRowsFromTheRealCLIUnderCodexHome) {
  auto api = std::make_unique<vantle::testing::FakeResponsesServer>();  // before PATH changes
  HomeSandbox sandbox;
  const std::string codexHome = sandbox.dir / "codex-home", project = sandbox.dir / "project";
  (void)mkdirAll(codexHome, 0700);
  (void)mkdirAll(project, 0755);
  vantle::testing::codexExec(*api, sandbox.home(), codexHome, project, {"Say hello."});
  api.reset();
  Running r(sandbox, {"CODEX_HOME=" + codexHome});
  ASSERT_TRUE(r.ready) << r.server.err();
  json::object reply = usageOf(r);
  const json::array& days = *jsonArray(*jsonObject(reply, "usage"), "days");
  ASSERT_EQ(days.size(), 1u) << jsonEncode(reply);
  const json::object& row = days[0].as_object();
  EXPECT_EQ(jsonString(row, "backend"), "codex");
  EXPECT_EQ(jsonString(row, "model"), "gpt-5");
  // 1000 input tokens of which 400 were cached, 20 output tokens, one request.
  EXPECT_EQ(toInt64(jsonField(row, "input")), 600);
  EXPECT_EQ(toInt64(jsonField(row, "cacheRead")), 400);
  EXPECT_EQ(toInt64(jsonField(row, "output")), 20);
  EXPECT_EQ(toInt64(jsonField(row, "requests")), 1);
  EXPECT_GT(jsonNumber(*jsonField(row, "cost")).value_or(0), 0);
  const json::array& limits = *jsonArray(reply, "limits");
  ASSERT_EQ(limits.size(), 1u);
  const json::array& windows = *jsonArray(limits[0].as_object(), "windows");
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(jsonString(windows[0].as_object(), "id"), "five_hour");
  EXPECT_EQ(jsonNumber(*jsonField(windows[0].as_object(), "usedPercent")), 11.0);
  EXPECT_EQ(jsonString(windows[1].as_object(), "id"), "seven_day");
}

}  // namespace
}  // namespace vantle
