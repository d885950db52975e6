// End-to-end: `vantle run` with a Cursor session on the real codex-acp agent (behind
// tests/fakes/acp_api_key_first.js, which puts its API-key login first), whose model is the
// fake Responses API: a turn, a stop, a permission, and the history over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/process_tree.h"
#include "agent/platform/test_support.h"
#include "e2e_support.h"
#include "running_server.h"
#include "tests/fakes/fake_responses_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

std::string npmBin(const std::string& name) {
  return std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/" + name;
}

// AcpSandbox: the sandbox, codex-acp's Codex home and a temporary folder outside /tmp
// (Codex's command sandbox may give its commands a /tmp of their own).
struct AcpSandbox {
  AcpSandbox() {
    EXPECT_TRUE(mkdirAll(project, 0755));
    EXPECT_TRUE(mkdirAll(codexHome, 0700));
    EXPECT_TRUE(writeFileInPlace(codexHome + "/config.toml", testing::codexConfigToml(api), 0600));
    std::string pattern = std::string(VANTLE_BINARY_DIR) + "/acp-run-XXXXXX";
    if (::mkdtemp(pattern.data())) tmp = pattern;
    EXPECT_FALSE(tmp.empty());
  }
  ~AcpSandbox() {
    if (!tmp.empty()) (void)removeAllNoFollow(tmp);
  }
  std::vector<std::string> env() const {
    return {"VANTLE_CURSOR_BIN=" + std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/acp_api_key_first.js",
            "ACP_AGENT=" + npmBin("codex-acp"), "CODEX_HOME=" + codexHome, "FAKE_KEY=test",
            "CODEX_API_KEY=test", "TMPDIR=" + tmp};
  }

  testing::FakeResponsesServer api;
  HomeSandbox sandbox;
  std::string project = sandbox.dir / "projects/app";
  std::string codexHome = sandbox.dir / "codex-home";
  std::string tmp;
};

// Phone: what the tests do over HTTP on a running server.
struct Phone {
  Phone(AcpSandbox& box) : Phone(box, box.env()) {}
  Phone(AcpSandbox& box, const std::vector<std::string>& env) : s(box.sandbox, env), events(s.port, s.token) {}

  std::string create(const std::string& project) {
    Reply r = s.post("/v2/sessions", R"({"project":")" + project + R"(","backend":"cursor"})");
    EXPECT_EQ(r.status, 200) << r.rest;
    auto v = jsonParse(body(r));
    return v && v->is_object() && v->as_object().contains("id") ? std::string(v->as_object().at("id").as_string())
                                                                : std::string();
  }
  // send: the message's msgSeq in the send's receipt (0 when refused).
  int64_t send(const std::string& id, const std::string& txn, const std::string& text) {
    Reply r = s.post("/v2/sessions/" + id + "/send",
                     jsonEncode(json::object{{"txnId", txn}, {"text", text}}));
    EXPECT_EQ(r.status, 200) << r.rest;
    auto v = jsonParse(body(r));
    return v && v->is_object() ? toInt64(jsonField(v->as_object(), "msgSeq")) : 0;
  }
  // turnDone: the outcome of the next finished turn.
  std::string turnDone() {
    auto done = events.next("turn_done", "", 180s);
    EXPECT_TRUE(done) << s.server.err();
    if (!done) return {};
    auto v = jsonParse(*done);
    return v && v->is_object() ? jsonString(v->as_object(), "outcome") : std::string();
  }
  // messages: the history, and the message being built after it.
  json::array messages(const std::string& id) {
    Reply r = s.get("/v2/sessions/" + id + "/messages");
    EXPECT_EQ(r.status, 200) << r.rest;
    auto v = jsonParse(body(r));
    if (!v || !v->is_object()) return {};
    const json::value* list = jsonField(v->as_object(), "messages");
    json::array out = list && list->is_array() ? list->as_array() : json::array{};
    if (const json::value* building = jsonField(v->as_object(), "building"); building && building->is_object()) {
      out.push_back(*building);
    }
    return out;
  }
  // stopWhileStreaming: sends `text`, which streams until stopped, and stops it once `tick`
  // came; the msgSeq.
  int64_t stopWhileStreaming(const std::string& id, const std::string& txn, const std::string& text,
                             const std::string& tick, std::vector<std::string>* during) {
    const int64_t seq = send(id, txn, text);
    EXPECT_TRUE(events.next("stream", tick, 120s)) << s.server.err();
    if (during) *during = shownMessages(messages(id));
    EXPECT_EQ(s.post("/v2/sessions/" + id + "/stop", "").status, 200);
    EXPECT_EQ(turnDone(), "interrupted");
    return seq;
  }

