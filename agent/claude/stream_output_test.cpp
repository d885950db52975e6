// The stream loop: what is relayed, the in-flight text, result accounting and when the
// CLI's standard input is closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <thread>

#include "agent/claude/claude_backend.h"
#include "agent/claude/rate_limit.h"
#include "agent/claude/stdin_writer.h"
#include "agent/claude/stream_output.h"
#include "agent/claude/transcript_find.h"
#include "agent/core/store/message_store.h"
#include "agent/core/store/store_hooks.h"
#include "agent/core/config/pricing.h"
#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/fs.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;
using core::testing::Wiring;
using core::testing::RecordedEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Input: a fake standard input that records what is written and whether it was closed.
struct Input {
  // mu guards lines and closed, because a delayed close can come from the delay queue's worker
  // while the test thread polls isClosed().
  std::mutex mu;
  std::vector<std::string> lines;
  bool closed = false;
  // Both callbacks capture this, so the Input has to stay at its address and outlive every stream
  // that holds the writer. The writer comes last so that the members its callbacks touch exist
  // first.
  std::shared_ptr<StdinWriter> writer = std::make_shared<StdinWriter>(StdinWriter::Sink{
      .write =
          [this](std::string_view d) {
            std::lock_guard lock(mu);
            lines.emplace_back(d);
            return Status{};
          },
      .close =
          [this] {
            std::lock_guard lock(mu);
            closed = true;
          }});
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

// Polls the condition every 5 ms until it holds or the limit has passed. The last call after the
// loop catches a condition that turned true during the final sleep.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Gives each test a session in the middle of a turn, with one fake input shared by the session and
// the stream, and a recorder for the events sent to clients.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest() {
    session.id = "s1";
    wiring.attach(session);
    session.processing = true;
    // The live text starts as "old" so that a test can see it being cleared. liveText() reads
    // through this optional without a check, so a turn has to be in flight.
    session.inFlightTurn = core::InFlightTurn{.userMsgSeq = 1, .liveText = "old",
                                              .startedAt = std::chrono::system_clock::now()};
    // The session and the stream hold the same writer, which lets a test check both the close
    // itself and that the session lets go of its pointer.
    session.currentStdin = input.writer;
  }
  // Both grace periods default to 100 ms here instead of seconds. Tests that care which one
  // applies pass their own values.
  std::unique_ptr<ClaudeStream> stream(StreamTimings t = {.afterEmptyResult = 100ms,
                                                          .afterSteeredResult = 100ms}) {
    return std::make_unique<ClaudeStream>(session, input.writer,
                                          StreamContext{.hub = nullptr, .askRules = nullptr, .timings = t});
  }
  std::string liveText() {
    std::lock_guard lock(session.mu);
    return session.inFlightTurn->liveText;
  }
  // Gives each relayed event as its number, a space and its data, such as 1 {"type":"a"}. take()
  // empties the recorder, so events of other names are dropped here too. The data is parsed and
  // encoded again, so the escapes in the expected strings are those of jsonEncode.
  std::vector<std::string> streamData() {
    std::vector<std::string> out;
    for (auto& e : recorder.take()) {
      if (e.name != "stream") continue;
      auto v = json::parse(e.data).as_object();
      out.push_back(std::to_string(v["seq"].as_int64()) + " " + vantle::jsonEncode(v["data"]));
    }
    return out;
  }

  Wiring wiring;
  // Refers into wiring, so it has to be declared after it.
  core::testing::EventRecorder& recorder = wiring.events();
  core::Session session;
  Input input;
};

// An ordinary result: one turn and a stop reason keep isFlushResult() from treating it as empty.
constexpr std::string_view kResult =
    R"({"type":"result","subtype":"success","is_error":false,"num_turns":1,"stop_reason":"end_turn"})";

