// The Cursor agent's updates as live events, state and statistics.
#include "agent/cursor/cursor_updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/session/session.h"
#include "agent/platform/json.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Notification: one method and its params as JSON text.
using Notification = std::pair<std::string, std::string>;

// Splices the argument in as raw JSON, so it must be one complete object; the params around it
// carry the session ID "c1" in every case.
Notification update(const std::string& updateJson) {
  return {"session/update", R"({"sessionId":"c1","update":)" + updateJson + "}"};
}

// Feeder: notifications of one prompt into a bare session; the events with made-up IDs
// written as cursor-message-N, cursor-thought-N and cursor-plan-N.
struct Feeder {
  // Session and state outlive a single feed, so a second feed on the same Feeder goes on with the
  // same prompt: open messages, started tools and block indices carry over until resetPrompt.
  core::Session session;
  CursorUpdateState state;
  // Handed to the handler with each notification, so a test has to set it before it feeds.
  bool replaying = false;

  // Gathers the events of all notifications into one flat list. Their order is checked, but not
  // which notification gave which event. The handler expects its caller to hold the client's
  // mutex; here one thread owns the state, so none is taken.
  std::vector<std::string> feed(const std::vector<Notification>& ns) {
    std::vector<std::string> out;
    for (const auto& [method, params] : ns) {
      auto v = jsonParse(params);
      // Not fatal: text that fails to parse is reported, then a null JSON value is fed in its
      // place, which keeps the empty result from being dereferenced below.
      EXPECT_TRUE(v) << params;
      for (const json::object& e :
           cursorNotificationLocked(state, session, cursorModelLabel(session), method, v ? *v : json::value(), replaying)) {
        out.push_back(normalized(e));
      }
    }
    return out;
  }
  // Runs the closing step a client takes when the prompt call returns. It works on what earlier
  // feeds left in state, so it has to come after them.
  std::vector<std::string> finish() {
    std::vector<std::string> out;
    for (const json::object& e : cursorFinishLiveLocked(state, session, cursorModelLabel(session))) {
      out.push_back(normalized(e));
    }
    return out;
  }
  // Events are compared as whole encoded strings, which means key order and spacing count in the
  // expected texts below.
  static std::string normalized(const json::object& e) {
    // Group 1 keeps the prefix and only the digits go: "cursor-message-17" becomes
    // "cursor-message-N". IDs given by the agent, such as "m1", and the bare "cursor-plan" have no
    // such number and pass unchanged.
    static const std::regex made(R"((cursor-(message|thought|plan))-[0-9]+)");
    return std::regex_replace(jsonEncode(e), made, "$1-N");
  }
};

// Shapes of the events, as the phone reads them.
std::string start(const std::string& id) {
  // The model is fixed to "cursor", so this fits only sessions whose model is unset or "auto".
  return R"({"event":{"message":{"id":")" + id + R"(","model":"cursor","role":"assistant"},"type":"message_start"},"type":"stream_event"})";
}
// The text goes between quotes unescaped; a quote or backslash in it would need escaping by the
// caller. The index is the content block's place in the prompt, shared by text, thoughts and
// tools.
std::string delta(int index, const std::string& text) {
  return R"({"event":{"delta":{"text":")" + text + R"(","type":"text_delta"},"index":)" + std::to_string(index) +
         R"(,"type":"content_block_delta"},"type":"stream_event"})";
}
std::string thinkingStart(int index) {
  return R"({"event":{"content_block":{"type":"thinking"},"index":)" + std::to_string(index) +
         R"(,"type":"content_block_start"},"type":"stream_event"})";
}
// Differs from a text delta in both the field name and the delta type; the two share one run of
// indices.
std::string thinkingDelta(int index, const std::string& text) {
  return R"({"event":{"delta":{"thinking":")" + text + R"(","type":"thinking_delta"},"index":)" + std::to_string(index) +
         R"(,"type":"content_block_delta"},"type":"stream_event"})";
}
// Names no kind of block, so the same shape ends a thought and a tool call; only the index tells
// which one.
std::string stop(int index) {
  return R"({"event":{"index":)" + std::to_string(index) + R"(,"type":"content_block_stop"},"type":"stream_event"})";
}
// The whole message, with the text of its chunks joined: "a" and "b" end as "ab". The model is
// fixed here too, so a test with another model spells out its JSON.
std::string assistant(const std::string& id, const std::string& text) {
  return R"({"message":{"content":[{"text":")" + text + R"(","type":"text"}],"id":")" + id +
         R"(","model":"cursor","role":"assistant"},"type":"assistant"})";
}
// The input is spliced in as raw JSON, unlike id and name, which get their quotes here. A tool
// with no known input therefore passes "{}".
std::string toolStart(int index, const std::string& id, const std::string& name, const std::string& input) {
  return R"({"event":{"content_block":{"id":")" + id + R"(","input":)" + input + R"(,"name":")" + name +
         R"(","type":"tool_use"},"index":)" + std::to_string(index) + R"(,"type":"content_block_start"},"type":"stream_event"})";
}
// Carries no tool ID or index, so it is checked by position: it comes straight after the stop of
// its tool's block.
std::string toolResult(const std::string& content) {
  return R"({"content":")" + content + R"(","subtype":"result","type":"tool"})";
}
// Takes the to-dos as a raw JSON array. The tool-use block has the constant ID "cursor-plan",
// while the message ID ends in a number that normalized() hides; no model is named.
std::string plan(const std::string& todos) {
  return R"({"message":{"content":[{"id":"cursor-plan","input":{"todos":)" + todos +
         R"(},"name":"TodoWrite","type":"tool_use"}],"id":"cursor-plan-N","role":"assistant"},"type":"assistant"})";
}

