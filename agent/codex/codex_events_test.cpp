// The app server's notifications as the live events the phone reads, byte for byte, played
// by the fake app server from a script.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "agent/codex/codex_harness_test_util.h"
#include "agent/codex/codex_items.h"

namespace vantle::codex {
namespace {

using namespace vantle::codex::testing;

// scripted: a harness whose fake app server plays `lines` in each turn.
struct Scripted {
  explicit Scripted(const std::vector<std::string>& lines) : harness(scriptedOptions(script, lines)) {}

  // go: answers the script's {"await": id} step.
  void go(std::string_view id) {
    // A failed ASSERT returns from this helper only; the test itself runs on.
    auto c = harness.backend->client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->rpc->Respond(id, json::object{}));
  }

  // Declared before harness because members are built in this order and the harness's options are
  // made from it; it is also destroyed after the harness.
  TempDir script;
  Harness harness;
};

// Builds one notification line about an item. $THREAD and $TURN stand in for IDs the test cannot
// know beforehand, and itemJson must be a complete JSON object because it is pasted in as it is.
std::string item(std::string_view method, std::string_view itemJson) {
  return std::string(R"({"method":")") + std::string(method) + R"(","params":{"threadId":"$THREAD","turnId":"$TURN","item":)" +
         std::string(itemJson) + "}}";
}

// Like item(), but for notifications with loose parameters: paramsTail is pasted right after the
// turn ID, so it begins with a comma unless it is empty.
std::string note(std::string_view method, std::string_view paramsTail) {
  return std::string(R"({"method":")") + std::string(method) + R"(","params":{"threadId":"$THREAD","turnId":"$TURN")" +
         std::string(paramsTail) + "}}";
}

// Plays one turn that touches nearly every branch of onNotify and compares the full list of stream
// events, so a missing, extra or reordered event fails it. Afterwards it checks the statistics and
// the result the turn left in the session.
TEST(CodexEvents, EveryNotificationKindIsTheLiveEventOfTheClaudeVocabulary) {
  const std::string cmd = R"({"type":"commandExecution","id":"call_1","command":"/bin/bash -lc 'ls'","cwd":"/p","aggregatedOutput":null,"exitCode":null})";
  // The completed item brings its own output, which wins over the streamed tail. The result reads
  // "exit 2" and then the three lines, without the final newline.
  const std::string cmdDone = R"({"type":"commandExecution","id":"call_1","command":"/bin/bash -lc 'ls'","cwd":"/p","aggregatedOutput":"a\nb\nc\n","exitCode":2})";
  // One added and one updated file make this an Edit; ToolNameInputAndResult shows that additions
  // alone make a Write.
  const std::string files = R"({"type":"fileChange","id":"call_2","changes":[{"path":"/p/x","kind":{"type":"add"},"diff":"+"},{"path":"/p/y","kind":{"type":"update"},"diff":"-"}]})";
  // Several steps are there to produce nothing: the user message (no reply is open to cut), the
  // delta "late" after the command completed, the empty plan, the plan with an entry that is not
  // an object, the error being retried, the error whose nested message is empty, and the delta of
  // another turn.
  Scripted run({
      item("item/started", R"({"type":"userMessage","id":"u1","content":[]})"),
      item("item/started", R"({"type":"reasoning","id":"rs_1","summary":[]})"),
      note("item/reasoning/summaryTextDelta", R"(,"itemId":"rs_1","delta":"Plan")"),
      item("item/completed", R"({"type":"reasoning","id":"rs_1","summary":["Plan"]})"),
      item("item/started", R"({"type":"agentMessage","id":"msg_1","text":""})"),
      note("item/agentMessage/delta", R"(,"itemId":"msg_1","delta":"Hel")"),
      item("item/completed", R"({"type":"agentMessage","id":"msg_1","text":"Hello"})"),
      item("item/started", cmd),
      note("item/commandExecution/outputDelta", R"(,"itemId":"call_1","delta":"a\n")"),
      note("item/commandExecution/outputDelta", R"(,"itemId":"call_1","delta":"b\n")"),
      R"({"await":"flushed"})",
      note("item/commandExecution/outputDelta", R"(,"itemId":"call_1","delta":"c")"),
      item("item/completed", cmdDone),
      note("item/commandExecution/outputDelta", R"(,"itemId":"call_1","delta":"late")"),
      item("item/started", files),
      item("item/completed", files),
      item("item/started", R"({"type":"mcpToolCall","id":"call_3","server":"","tool":"lookup"})"),
      item("item/completed", R"({"type":"mcpToolCall","id":"call_3","server":"","tool":"lookup"})"),
      item("item/started", R"({"type":"webSearch","id":"ws_1","query":"codex"})"),
      note("turn/plan/updated", R"(,"plan":[{"step":"a","status":"inProgress"},{"step":"b","status":"blocked"},{"text":"c","status":"Completed"}])"),
      note("turn/plan/updated", R"(,"plan":[])"),
      note("turn/plan/updated", R"(,"plan":[{"step":"x","status":"done"},"y"])"),
      note("error", R"(,"willRetry":true,"error":{"message":"Reconnecting... 1/5"})"),
      note("error", R"(,"willRetry":false,"error":{"message":""},"message":"top level")"),
      R"({"method":"item/agentMessage/delta","params":{"threadId":"$THREAD","turnId":"another-turn","itemId":"m9","delta":"foreign"}})",
      item("item/completed", R"({"type":"contextCompaction","id":"cc_1"})"),
      note("thread/tokenUsage/updated", R"(,"tokenUsage":{"total":{"inputTokens":3000,"cachedInputTokens":1200,"cacheWriteInputTokens":100,"outputTokens":60},"last":{"inputTokens":2000,"cachedInputTokens":800,"cacheWriteInputTokens":50,"outputTokens":40},"modelContextWindow":258400})"),
      note("thread/tokenUsage/updated", R"(,"tokenUsage":{"total":{"inputTokens":6000,"cachedInputTokens":2400,"cacheWriteInputTokens":150,"outputTokens":120},"last":{"inputTokens":3000,"cachedInputTokens":1200,"cacheWriteInputTokens":50,"outputTokens":60},"modelContextWindow":258400})"),
      R"({"method":"turn/completed","params":{"threadId":"$THREAD","turn":{"id":"$TURN","status":"completed","durationMs":42,"error":null}}})",
  });
  Harness& h = run.harness;
  auto s = h.session();
  {
    std::lock_guard lock(s->mu);
    // Set before the turn runs, since the events carry this name and the statistics are filed
    // under it.
    s->model = "gpt-5";
  }
  // RunTurn returns only when the turn is over, so it runs on its own thread while the test waits
  // for the flush and then lets the script continue.
  auto turn = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("hi"), true); });
  // The output streamed so far reaches the phone once, whole, before the command ends.
  ASSERT_TRUE(waitUntil([&] { return hasEvent(h.seen(), "tool_progress"); }));
  // The ID is passed as JSON text, hence the quotes inside the raw string.
  run.go(R"("flushed")");
  // A bounded wait reports a hung turn as a failure here before get() would block on it.
  ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(turn.get(), 0);