TEST_F(StreamTest, InitCwdAndWorkTreeResultsMoveTheWorkFolder) {
  vantle::testing::TempDir dir;
  ASSERT_TRUE(mkdirAll(dir / "wt", 0755));
  // The project differs from the folder named in the init line; that difference is what makes the
  // stream record a work tree.
  session.project = dir / "project";
  auto s = stream();
  s->handleLine(R"({"type":"system","subtype":"init","cwd":")" + (dir / "wt") + R"("})");
  auto wt = session.worktree.load();
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->path, dir / "wt");
  EXPECT_EQ(session.WorkPath(), dir / "wt");
  // The tool's name stands only in this line; the result that follows carries just the id x1. The
  // two lines therefore have to come in this order with the same id.
  s->handleLine(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"x1","name":"ExitWorktree"}]}})");
  s->handleLine(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"x1"}]},)"
                R"("tool_use_result":{"restoredCwd":")" + (dir / "project") + R"("}})");
  // The restored folder equals the session's project, so no work tree is left.
  EXPECT_FALSE(session.worktree.load());
  EXPECT_EQ(streamData().size(), 3u);  // relayed as well
}

TEST_F(StreamTest, RelaysEveryEventLineButControlAndKeepAlive) {
  auto s = stream();
  for (std::string_view line : {"", "   \t", R"({"type":"keep_alive"})",
                                R"({"type":"control_request","request_id":"r","request":{"subtype":"other"}})",
                                R"({"type":"control_request","request_id":"r"})",
                                R"({"type":"control_cancel_request","request_id":"nope"})",
                                "not json {", "[1,2]",
                                R"( { "type" : "mystery", "a" : "<b> & \"c\"" } )"}) {
    s->handleLine(line);
  }
  // The number is 1 although other lines came before: lines that are not relayed use up no number.
  // The array [1,2] is valid JSON but no object, so it is dropped like the broken line.
  EXPECT_THAT(streamData(), ElementsAre(R"(1 {"type":"mystery","a":"\u003cb\u003e \u0026 \"c\""})"));
  // Nine lines went in and the two blank ones are not counted, which leaves seven. Control,
  // keep-alive and unreadable lines do count.
  EXPECT_EQ(s->lineCount(), 7);
  EXPECT_TRUE(input.lines.empty());  // an unknown control request gets no answer
}

TEST_F(StreamTest, RateLimitEventsAreKeptAndRelayed) {
  RateLimitState limits({});
  // Built directly because the stream() helper leaves rateLimits null, and then nothing would be
  // kept.
  ClaudeStream s(session, input.writer, StreamContext{.rateLimits = &limits});
  s.handleLine(R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":5}})");
  // Only the inner rate_limit_info object is kept, and its keys come out in another order than
  // they arrived. The relayed line below keeps the order it came in.
  EXPECT_EQ(limits.lastRateLimit(), R"({"resetsAt":5,"status":"allowed"})");
  EXPECT_THAT(streamData(), ElementsAre(R"(1 {"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":5}})"));
}

TEST_F(StreamTest, LiveTextAndModelComeFromTheMainAgentOnly) {
  auto s = stream();
  // The start of a new message drops the text left from before, here "old".
  s->handleLine(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})");
  EXPECT_EQ(liveText(), "");
  s->handleLine(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}})");
  // A null parent_tool_use_id means the main agent, just as an absent one does, so "lo" is
  // appended to "Hel". The next line has a parent id and adds nothing.
  s->handleLine(R"({"type":"stream_event","parent_tool_use_id":null,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}}})");
  s->handleLine(R"({"type":"stream_event","parent_tool_use_id":"toolu_1","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"SUB"}}})");
  EXPECT_EQ(liveText(), "Hello");
  s->handleLine(R"({"type":"assistant","parent_tool_use_id":"toolu_1","message":{"model":"sub-model","content":[{"type":"text","text":"x"}]}})");
  // Two rules at once: the model "<synthetic>" is not taken as the session's model, and a message
  // without a text block leaves the live text alone.
  s->handleLine(R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"tool_use"}]}})");
  {
    std::lock_guard lock(session.mu);
    EXPECT_EQ(session.model, "");
    EXPECT_EQ(session.inFlightTurn->liveText, "Hello");
    EXPECT_NE(session.firstTokenAt, std::chrono::system_clock::time_point{});
  }
  // A main-agent message with text sets the model and clears the live text, since the finished
  // message now carries that text itself.
  s->handleLine(R"({"type":"assistant","message":{"model":"claude-opus-5","content":[{"type":"text","text":"Hello"}]}})");
  std::lock_guard lock(session.mu);
  EXPECT_EQ(session.model, "claude-opus-5");
  EXPECT_EQ(session.inFlightTurn->liveText, "");
}