// Each row is one prompt from its first notification. Indices are given at first use: in the merge
// row tool t1 takes 0 and the text of m1 takes 1, so the tool's end still stops block 0 although
// text has streamed since. Once t1 has failed with "boom", the later "completed" with "late" gives
// nothing more.
TEST(CursorUpdates, EveryKindBecomesItsLiveEvent) {
  // The rows cut off the opening brace with substr(1) and put their own in front together with
  // "sessionUpdate", which makes one flat object of both parts.
  const std::string ls = R"({"toolCallId":"t1","title":"List","kind":"execute","rawInput":{"command":"ls"}})";
  struct Case {
    std::string name;
    std::vector<Notification> in;
    // The full list of expected events; an empty one states that nothing at all may be sent.
    std::vector<std::string> out;
  } cases[] = {
      {"chunks without message ID share one message",
       {update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})"),
        update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"b"}})")},
       {start("cursor-message-N"), delta(0, "a"), delta(0, "b")}},
      {"a new message ID ends the message before it",
       {update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"a"}})"),
        update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"b"}})"),
        update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":{"type":"text","text":"c"}})")},
       {start("m1"), delta(0, "a"), delta(0, "b"), assistant("m1", "ab"), start("m2"), delta(1, "c")}},
      {"an image opens its message but streams no text",
       {update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"a"}})"),
        update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":{"type":"image","uri":"x"}})")},
       {start("m1"), delta(0, "a"), assistant("m1", "a"), start("m2")}},
      {"content that is no object is dropped",
       {update(R"({"sessionUpdate":"agent_message_chunk","content":"text"})"),
        update(R"({"sessionUpdate":"agent_message_chunk"})")},
       {}},
      {"thoughts open and close thinking blocks",
       {update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"x"}})"),
        update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"y"}})"),
        update(R"({"sessionUpdate":"agent_thought_chunk","messageId":"t2","content":{"type":"text","text":"z"}})"),
        update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":""}})")},
       {thinkingStart(0), thinkingDelta(0, "x"), thinkingDelta(0, "y"), stop(0), thinkingStart(1), thinkingDelta(1, "z")}},
      {"a tool reported done at once starts, stops and gives its result; later updates add nothing",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"read","status":"completed",)"
               R"("locations":[{"path":"/p/a.txt"}],"content":[{"type":"content","content":{"type":"text","text":"body"}}]})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})")},
       {toolStart(0, "t1", "Read", R"({"file_path":"/p/a.txt"})"), stop(0), toolResult("body")}},
      {"tool calls and updates merge by ID; two starts of one tool give one block",
       {update(R"({"sessionUpdate":"tool_call",)" + ls.substr(1)),
        update(R"({"sessionUpdate":"tool_call",)" + ls.substr(1)),
        update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"a"}})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress"})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed","rawOutput":"boom"})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"late"})")},
       {toolStart(0, "t1", "Bash", R"({"command":"ls","description":"List"})"), start("m1"), delta(1, "a"), stop(0),
        toolResult("boom")}},
      {"the plan becomes a TodoWrite message",
       {update(R"({"sessionUpdate":"plan","entries":[{"content":"one","status":"in_progress","priority":"high"},)"
               R"({"content":"two","status":"pending"}]})")},
       {plan(R"([{"activeForm":"one","content":"one","status":"in_progress"},{"activeForm":"two","content":"two","status":"pending"}])")}},
      {"to-dos become a TodoWrite message too",
       {{"cursor/update_todos", R"({"todos":[{"id":"a","content":"fix","status":"completed"}],"merge":false})"}},
       {plan(R"([{"activeForm":"fix","content":"fix","status":"completed"}])")}},
      {"a task notice names the agent, else the tool call",
       {{"cursor/task", R"({"toolCallId":"t9","description":"explored","agentId":"agent-1","durationMs":1500})"},
        {"cursor/task", R"({"toolCallId":"t9"})"}},
       {R"({"status":"completed","subtype":"task_notification","summary":"explored","task_id":"agent-1","type":"system","usage":{"duration_ms":1500}})",
        R"({"status":"completed","subtype":"task_notification","summary":"","task_id":"t9","type":"system","usage":{"duration_ms":0}})"}},
      {"the kinds that only change state send nothing",
       {update(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}})"),
        update(R"({"sessionUpdate":"usage_update","used":10,"size":100})"),
        update(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})"),
        update(R"({"sessionUpdate":"config_option_update","configOptions":[]})"),
        update(R"({"sessionUpdate":"available_commands_update","availableCommands":[]})"),
        {"cursor/unknown", R"({})"},
        {"session/update", R"({"sessionId":"c1"})"},
        {"session/update", R"("not params")"}},
       {}},
  };
  for (const Case& c : cases) {
    // A new Feeder for each row, so that indices start at 0 again and no message or tool of the
    // row before is still known.
    Feeder f;
    // Checks number and order as well as content, so an extra event fails the row. The failure is
    // not fatal: the remaining rows still run, and the name tells which one broke.
    EXPECT_THAT(f.feed(c.in), ElementsAreArray(c.out)) << c.name;
  }
}