  std::vector<std::string> events = h.seen();
  // Plan message IDs hold the current time, so they are made equal before the comparison.
  for (auto& e : events) e = std::regex_replace(e, std::regex(R"("plan-[0-9]+")"), R"("plan-N")");
  // Block indexes follow the order in which items first need one: rs_1 is 0, msg_1 is 1, call_1 is
  // 2, call_2 is 3, call_3 is 4 and ws_1 is 5. The plan has none, as it comes as a whole message.
  // call_3 ends without a tool result because its result is empty.
  const std::vector<std::string> want = {
      R"({"event":{"content_block":{"type":"thinking"},"index":0,"type":"content_block_start"},"type":"stream_event"})",
      R"({"event":{"delta":{"thinking":"Plan","type":"thinking_delta"},"index":0,"type":"content_block_delta"},"type":"stream_event"})",
      R"({"event":{"index":0,"type":"content_block_stop"},"type":"stream_event"})",
      R"({"message":{"content":[{"thinking":"Plan","type":"thinking"}],"id":"rs_1","model":"gpt-5","role":"assistant"},"type":"assistant"})",
      R"({"event":{"message":{"id":"msg_1","model":"gpt-5","role":"assistant"},"type":"message_start"},"type":"stream_event"})",
      R"({"event":{"delta":{"text":"Hel","type":"text_delta"},"index":1,"type":"content_block_delta"},"type":"stream_event"})",
      R"({"message":{"content":[{"text":"Hello","type":"text"}],"id":"msg_1","model":"gpt-5","role":"assistant"},"type":"assistant"})",
      R"({"event":{"content_block":{"id":"call_1","input":{"command":"/bin/bash -lc 'ls'","cwd":"/p"},"name":"Bash","type":"tool_use"},"index":2,"type":"content_block_start"},"type":"stream_event"})",
      R"({"output":"a\nb\n","tool_name":"Bash","tool_use_id":"call_1","type":"tool_progress"})",
      R"({"event":{"index":2,"type":"content_block_stop"},"type":"stream_event"})",
      R"({"content":"exit 2\na\nb\nc","is_error":true,"subtype":"result","tool_use_id":"call_1","type":"tool"})",
      R"({"event":{"content_block":{"id":"call_2","input":{"file_path":"/p/x","paths":["/p/x","/p/y"]},"name":"Edit","type":"tool_use"},"index":3,"type":"content_block_start"},"type":"stream_event"})",
      R"({"event":{"index":3,"type":"content_block_stop"},"type":"stream_event"})",
      R"({"content":"add /p/x\nupdate /p/y","is_error":false,"subtype":"result","tool_use_id":"call_2","type":"tool"})",
      R"({"event":{"content_block":{"id":"call_3","input":{},"name":"lookup","type":"tool_use"},"index":4,"type":"content_block_start"},"type":"stream_event"})",
      R"({"event":{"index":4,"type":"content_block_stop"},"type":"stream_event"})",
      R"({"event":{"content_block":{"id":"ws_1","input":{"query":"codex"},"name":"WebSearch","type":"tool_use"},"index":5,"type":"content_block_start"},"type":"stream_event"})",
      R"({"message":{"content":[{"id":"plan","input":{"todos":[{"activeForm":"a","content":"a","status":"in_progress"},{"activeForm":"b","content":"b","status":"pending"},{"activeForm":"c","content":"c","status":"completed"}]},"name":"TodoWrite","type":"tool_use"}],"id":"plan-N","role":"assistant"},"type":"assistant"})",
  };
  EXPECT_EQ(events, want);