TEST_F(StreamTest, ResultClosesAtOnce) {
  auto s = stream();
  s->handleLine(kResult);
  // No polling is needed: with no steering and no running sub-agent the close happens inside
  // handleLine().
  EXPECT_TRUE(input.isClosed());
  std::lock_guard lock(session.mu);
  EXPECT_EQ(session.currentStdin, nullptr);
}

TEST_F(StreamTest, SteeredResultWaitsForASecondTurn) {
  session.steered = true;
  // The empty-result grace of 10 s lies beyond the 5 s limit of eventually(), so a close armed
  // with the wrong period would fail the test.
  auto s = stream({.afterEmptyResult = 10s, .afterSteeredResult = 300ms});
  s->handleLine(kResult);
  EXPECT_FALSE(input.isClosed());
  EXPECT_TRUE(s->timerPending());
  s->handleLine(R"({"type":"system","subtype":"init"})");  // the second turn begins
  // A cancelled timer has dropped its action, so the input stays open from here on.
  EXPECT_FALSE(s->timerPending());
  EXPECT_FALSE(input.isClosed());
  s->handleLine(kResult);
  // Polling accepts a close at once as well as one after 300 ms.
  EXPECT_TRUE(eventually([&] { return input.isClosed(); }));
}

TEST_F(StreamTest, RepliesToOurRequestsAndJunkDoNotKeepInputOpen) {
  session.steered = true;
  auto s = stream({.afterEmptyResult = 10s, .afterSteeredResult = 200ms});
  // Arms the 200 ms close. The four lines that follow must not cancel it, unlike the init line of
  // a real second turn, or the input would stay open with no result to come.
  s->handleLine(kResult);
  // The CLI's answer to a model change: the replayed command line, then the response.
  s->handleLine(R"({"type":"user","message":{"role":"user","content":"<local-command-stdout>Set model to `m`</local-command-stdout>"},"isReplay":true,"local_command_run":{"command":"model","args":"m"}})");
  s->handleLine(R"({"type":"control_response","response":{"subtype":"success","request_id":"x"}})");
  s->handleLine("garbage");
  s->handleLine(R"({"type":"keep_alive"})");
  EXPECT_TRUE(s->timerPending());
  EXPECT_TRUE(eventually([&] { return input.isClosed(); }));
}

TEST_F(StreamTest, EmptyResultClosesAfterItsGrace) {
  auto s = stream({.afterEmptyResult = 200ms, .afterSteeredResult = 10s});
  // No stop reason and zero turns make this an empty result.
  s->handleLine(R"({"type":"result","is_error":false,"num_turns":0})");
  EXPECT_FALSE(input.isClosed());
  {
    std::lock_guard lock(session.mu);
    // An empty result skips the accounting, so neither the last result nor the turn count changes.
    EXPECT_FALSE(session.lastResult.has_value());
    EXPECT_EQ(session.cachedStats.turns, 0);
  }
  EXPECT_TRUE(eventually([&] { return input.isClosed(); }));
}

TEST_F(StreamTest, BackgroundTaskHoldsInputUntilItEnds) {
  auto s = stream({.afterEmptyResult = 200ms, .afterSteeredResult = 10s});
  s->handleLine(R"({"type":"system","subtype":"task_started","task_id":"t1","description":"bg"})");
  s->handleLine(kResult);
  EXPECT_FALSE(input.isClosed());
  // No timer at all shows that the input is held for the running task, not merely closed later.
  EXPECT_FALSE(s->timerPending());
  // The task ends and no further result comes: closed after the grace.
  s->handleLine(R"({"type":"system","subtype":"task_notification","task_id":"t1"})");
  // The end of the last task arms the empty-result grace, here 200 ms. The steered grace of 10 s
  // would outlast the polling limit.
  EXPECT_TRUE(s->timerPending());
  EXPECT_TRUE(eventually([&] { return input.isClosed(); }));
}