TEST(CursorUpdates, AToolAnnouncedByItsPermissionRequestStillStartsItsBlock) {
  // The agent may ask for permission before it sends the tool call; the request's record
  // is merged first, and the first update must still open the tool's block.
  Feeder f;
  // Merging fills `tools` but does not mark the block as started. If the start hung on whether the
  // ID was already known, this tool would never get its tool-use block.
  f.state.mergeTool(cursorToolCallFrom(
      jsonParse(R"({"toolCallId":"t1","title":"Run ls","kind":"execute","status":"pending","rawInput":{"command":"ls"}})")
          ->as_object()));
  // The first update brings only ID and status, so the name "Bash", the command and the
  // description in the expected start come from the permission's record. The completing update
  // then adds the stop and the result.
  EXPECT_THAT(f.feed({update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","status":"in_progress"})"),
                      update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"a.txt"})")}),
              ElementsAre(toolStart(0, "t1", "Bash", R"({"command":"ls","description":"Run ls"})"), stop(0),
                          toolResult("a.txt")));
  // The other order: the update comes first, the permission's fragment only adds to it.
  Feeder g;
  // The start goes out with what is known at that moment, here only the kind, hence the empty
  // input.
  EXPECT_THAT(g.feed({update(R"({"sessionUpdate":"tool_call","toolCallId":"t2","kind":"edit"})")}),
              ElementsAre(toolStart(0, "t2", "Edit", "{}")));
  // This fragment has no kind. The merge must leave the stored "edit" alone and only fill in the
  // title; overwriting with absent fields would lose what the first update said.
  g.state.mergeTool(cursorToolCallFrom(jsonParse(R"({"toolCallId":"t2","title":"Edit a"})")->as_object()));
  EXPECT_EQ(g.state.tools.at("t2").kind, "edit");
  EXPECT_EQ(g.state.tools.at("t2").title, "Edit a");
  // The start is not sent a second time, since t2 already counts as started. A tool that ends
  // without output still gets its result, with empty content.
  EXPECT_THAT(g.feed({update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"completed"})")}),
              ElementsAre(stop(0), toolResult("")));
}

TEST(CursorUpdates, APromptResetTreatsAKnownToolAsNew) {
  Feeder f;
  // A tool_call_update with no tool_call before it and no status: an unknown ID is enough to open
  // the block.
  const Notification running = update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","kind":"fetch"})");
  EXPECT_THAT(f.feed({running}), ElementsAre(toolStart(0, "t1", "WebFetch", "{}")));
  EXPECT_THAT(f.feed({running}), IsEmpty());
  // Forgets which tools were started, so the same update that was silent a line earlier opens its
  // block again. Without the reset, a retried prompt would show no start for a reused ID.
  f.state.resetPrompt();
  EXPECT_THAT(f.feed({running}), ElementsAre(toolStart(0, "t1", "WebFetch", "{}")));
}