  std::lock_guard lock(s->mu);
  // Cache reads and writes are inside the app server's input count: each is counted once.
  const core::ModelUsage& usage = s->cachedStats.models.at("gpt-5");
  // 1750, from the second report alone: the first report's 2000 input tokens are replaced, not
  // added.
  EXPECT_EQ(usage.input, 3000 - 1200 - 50);
  EXPECT_EQ(usage.cacheRead, 1200);
  EXPECT_EQ(usage.cacheCreate, 50);
  // Output is the report's total, not the 60 of the last request.
  EXPECT_EQ(usage.output, 120);
  EXPECT_EQ(usage.contextWindow, 258400);
  // The context in use is the whole last prompt, so cached tokens are not subtracted here.
  EXPECT_EQ(s->ctxTracking.at("gpt-5"), 3000);
  EXPECT_EQ(s->cachedStats.totalOutput, 120);
  EXPECT_EQ(s->cachedStats.turns, 1);
  EXPECT_GT(s->cachedStats.totalCost, 0);
  // Only one model was used, so the session's cost is exactly that model's cost.
  EXPECT_DOUBLE_EQ(s->cachedStats.totalCost, usage.cost);
  ASSERT_TRUE(s->lastResult);
  // The result's input count is the full 3000, cache included, unlike the 1750 in the model's
  // statistics.
  EXPECT_EQ(jsonEncode(*s->lastResult), R"({"duration_ms":42,"num_turns":1,"usage":{"input_tokens":3000,"output_tokens":60}})");
  // Moved into the result and cleared when the turn completed.
  EXPECT_FALSE(s->lastUsage);
  // The completed message is the turn's finished text, kept should the turn end early.
  EXPECT_EQ(s->inFlightTurn->text, "Hello");
  // The streamed "Hel" is gone now that the whole message is in, and the other turn's "foreign"
  // did not get here either.
  EXPECT_EQ(s->inFlightTurn->liveText, "");
}