TEST_F(StreamTest, WorkflowAgentsDoNotHoldInput) {
  {
    std::lock_guard lock(session.mu);
    // Entered directly instead of through a task_started line. Although it is listed as active,
    // the result closes the input at once, unlike with task t1 in the test before.
    session.activeAgents["wf:run"] = core::AgentInfo{.id = "wf:run", .description = "", .lastTool = "", .summary = "", .startedAt = 1};
  }
  auto s = stream();
  s->handleLine(kResult);
  EXPECT_TRUE(input.isClosed());
}

TEST_F(StreamTest, EachResultCountsItsOwnUsage) {
  auto s = stream({.afterEmptyResult = 10s, .afterSteeredResult = 10s});
  // Set after the stream is built, which is early enough because the flag matters when a result
  // arrives. It keeps the input open between the two results.
  session.steered = true;
  // modelUsage adds up over the process: the second result's own output is 20.
  s->handleLine(R"({"type":"result","is_error":false,"num_turns":1,"stop_reason":"end_turn",
      "modelUsage":{"m":{"inputTokens":100,"outputTokens":10,"cacheReadInputTokens":5,"cacheCreationInputTokens":1}}})");
  s->handleLine(R"({"type":"result","is_error":false,"num_turns":1,"stop_reason":"end_turn",
      "modelUsage":{"m":{"inputTokens":250,"outputTokens":30,"cacheReadInputTokens":5,"cacheCreationInputTokens":1}}})");
  // Declared after the stream, so it is released before the stream is destroyed. That matters
  // because a pending close works on state under this same mutex.
  std::lock_guard lock(session.mu);
  const core::ModelUsage& m = session.cachedStats.models.at("m");
  // Output adds up over the results: 10 from the first and 30 - 10 = 20 from the second.
  EXPECT_EQ(m.output, 30);
  // Input is replaced, not added up: it is the second result's own 250 - 100 = 150.
  EXPECT_EQ(m.input, 150);
  EXPECT_EQ(session.cachedStats.totalOutput, 30);
  EXPECT_EQ(session.cachedStats.turns, 2);
  const core::Pricing& pricing = *session.services().pricing;
  // Each result is priced on its own increment and the costs are added. The cache counts did not
  // change between the results, so the second increment has 5 - 5 = 0 and 1 - 1 = 0 for them.
  EXPECT_DOUBLE_EQ(m.cost, pricing.modelCostUSD("m", 100, 10, 5, 1) + pricing.modelCostUSD("m", 150, 20, 0, 0));
  EXPECT_DOUBLE_EQ(session.cachedStats.totalCost, m.cost);
}

TEST_F(StreamTest, CompactionByContextDropAndBoundary) {
  session.steered = true;
  const auto began = std::chrono::system_clock::now() - 5s;
  session.inFlightTurn->startedAt = began;
  auto s = stream({.afterEmptyResult = 10s, .afterSteeredResult = 10s});
  // Uses the field that already holds the increment, so each number is that result's own input and
  // nothing is subtracted.
  auto result = [](int input) {
    return R"({"type":"result","is_error":false,"num_turns":1,"stop_reason":"end_turn","model_usage_since_last_result":{"A":{"inputTokens":)" +
           std::to_string(input) + "}}}";
  };
  s->handleLine(result(100000));
  // A fall from 100000 to 70000, or 30 percent, is not taken for a compaction; the later one from
  // 100000 to 60000, or 40 percent, is.
  s->handleLine(result(70000));
  s->handleLine(result(100000));
  s->handleLine(result(60000));
  std::vector<std::string> compactions;
  // Also empties the recorder, so the second loop below sees only what follows the boundary event.
  for (auto& e : recorder.take()) {
    if (e.name == "compaction") compactions.push_back(e.data);
  }
  ASSERT_EQ(compactions.size(), 1u);
  EXPECT_THAT(compactions[0], HasSubstr(R"("model":"A","prevContext":100000,"newContext":60000)"));

  s->handleLine(R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"pre_tokens":150000,"trigger":"auto"}})");
  s->handleLine(result(100000));
  // A fall of 90 percent, yet no compaction event is expected: once the CLI has announced a
  // boundary itself, the drop is not reported as well.
  s->handleLine(result(10000));
  std::vector<RecordedEvent> status;
  for (auto& e : recorder.take()) {
    EXPECT_NE(e.name, "compaction");
    if (e.name == "compaction_status") status.push_back(e);
  }
  ASSERT_EQ(status.size(), 1u);
  auto done = json::parse(status[0].data).as_object();
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["preTokens"], 150000);
  EXPECT_EQ(done["trigger"], "auto");
  // The boundary gave no post_tokens, and a missing figure is left out instead of being sent as 0.
  EXPECT_FALSE(done.contains("postTokens"));
  // Without a duration of its own the boundary reports the time since the turn began.
  ASSERT_TRUE(done.contains("durationMs")) << status[0].data;
  EXPECT_GE(done["durationMs"].to_number<int64_t>(), 5000);
  // The upper bound is taken after the event was sent, so it cannot be smaller than the reported
  // time.
  EXPECT_LE(done["durationMs"].to_number<int64_t>(),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - began).count());
}