TEST(CursorUpdates, FinishClosesThoughtAndMessage) {
  Feeder thinkingOnly;
  thinkingOnly.feed({update(R"({"sessionUpdate":"agent_thought_chunk","messageId":"t1","content":{"type":"text","text":"hm"}})")});
  // With no text after it, the thought would otherwise exist only as deltas, so finishing also
  // sends it whole, under its own ID "t1".
  EXPECT_THAT(thinkingOnly.finish(),
              ElementsAre(stop(0), R"({"message":{"content":[{"thinking":"hm","type":"thinking"}],"id":"t1","model":"cursor","role":"assistant"},"type":"assistant"})"));

  Feeder both;
  // Set before the first feed because the label is worked out anew for each notification and goes
  // into the events.
  both.session.model = "sonnet-9";
  // The streamed text is mirrored into the in-flight turn, so one has to exist for the liveText
  // checks below.
  both.session.inFlightTurn = core::InFlightTurn{};
  both.feed({update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})"),
             update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})")});
  // Only the message text is collected here; the thought "hm" stays out of it.
  EXPECT_EQ(both.session.inFlightTurn->liveText, "hi");
  EXPECT_NE(both.session.firstTokenAt, std::chrono::system_clock::time_point{});
  // The thought's block 0 is still open although text followed, so it is stopped now. Its content
  // is not sent again, because a message came after it; the message itself closes as a whole, with
  // no block stop of its own.
  EXPECT_THAT(both.finish(),
              ElementsAre(stop(0), R"({"message":{"content":[{"text":"hi","type":"text"}],"id":"cursor-message-N","model":"sonnet-9","role":"assistant"},"type":"assistant"})"));
  // The text moves rather than being copied; left in both fields, "hi" would stand in the turn
  // twice.
  EXPECT_EQ(both.session.inFlightTurn->liveText, "");
  // The closed message is the turn's finished text, kept should the turn have been stopped.
  EXPECT_EQ(both.session.inFlightTurn->text, "hi");
  // Nothing streamed: nothing to close.
  EXPECT_THAT(Feeder{}.finish(), IsEmpty());
}

TEST(CursorUpdates, UsageReportsReplaceTheSessionsContextAndCost) {
  Feeder f;
  f.session.model = "gpt-9";
  // Feeds one report and returns a copy of the model's figures, so each `u` is a snapshot that
  // later reports do not alter.
  auto usage = [&](const std::string& fields) {
    f.feed({update(R"({"sessionUpdate":"usage_update",)" + fields + "}")});
    return f.session.cachedStats.models["gpt-9"];
  };
  // A report with neither used tokens nor a window size is dropped whole, even the cost of 9 it
  // brings.
  core::ModelUsage u = usage(R"("used":0,"size":0,"cost":{"amount":9,"currency":"USD"})");
  EXPECT_EQ(u, core::ModelUsage{});
  u = usage(R"("used":1200,"size":200000,"cost":{"amount":0.5,"currency":"USD"})");
  EXPECT_EQ(u.input, 1200);
  EXPECT_EQ(u.contextWindow, 200000);
  EXPECT_DOUBLE_EQ(u.cost, 0.5);
  // Tokens replace the last count, giving 5000 and not 6200. A size of 0 means no news and keeps
  // the window at 200000, and a cost with an empty currency is accepted like one in USD.
  u = usage(R"("used":5000,"size":0,"cost":{"amount":0.75,"currency":""})");
  EXPECT_EQ(u.input, 5000);
  EXPECT_EQ(u.contextWindow, 200000);
  EXPECT_DOUBLE_EQ(u.cost, 0.75);
  // Only the cost in a foreign currency is skipped; the 6000 tokens of the same report still
  // count, as the checks on ctxTracking and lastUsage show.
  u = usage(R"("used":6000,"size":0,"cost":{"amount":3,"currency":"EUR"})");
  EXPECT_DOUBLE_EQ(u.cost, 0.75);
  // The reported cost is a running total, so the session takes 0.75 as it stands; adding up the
  // reports would give 1.25.
  EXPECT_DOUBLE_EQ(f.session.cachedStats.totalCost, 0.75);
  EXPECT_EQ(f.session.ctxTracking["gpt-9"], 6000);
  EXPECT_EQ(f.state.lastUsage.used, 6000);
  // Usage reports do not count as turns, however many arrive.
  EXPECT_EQ(f.session.cachedStats.turns, 0);
}