  Running s;
  Events events;
};

TEST(CursorAcpRun, ATurnAndAStoppedReplyKeepTheirPlaceInTheHistoryAcrossARestart) {
  AcpSandbox box;
  std::string id;
  int64_t firstStop = 0, stoppedSeq = 0;
  {
    Phone phone(box);
    ASSERT_TRUE(phone.s.ready) << phone.s.server.err();
    id = phone.create("app");
    ASSERT_FALSE(id.empty()) << phone.s.server.err();
    const int64_t first = phone.send(id, "txn-1", "say hello");
    EXPECT_EQ(phone.turnDone(), "ok");

    // Two prompts stopped while they stream; the agent keeps neither reply.
    std::vector<std::string> during;
    firstStop = phone.stopWhileStreaming(id, "txn-2", "[slow] one", "tick 2 ", &during);
    // While it streams the partial is the message being built, and only that.
    EXPECT_EQ(countLines(during, "tick 1 "), 1) << ::testing::PrintToString(during);
    EXPECT_EQ(countLines(during, "assistant streaming: ", "tick 1 "), 1) << ::testing::PrintToString(during);
    std::vector<std::string> after = shownMessages(phone.messages(id));
    EXPECT_EQ(countLines(after, "tick 1 "), 1) << ::testing::PrintToString(after);
    EXPECT_EQ(countLines(after, "assistant interrupted: ", "tick 1 "), 1) << ::testing::PrintToString(after);
    // Stopped later, so that the two partials differ.
    stoppedSeq = phone.stopWhileStreaming(id, "txn-3", "[slow] two", "tick 6 ", nullptr);

    // The last stopped reply once, in its place; the one before went when the next turn
    // started, as on every backend, and a restart shows the same.
    after = shownMessages(phone.messages(id));
    EXPECT_EQ(countLines(after, "tick 1 "), 1) << ::testing::PrintToString(after);
    EXPECT_THAT(after.back(), ::testing::StartsWith(std::to_string(stoppedSeq + 1) + " assistant interrupted: "));
    EXPECT_THAT(after.back(), HasSubstr("tick 6 "));
    // Each message is where its send said it would be.
    EXPECT_THAT(after, ::testing::Contains(std::to_string(first) + " user complete: say hello"));
    EXPECT_THAT(after, ::testing::Contains(std::to_string(firstStop) + " user complete: [slow] one"));
    EXPECT_THAT(after, ::testing::Contains(std::to_string(stoppedSeq) + " user complete: [slow] two"));
    phone.s.server.signal(SIGTERM);
    EXPECT_TRUE(phone.s.server.exitCode(30s).has_value());
  }
  Phone again(box);
  ASSERT_TRUE(again.s.ready) << again.s.server.err();
  std::vector<std::string> reloaded = shownMessages(again.messages(id));
  EXPECT_EQ(countLines(reloaded, "user complete: say hello"), 1) << ::testing::PrintToString(reloaded);
  // codex-acp replays the two prompts back to back, without message IDs. It kept neither
  // partial: the last turn's stays as that turn's interrupted reply.
  EXPECT_EQ(countLines(reloaded, "user complete: [slow] one"), 1) << ::testing::PrintToString(reloaded);
  EXPECT_EQ(countLines(reloaded, "user complete: [slow] two"), 1) << ::testing::PrintToString(reloaded);
  EXPECT_EQ(countLines(reloaded, "tick 1 "), 1) << ::testing::PrintToString(reloaded);
  EXPECT_EQ(countLines(reloaded, "assistant interrupted: ", "tick 1 "), 1) << ::testing::PrintToString(reloaded);
  EXPECT_EQ(countLines(reloaded, "assistant interrupted: ", "tick 6 "), 1) << ::testing::PrintToString(reloaded);

  // A prompt after the restart is a message of its own, however the agent replays them,
  // and it stands where its send said: in the place of the stopped turn's partial.
  const int64_t again4 = again.send(id, "txn-4", "say hello again");
  EXPECT_EQ(again.turnDone(), "ok");
  std::vector<std::string> last = shownMessages(again.messages(id));
  EXPECT_EQ(countLines(last, "user complete: say hello again"), 1) << ::testing::PrintToString(last);
  EXPECT_THAT(last, ::testing::Contains(std::to_string(again4) + " user complete: say hello again"));
  EXPECT_EQ(countLines(last, "user complete: [slow] two"), 1) << ::testing::PrintToString(last);
  again.s.server.signal(SIGTERM);
  EXPECT_TRUE(again.s.server.exitCode(30s).has_value());
}