// Only the completion of a compaction item is announced; its start sends nothing. The same turn
// then fails without a token report, which covers the error path and a result without usage.
TEST(CodexEvents, CompactionItemIsTheCompactionStatusAndATurnWithoutUsageHasNone) {
  Scripted run({
      item("item/started", R"({"type":"contextCompaction","id":"cc_1"})"),
      item("item/completed", R"({"type":"contextCompaction","id":"cc_1"})"),
      R"({"method":"turn/completed","params":{"threadId":"$THREAD","turn":{"id":"$TURN","status":"failed","durationMs":1,"error":{"message":"boom"}}}})",
  });
  Harness& h = run.harness;
  auto s = h.session();
  // No second thread is needed: this script has no step that waits for the test.
  EXPECT_EQ(h.backend->RunTurn(*s, message("hi"), true), 1);
  std::vector<std::string> compactions, streams;
  // Compaction goes out as an event of its own name and not inside the stream, so the two kinds
  // are collected apart.
  for (auto& e : h.events.take()) {
    auto v = jsonParse(e.data);
    ASSERT_TRUE(v);
    if (e.name == "compaction_status") {
      json::object o = v->as_object();
      EXPECT_EQ(jsonString(o, "sessionId"), s->id);
      // The time and the session ID differ from run to run: they are checked alone and then
      // removed, so that the rest can be compared exactly.
      EXPECT_GT(toInt64(o.if_contains("ts")), 0);
      o.erase("ts");
      o.erase("sessionId");
      compactions.push_back(jsonEncode(o));
    } else if (e.name == "stream") {
      streams.push_back(jsonEncode(v->as_object().at("data")));
    }
  }
  // Exactly one event, with sequence number 1 because emitCompaction raised the session's counter
  // from 0.
  EXPECT_EQ(compactions, std::vector<std::string>{R"({"phase":"done","seq":1,"type":"compaction_status"})"});
  // The message inside the completed turn's error object is reported once.
  EXPECT_EQ(streams, std::vector<std::string>{R"({"error":"boom","subtype":"error_response","type":"result"})"});
  std::lock_guard lock(s->mu);
  ASSERT_TRUE(s->lastResult);
  // The key is left out altogether when no usage was reported, instead of holding zeros.
  EXPECT_FALSE(s->lastResult->contains("usage"));
}

// ---- the tool view of an item ----

CodexItem parsed(std::string_view text) {
  auto v = jsonParse(text);
  // EXPECT, because the ASSERT macros can be used only in functions that return void.
  EXPECT_TRUE(v && v->is_object()) << text;
  auto it = codexItemFrom(v->as_object());
  EXPECT_TRUE(it) << text;
  // An empty item lets the caller's own checks fail instead of reading an empty optional.
  return it ? *it : CodexItem{};
}