TEST(CursorUpdates, MergingTodosReplacesByIDAndAppendsTheRest) {
  Feeder f;
  // Without "merge" the list is set as given, which puts a and b in place for the merge below.
  f.feed({{"cursor/update_todos",
           R"({"todos":[{"id":"a","content":"A","status":"pending"},{"id":"b","content":"B","status":"pending"}]})"}});
  // Item a is replaced where it stands, b is untouched, and c and the item without ID go to the
  // end, which gives A, B, C, D. Statuses are mapped as well: "done" to completed, "active" to
  // in_progress, and a missing one to pending.
  auto events = f.feed({{"cursor/update_todos", R"({"merge":true,"todos":[{"id":"a","content":"A","status":"done"},)"
                                                R"({"id":"c","content":"C"},{"content":"D","status":"active"}]})"}});
  EXPECT_THAT(events, ElementsAre(plan(R"([{"activeForm":"A","content":"A","status":"completed"},)"
                                       R"({"activeForm":"B","content":"B","status":"pending"},)"
                                       R"({"activeForm":"C","content":"C","status":"pending"},)"
                                       R"({"activeForm":"D","content":"D","status":"in_progress"}])")));
  // A plan update replaces the list whole.
  f.feed({update(R"({"sessionUpdate":"plan","entries":[{"content":"only"}]})")});
  // Fatal on purpose: the next line reads element 0, which must not happen on an empty list.
  ASSERT_EQ(f.state.todos.size(), 1u);
  EXPECT_EQ(f.state.todos[0].content, "only");
}

// RecordingTranscript: what the updates hand the history.
struct RecordingTranscript : CursorTranscriptSink {
  // One list for all three methods, so the order between content, tools and plans is checked too.
  std::vector<std::string> calls;
  // The parts are joined with single spaces, so an empty message ID shows as two spaces in a row.
  // The views are copied into strings, since they need not stay valid after the call.
  void appendContent(std::string_view role, std::string_view messageId, std::string_view model, bool thinking,
                     const CursorContent& content) override {
    calls.push_back(std::string(role) + " " + std::string(messageId) + " " + std::string(model) +
                    (thinking ? " thinking " : " ") + content.text);
  }
  void applyTool(std::string_view model, const CursorToolCall& call) override {
    calls.push_back("tool " + std::string(model) + " " + call.toolCallId + " " + call.status);
  }
  // Records only the number of entries, enough to tell the plan (1) from the to-dos (2).
  void applyPlan(const std::vector<CursorPlanEntry>& entries, std::string_view model) override {
    calls.push_back("plan " + std::string(model) + " " + std::to_string(entries.size()));
  }
};

TEST(CursorUpdates, AReplayRebuildsStateAndHistoryButSendsNothing) {
  Feeder f;
  // "auto" is named "cursor" in the history, and the usage is filed under that name as well.
  f.session.model = "auto";
  RecordingTranscript history;
  // A plain pointer that the state does not own; the history has to stay alive for as long as
  // updates are fed.
  f.state.transcript = &history;
  f.replaying = true;
  EXPECT_THAT(
      f.feed({update(R"({"sessionUpdate":"user_message_chunk","messageId":"u1","content":{"type":"text","text":"hi"}})"),
              update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})"),
              update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"yo"}})"),
              update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"read","status":"completed"})"),
              update(R"({"sessionUpdate":"plan","entries":[{"content":"x"}]})"),
              update(R"({"sessionUpdate":"usage_update","used":70,"size":1000})"),
              update(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})"),
              update(R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","name":"Model",)"
                     R"("category":"model","type":"select","currentValue":"a","options":[{"value":"a","name":"A"}]}]})"),
              {"cursor/update_todos", R"({"todos":[{"content":"y"},{"content":"z"}]})"},
              {"cursor/task", R"({"agentId":"a1"})"}}),
      IsEmpty());
  // The user's message reaches the history though it makes no event even when live. The thought
  // came without an ID and is handed on with an empty one, not a made-up one. Usage, mode, options
  // and the task notice leave no trace here.
  EXPECT_THAT(history.calls, ElementsAre("user u1 cursor hi", "assistant  cursor thinking hm", "assistant m1 cursor yo",
                                         "tool cursor t1 completed", "plan cursor 1", "plan cursor 2"));
  // Replayed text must not become the live message; otherwise the next prompt's first chunk could
  // be taken as its continuation.
  EXPECT_EQ(f.state.liveMessageID, "");
  // The to-dos came without "merge", so their two items replaced the single plan entry.
  EXPECT_EQ(f.state.todos.size(), 2u);
  EXPECT_EQ(f.session.cachedStats.models["cursor"].input, 70);
}

}  // namespace
}  // namespace vantle::cursor