TEST(StreamThinking, StreamedThinkingShowsInTheHistoryWhileTheTurnRuns) {
  // The store wired as the server wires it; the transcript so far holds the message's
  // thinking block without its text.
  vantle::testing::TempDir dir;
  const std::string folder = dir / "home/.claude/projects/-p";
  ASSERT_TRUE(mkdirAll(folder, 0755));
  // The file is named after the session id, which is how store.get("s1") below comes to it.
  const std::string transcript = joinPath(folder, "s1.jsonl");
  // The link between both halves of the test: the turn hooks put the streamed thinking in here and
  // the message store reads it back.
  core::ThinkingStore thinking;
  core::SessionFiles files(core::SessionFilesOptions{});
  core::HistoryCaches caches;
  // The store asks the Claude backend, whose CLI keeps its transcripts under `home`.
  auto backends = std::make_shared<core::BackendRegistry>();
  backends->Register(std::make_shared<ClaudeBackend>(ClaudeOptions{.home = [&] { return dir / "home"; }}));
  core::SessionManager sessions({.dataDir = dir / "data", .services = {.backends = backends}});
  core::MessageStore store({.manager = &sessions, .caches = &caches, .thinking = &thinking});
  core::Services services;
  // The hooks have to be set before services is moved into the wiring. The stores they work with
  // are declared earlier and so outlive them.
  services.turnHooks = core::storeTurnHooks(files, caches, thinking);
  Wiring wiring(std::move(services));
  core::Session session;
  session.id = "s1";
  wiring.attach(session);
  Input input;
  ClaudeStream s(session, input.writer, StreamContext{});
  // The thinking deltas carry only a block index, so the message id has to be remembered from this
  // line.
  s.handleLine(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_9"}}})");
  s.handleLine(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me "}}})");
  s.handleLine(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"think."}}})");
  ASSERT_TRUE(writeFileInPlace(
      transcript,
      R"({"type":"user","uuid":"u1","cwd":"/p","timestamp":"2026-03-01T10:00:00.000Z","message":{"role":"user","content":"hi"}})"
      "\n"
      R"({"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"2026-03-01T10:00:01.000Z","message":{"id":"msg_9","role":"assistant","model":"m","content":[{"type":"thinking","thinking":"","signature":"c2ln"}]}})"
      "\n",
      0644));
  // No result line was handled, so the turn is still running. The transcript's thinking block is
  // empty, and its text has to come from the deltas through the matching id msg_9.
  core::HistoryView view = store.get("s1");
  // The message after << is evaluated only when the check fails, so err is not dereferenced while
  // it is empty.
  ASSERT_FALSE(view.err) << view.err->message();
  ASSERT_EQ(view.messages->size(), 2u);
  auto whole = view.whole(0, 2);
  ASSERT_TRUE(whole) << whole.error().message();
  const core::Message& m = (*whole)[1];
  // This is the id inside the message, not the transcript line's own uuid a1.
  EXPECT_EQ(m.cliUuid, "msg_9");
  ASSERT_EQ(m.content.size(), 1u);
  EXPECT_EQ(m.content[0].type, "thinking");
  EXPECT_EQ(m.content[0].text, "Let me think.");
}