// The output delta is scripted before the command's start, so once the Bash block is seen the text
// is already buffered with a flush pending. Stop must then keep that flush from sending, although
// the turn itself ends only later.
TEST(CodexEvents, StopEndsTheStreamOfCommandOutputAtOnce) {
  TempDir script;
  Harness h(fakeOptionsWithScript(script,
                                  {note("item/commandExecution/outputDelta", R"(,"itemId":"call_1","delta":"a\n")"),
                                   item("item/started", R"({"type":"commandExecution","id":"call_1","command":"sleep 9","cwd":"/p"})")},
                                  {"FAKE_CODEX_MODE=lateinterrupt"}));
  auto s = h.session();
  auto turn = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("hi"), true); });
  // The command has started, so its output waits for the next flush.
  ASSERT_TRUE(waitUntil([&] { return hasEvent(h.seen(), R"("name":"Bash")"); }));
  h.backend->Stop(*s);
  // Counts the progress events so far. The flush may win the race against Stop, so the test
  // compares the count before and after instead of expecting zero.
  auto progress = [&] {
    auto events = h.seen();
    return std::count_if(events.begin(), events.end(), [](auto& e) { return e.find("tool_progress") != std::string::npos; });
  };
  const auto before = progress();
  // Codex ends the turn a second later; no flush of the stopped turn comes in between.
  ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
  // An interrupted turn returns 1.
  EXPECT_EQ(turn.get(), 1);
  EXPECT_EQ(progress(), before);
}

TEST(CodexItems, ToolNameInputAndResult) {
  // Inputs and results are compared as text, so the order of the JSON keys is checked too.
  struct Case {
    std::string item, name, input, result;
  };
  // The cases pin the edges: no changes still means Write with empty input, an MCP tool is named
  // from server and tool and becomes plain "Tool" when the tool is empty, an empty cwd is left
  // out, output is trimmed at both ends, exit code 0 adds no "exit" line, and an unknown type
  // keeps its own name.
  const std::vector<Case> cases = {
      {R"({"type":"fileChange","id":"f","changes":[]})", "Write", "{}", ""},
      {R"({"type":"fileChange","id":"f","changes":[{"path":"a","kind":{"type":"add"}},{"path":"b","kind":{"type":"add"}}]})",
       "Write", R"({"file_path":"a","paths":["a","b"]})", "add a\nadd b"},
      {R"({"type":"mcpToolCall","id":"m","server":"gh","tool":"issues"})", "mcp__gh__issues", "{}", ""},
      {R"({"type":"mcpToolCall","id":"m","server":"gh","tool":""})", "Tool", "{}", ""},
      {R"({"type":"commandExecution","id":"c","command":"ls","cwd":"","aggregatedOutput":"  out \n","exitCode":0})",
       "Bash", R"({"command":"ls"})", "out"},
      {R"({"type":"commandExecution","id":"c","command":"ls","aggregatedOutput":null,"exitCode":null})", "Bash",
       R"({"command":"ls"})", ""},
      {R"({"type":"plan","id":"p","text":"x"})", "TodoWrite", "{}", ""},
      {R"({"type":"imageView","id":"i"})", "imageView", "{}", ""},
  };
  for (const auto& c : cases) {
    CodexItem it = parsed(c.item);
    EXPECT_EQ(codexToolName(it), c.name) << c.item;
    EXPECT_EQ(jsonEncode(codexToolInput(it)), c.input) << c.item;
    EXPECT_EQ(codexToolResult(it), c.result) << c.item;
  }
  // A null exit code is not a failure, whereas a negative one is.
  EXPECT_FALSE(codexToolFailed(parsed(R"({"type":"commandExecution","exitCode":null})")));
  EXPECT_TRUE(codexToolFailed(parsed(R"({"type":"commandExecution","exitCode":-1})")));
}