// times: each message's "ts".
std::vector<int64_t> times(const json::array& messages) {
  std::vector<int64_t> out;
  for (const json::value& m : messages) out.push_back(m.is_object() ? toInt64(jsonField(m.as_object(), "ts")) : -1);
  return out;
}

// A conversation stays readable when its agent is not: after a restart the history the
// agent last read is shown at once, with its times, whether the agent never answers, exits
// at once or is missing; a send that cannot reach it stands after that history; and once
// the agent runs again its replay keeps the times and the order.
TEST(CursorAcpRun, TheHistoryStaysReadableWhenTheAgentIsNot) {
  AcpSandbox box;
  std::string id;
  json::array before;
  {
    Phone phone(box);
    ASSERT_TRUE(phone.s.ready) << phone.s.server.err();
    id = phone.create("app");
    ASSERT_FALSE(id.empty()) << phone.s.server.err();
    phone.send(id, "txn-1", "say hello");
    EXPECT_EQ(phone.turnDone(), "ok");
    before = phone.messages(id);
    phone.s.server.signal(SIGTERM);
    EXPECT_TRUE(phone.s.server.exitCode(30s).has_value());
  }
  ASSERT_EQ(before.size(), 2u) << jsonEncode(before);
  const std::vector<std::string> shownBefore = shownMessages(before);
  const std::string silent = box.sandbox.dir / "silent-agent";
  ASSERT_TRUE(writeFileInPlace(silent, "#!/bin/sh\nexec sleep 600\n", 0755));
  const std::string exiting = box.sandbox.dir / "exiting-agent";
  ASSERT_TRUE(writeFileInPlace(exiting, "#!/bin/sh\necho 'Error: broken install' >&2\nexit 3\n", 0755));
  {
    // With no copy kept yet the first read does not wait for an agent that never answers.
    const std::string copy = box.sandbox.dataDir() + "/.sessions/" + id + ".history.jsonl";
    const std::string saved = readFile(copy).value_or("");
    ASSERT_FALSE(saved.empty());
    ASSERT_TRUE(removeFile(copy));
    std::vector<std::string> env = box.env();
    env[0] = "VANTLE_CURSOR_BIN=" + silent;
    Phone phone(box, env);
    ASSERT_TRUE(phone.s.ready) << phone.s.server.err();
    Reply r = phone.s.get("/v2/sessions/" + id + "/messages");
    EXPECT_EQ(r.status, 200) << r.rest;
    auto page = jsonParse(body(r));
    ASSERT_TRUE(page && page->is_object()) << body(r);
    EXPECT_THAT(jsonString(page->as_object(), "notice"), HasSubstr("Cursor is slow to answer")) << body(r);
    phone.s.server.signal(SIGTERM);
    EXPECT_TRUE(phone.s.server.exitCode(30s).has_value());
    ASSERT_TRUE(writeFileInPlace(copy, saved, 0600));
  }
  for (const std::string& agent : {silent, exiting, box.sandbox.dir / "no-such-agent"}) {
    SCOPED_TRACE(agent);
    std::vector<std::string> env = box.env();
    env[0] = "VANTLE_CURSOR_BIN=" + agent;
    Phone phone(box, env);
    ASSERT_TRUE(phone.s.ready) << phone.s.server.err();
    const json::array shown = phone.messages(id);
    EXPECT_EQ(shownMessages(shown), shownBefore);
    EXPECT_EQ(times(shown), times(before));
    phone.s.server.signal(SIGTERM);
    EXPECT_TRUE(phone.s.server.exitCode(30s).has_value());
  }
  {
    // A send the missing agent never got stands after the history, with why.
    std::vector<std::string> env = box.env();
    env[0] = "VANTLE_CURSOR_BIN=" + (box.sandbox.dir / "no-such-agent");
    Phone phone(box, env);
    ASSERT_TRUE(phone.s.ready) << phone.s.server.err();
    EXPECT_EQ(phone.send(id, "txn-2", "are you there"), 3);
    EXPECT_EQ(phone.turnDone(), "error");
    const std::vector<std::string> shown = shownMessages(phone.messages(id));
    ASSERT_EQ(shown.size(), 4u) << ::testing::PrintToString(shown) << phone.s.server.err();
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 2), shownBefore);
    EXPECT_EQ(shown[2], "3 user complete: are you there");
    EXPECT_THAT(shown[3], ::testing::StartsWith("4 assistant error: "));
    phone.s.server.signal(SIGTERM);
    EXPECT_TRUE(phone.s.server.exitCode(30s).has_value());
  }
  Phone phone(box);
  ASSERT_TRUE(phone.s.ready) << phone.s.server.err();
  phone.send(id, "txn-3", "say hello again");
  EXPECT_EQ(phone.turnDone(), "ok");
  const json::array after = phone.messages(id);
  const std::vector<std::string> shown = shownMessages(after);
  ASSERT_GE(shown.size(), 6u) << ::testing::PrintToString(shown);
  // The replay leaves out the warning the live reply began with.
  EXPECT_EQ(shown[0], shownBefore[0]);
  EXPECT_THAT(shown[1], ::testing::MatchesRegex("2 assistant complete: .*Done\\."));
  const std::vector<int64_t> afterTimes = times(after);
  EXPECT_EQ(std::vector<int64_t>(afterTimes.begin(), afterTimes.begin() + 2), times(before));
  EXPECT_EQ(shown[2], "3 user complete: are you there");
  EXPECT_EQ(shown[4], "5 user complete: say hello again");
  phone.s.server.signal(SIGTERM);
  EXPECT_TRUE(phone.s.server.exitCode(30s).has_value());
}