TEST(ParseCompactBoundary, SnakeCaseFirstThenCamelCase) {
  auto b = parseCompactBoundary(json::parse(
      R"({"compact_metadata":{"pre_tokens":10,"trigger":""},"compactMetadata":{"preTokens":99,"postTokens":5,"durationMs":7,"trigger":"manual"}})").as_object());
  // The snake_case 10 wins over the camelCase 99; the two figures it lacks come from the camelCase
  // object.
  EXPECT_EQ(b.preTokens, 10);
  EXPECT_EQ(b.postTokens, 5);
  EXPECT_EQ(b.durationMs, 7);
  // An empty trigger counts as missing, so the camelCase value fills it.
  EXPECT_EQ(b.trigger, "manual");
}

TEST(IsFlushResult, Table) {
  struct Case {
    std::string json;
    bool want;
  };
  // The less obvious rows: "3" is a string, so it counts as no number and the result is empty,
  // while a missing is_error is not read as false.
  const Case cases[] = {
      {R"({"is_error":false,"num_turns":0})", true},
      {R"({"is_error":false})", true},
      {R"({"is_error":false,"num_turns":0,"stop_reason":null})", true},
      {R"({"is_error":false,"num_turns":"3"})", true},
      {R"({"is_error":false,"num_turns":0,"stop_reason":"end_turn"})", false},
      {R"({"is_error":false,"num_turns":1})", false},
      {R"({"is_error":true,"num_turns":0})", false},
      {R"({"num_turns":0})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isFlushResult(json::parse(c.json).as_object()), c.want) << c.json;
}

// The transport hands over lines without their line feed; a carriage return before it and
// the unfinished line of a CLI that died mid-line are the stream's to handle.
TEST_F(StreamTest, ACarriageReturnIsTrimmedAndAnUnfinishedLineIsLogged) {
  // Has to exist before the stream handles its lines so that their log output is caught.
  vantle::testing::LogCapture log;
  auto s = stream();
  s->handleLine("{\"type\":\"a\"}\r");
  // Cut off in the middle of an object: it is logged and counted as the second line, but not
  // relayed.
  s->handleLine(R"({"type":"assistant","message":)");
  // Closes the input although no result ever came.
  s->finish();
  EXPECT_THAT(streamData(), ElementsAre(R"(1 {"type":"a"})"));
  EXPECT_TRUE(log.contains("stdout non-json"));
  EXPECT_TRUE(log.contains("stream ended, 2 lines read"));
  EXPECT_TRUE(input.isClosed());
}

// A line that is not JSON is logged the way the CLI's error stream is: escaped, so that its
// bytes cannot corrupt or forge log lines.
TEST_F(StreamTest, NonJsonLineIsLoggedEscaped) {
  vantle::testing::LogCapture log;
  // The explicit length of 17 is needed because the text holds a zero byte, at which a plain C
  // string would end after "boom".
  stream()->handleLine(std::string("boom\0\xff\x1b[31m\x07 done", 17));
  EXPECT_TRUE(log.contains("stdout non-json: boom\\x00\\xFF\\x1B[31m\\x07 done\n")) << log.text();
  for (char raw : {'\0', '\xff', '\x1b', '\x07'}) {
    // Printed as a number because these characters are unreadable in a failure message.
    EXPECT_EQ(log.text().find(raw), std::string::npos) << int(raw);
  }
}

TEST(MinifyJSON, KeepsTokensAndEscapesHtml) {
  // 2.50 keeps its last zero because numbers are copied as text, not parsed and written anew. The
  // space inside "x y" and the existing \" stay as well.
  EXPECT_EQ(minifyJSON(R"( { "a" : [ 1 , 2.50 ] , "b" : "x y\"<&>" } )"),
            R"({"a":[1,2.50],"b":"x y\"\u003c\u0026\u003e"})");
}

}  // namespace
}  // namespace vantle::claude