// Checks that the tail is cut by bytes but does not begin in the middle of a UTF-8 character,
// which would make the text invalid.
TEST(CodexItems, OutputTailKeepsTheLastBytesOnACharacterBoundary) {
  std::string ascii(20000, 'a');
  // A different last letter shows that the end of the text is kept and not its beginning.
  ascii.back() = 'z';
  EXPECT_EQ(codexOutputTail(ascii).size(), kCodexOutputTail);
  EXPECT_EQ(codexOutputTail(ascii).back(), 'z');
  // Text under the limit comes back unchanged.
  EXPECT_EQ(codexOutputTail("short"), "short");
  // "é" is two bytes, beginning at the odd offsets here: the cut 16384 bytes before the
  // end (an even offset) falls inside one.
  std::string wide = "x";
  while (wide.size() < 20000) wide += "é";
  // Makes 20002 bytes: 1 for "x", 20000 for the two-byte characters and 1 for "y". The cut falls
  // at offset 3618, the second byte of the character that starts at 3617, so the tail begins at
  // 3619 and is one byte short of the limit.
  wide += "y";
  std::string tail = codexOutputTail(wide);
  EXPECT_EQ(tail.size(), kCodexOutputTail - 1);
  EXPECT_EQ(tail.substr(0, 2), "é");
  std::string emoji;
  while (emoji.size() < 20000) emoji += "😀";
  tail = codexOutputTail(emoji);
  // Skipping to the start of a four-byte character can cost up to three bytes. Here 20000 - 16384
  // = 3616 is a multiple of four, so the cut already falls on a boundary.
  EXPECT_GE(tail.size(), kCodexOutputTail - 3);
  EXPECT_EQ(tail.substr(0, 4), "😀");
}

TEST(CodexItems, PlanStatusesAndReasoningText) {
  // Letter case does not matter, and several words map to the same status. An unknown or empty one
  // falls back to pending, so a step is not shown as done by mistake.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"Done", "completed"},
                                                                         {"complete", "completed"},
                                                                         {"inProgress", "in_progress"},
                                                                         {"RUNNING", "in_progress"},
                                                                         {"active", "in_progress"},
                                                                         {"blocked", "pending"},
                                                                         {"", "pending"}}) {
    EXPECT_EQ(codexPlanStatus(in), out) << in;
  }
  auto text = [](std::string_view summary) {
    auto v = jsonParse(summary);
    // Text that does not parse is passed as a null pointer, just as a missing field would be.
    return codexReasoningText(v ? &*v : nullptr);
  };
  // Empty parts are skipped without leaving a blank line between the others.
  EXPECT_EQ(text(R"([{"text":"a"},{"text":""},{"text":"b"}])"), "a\nb");
  EXPECT_EQ(text(R"(["a","b"])"), "a\nb");
  EXPECT_EQ(text(R"([])"), "");
  // Entries that are neither text nor an object with text add nothing, and the next case shows
  // that a summary that is not an array gives an empty string.
  EXPECT_EQ(text(R"([1])"), "");
  EXPECT_EQ(text(R"("a")"), "");
}

}  // namespace
}  // namespace vantle::codex

namespace vantle::codex {
namespace {

// Runs against the real app server and needs two turns: the first fills the thread past the low
// limit set below, and the second makes the compaction happen.
TEST_F(RealCodex, AutomaticCompactionInATurnIsTheCompactionStatus) {
  // Past this many tokens in use the app server compacts the thread before the next request.
  std::string config = readFile(home / ".codex/config.toml").value_or("");
  // The setting goes in front of the existing text because a top-level TOML key must come before
  // the first table header; at the end it would belong to the last table.
  ASSERT_TRUE(writeFileInPlace(home / ".codex/config.toml", "model_auto_compact_token_limit = 500\n" + config, 0600));
  Harness h(options());
  auto s = h.session("bypassPermissions");
  ASSERT_EQ(h.backend->RunTurn(*s, message("Say hello."), true), 0);
  (void)h.events.take();
  // The first turn's events were taken out before this, so a compaction found below belongs to the
  // second turn.
  ASSERT_EQ(h.backend->RunTurn(*s, message("Say it again.", 2), false), 0);
  bool compacted = false;
  for (const auto& e : h.events.take()) {
    if (e.name != "compaction_status") continue;
    auto v = jsonParse(e.data);
    ASSERT_TRUE(v);
    EXPECT_EQ(jsonString(v->as_object(), "phase"), "done");
    // A flag and not a count: the test requires at least one compaction and does not fix how many
    // there are.
    compacted = true;
  }
  EXPECT_TRUE(compacted);
}

}  // namespace
}  // namespace vantle::codex