// A turn whose agent is ended by a signal while the turn's command runs did not finish: it
// ends "error", and the history says why after the reply so far.
TEST(CursorAcpRun, ATurnWhoseAgentIsTerminatedEndsInAnError) {
  AcpSandbox box;
  // Commands may write in the project.
  ASSERT_TRUE(writeFileInPlace(box.codexHome + "/config.toml",
                               "sandbox_mode = \"danger-full-access\"\n" + testing::codexConfigToml(box.api), 0600));
  Phone phone(box);
  ASSERT_TRUE(phone.s.ready) << phone.s.server.err();
  const std::string id = phone.create("app");
  ASSERT_FALSE(id.empty()) << phone.s.server.err();
  phone.send(id, "txn-1", "[long] wait");
  ASSERT_TRUE(vantle::testing::waitUntil([&] { return pathExists(box.project + "/long.ready"); }, 120s))
      << phone.s.server.err();
  // The agent itself, below the launcher npm installs.
  int ended = 0;
  for (pid_t pid : processDescendants(phone.s.server.pid())) {
    const std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    if (cmd.find("/bin/codex-acp") != std::string::npos && cmd.find(".bin/codex-acp") == std::string::npos &&
        ::kill(pid, SIGTERM) == 0) {
      ++ended;
    }
  }
  ASSERT_GT(ended, 0);
  EXPECT_EQ(phone.turnDone(), "error");
  const std::vector<std::string> shown = shownMessages(phone.messages(id));
  EXPECT_EQ(countLines(shown, "assistant interrupted: ", "Cursor prompt failed"), 1) << ::testing::PrintToString(shown);
  phone.s.server.signal(SIGTERM);
  EXPECT_TRUE(phone.s.server.exitCode(30s).has_value());
}

// codex-acp asks before a command that runs outside its sandbox; the phone's answer goes
// back to it, and a denial ends the turn without an error.
TEST(CursorAcpRun, APermissionAnsweredFromThePhone) {
  AcpSandbox box;
  Phone phone(box);
  ASSERT_TRUE(phone.s.ready) << phone.s.server.err();
  const std::string id = phone.create("app");
  ASSERT_FALSE(id.empty()) << phone.s.server.err();
  const std::string made = box.project + "/allowed.txt";
  struct Answer {
    std::string behavior;
    std::string outcome;
    bool runs;
  };
  int txn = 0;
  for (const Answer& a : {Answer{"deny", "empty", false}, Answer{"allow", "ok", true}}) {
    SCOPED_TRACE(a.behavior);
    phone.send(id, "txn-" + std::to_string(++txn), "[touch]");
    auto asked = phone.events.next("permission_request", "", 120s);
    ASSERT_TRUE(asked) << phone.s.server.err();
    EXPECT_THAT(*asked, HasSubstr("touch allowed.txt"));
    EXPECT_FALSE(pathExists(made));
    Reply r = phone.s.post("/v2/sessions/" + id + "/permission",
                           jsonEncode(json::object{{"behavior", a.behavior}}));
    EXPECT_EQ(r.status, 200) << r.rest;
    const std::string outcome = phone.turnDone();
    if (a.behavior == "deny") {
      EXPECT_NE(outcome, "error") << phone.s.server.err();
    } else {
      EXPECT_EQ(outcome, a.outcome) << phone.s.server.err();
    }
    EXPECT_EQ(pathExists(made), a.runs);
  }
  phone.s.server.signal(SIGTERM);
  EXPECT_TRUE(phone.s.server.exitCode(30s).has_value());
}

}  // namespace
}  // namespace vantle
