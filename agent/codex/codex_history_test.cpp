// A Codex thread's items grouped into history messages, and the history read from the app
// server page by page.
#include "agent/codex/codex_history.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <future>

#include "agent/codex/codex_harness_test_util.h"
#include "agent/codex/turn_params.h"

namespace vantle::codex {
namespace {

using namespace vantle::codex::testing;

// Goes through codexHistoryEntries rather than building entries by hand, so the tests also cover
// how elements are read. The text must be a JSON array.
std::vector<CodexHistoryEntry> entries(std::string_view data) {
  auto v = jsonParse(data);
  EXPECT_TRUE(v && v->is_array()) << data;
  return codexHistoryEntries(v->as_array());
}

// shape: each message as "role:block,block" (blocks by type, a tool by name).
std::string shape(const std::vector<core::Message>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    if (!out.empty()) out += " | ";
    // The number is part of the shape, so a gap or a wrong order fails the comparison as well.
    out += std::to_string(m.msgSeq) + m.role + ":";
    for (size_t i = 0; i < m.content.size(); ++i) {
      const auto& b = m.content[i];
      // Texts are spelled out to tell replies apart; thinking and images show only their type.
      out += (i ? "," : "") + (b.type == "tool_use" ? b.name : b.type == "text" ? "text " + b.text : b.type);
    }
  }
  return out;
}

// Covers the grouping rules alone: every item is in one turn and no times are given, so only the
// order and type of the items decide where messages begin.
TEST(CodexHistory, ItemsGroupIntoUserAndAssistantMessages) {
  const std::string user = R"({"type":"userMessage","id":"u","content":[{"type":"text","text":"hi"}]})";
  const std::string reason = R"({"type":"reasoning","id":"r","summary":["think"]})";
  const std::string cmd = R"({"type":"commandExecution","id":"c","command":"ls","aggregatedOutput":"x","exitCode":0})";
  // The letter serves as the text and as part of the id, so "A" gives the item "mA".
  auto text = [](std::string t) { return R"({"type":"agentMessage","id":"m)" + t + R"(","text":")" + t + R"("})"; };
  struct Case {
    std::vector<std::string> items;
    std::string want;
  };
  // In the first case the thinking after text A opens message 3. Later cases show a command
  // staying with the text before it, two user items kept apart because they have no client ID, a
  // compaction splitting two commands, and an unknown type not splitting them. In the last case
  // empty thinking and empty text give no message, so the shape is "".
  const std::vector<Case> cases = {
      {{user, reason, cmd, text("A"), reason, text("B")},
       "1user:text hi | 2assistant:thinking,Bash,text A | 3assistant:thinking,text B"},
      {{text("A"), cmd, text("B")}, "1assistant:text A,Bash | 2assistant:text B"},
      {{user, user}, "1user:text hi | 2user:text hi"},
      {{cmd, R"({"type":"contextCompaction","id":"cc"})", cmd}, "1assistant:Bash | 2assistant:Bash"},
      {{cmd, R"({"type":"somethingNew","id":"n"})", cmd}, "1assistant:Bash,Bash"},
      {{R"({"type":"reasoning","id":"r","summary":[]})", R"({"type":"agentMessage","id":"m","text":""})"}, ""},
  };
  for (const auto& c : cases) {
    std::string data = "[";
    // Puts each item under "item" beside its turn, the nested form of a list element.
    for (size_t i = 0; i < c.items.size(); ++i) data += (i ? "," : "") + std::string(R"({"turnId":"t1","item":)") + c.items[i] + "}";
    data += "]";
    EXPECT_EQ(shape(codexEntriesToMessages(entries(data), {}, "/d/.uploads")), c.want) << data;
  }
}

// Compares whole encoded messages, so a change in any encoded field shows up here, not only one in
// the grouping.
TEST(CodexHistory, BlocksTimesAndUserImages) {
  // The command and the file change carry no times and must borrow them from t1, 500 to 4000,
  // while the user item and the reply keep their own.
  auto msgs = codexEntriesToMessages(
      entries(R"([
        {"turnId":"t1","startedAtMs":1000,"completedAtMs":1001,"item":{"type":"userMessage","id":"u1","clientId":"c-1",
          "content":[{"type":"text","text":"look"},{"type":"localImage","path":"/elsewhere/a.png"},
                     {"type":"image","url":"/d/.uploads/b.png"}]}},
        {"turnId":"t1","item":{"type":"commandExecution","id":"c1","command":"false","aggregatedOutput":" no \n","exitCode":2}},
        {"turnId":"t1","startedAtMs":3000,"completedAtMs":3500,"item":{"type":"agentMessage","id":"m1","text":"done"}},
        {"turnId":"t1","item":{"type":"fileChange","id":"f1","changes":[{"path":"/p/a","kind":{"type":"add"}},{"path":"/p/b","kind":{"type":"update"}}]}}
      ])"),
      {{"t1", {.started = 500, .completed = 4000, .error = ""}}}, "/d/.uploads");
  ASSERT_EQ(msgs.size(), 2u);
  // Only the image inside the uploads directory becomes an image block; the other one stays as
  // text. The time is the item's own 1000, not the turn's 500.
  EXPECT_EQ(core::encodeMessage(msgs[0]),
            R"({"msgSeq":1,"role":"user","status":"complete","ts":1000,"content":[{"type":"text","text":"look"},{"type":"text","text":"[image] /elsewhere/a.png"},{"type":"image","blobId":"upload-b.png","mediaType":"image/png"}],"cliUuid":"u1","clientId":"c-1"})");
  // The start is 500, borrowed by the untimed command that opens the message. The end goes from
  // 4000 to the reply's 3500 and back to 4000 with the file change. The id is that of the reply,
  // although the command came first, and exit code 2 marks the command's result as an error.
  EXPECT_EQ(core::encodeMessage(msgs[1]),
            R"({"msgSeq":2,"role":"assistant","status":"complete","ts":500,"tsDone":4000,"content":[{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"false"},"result":{"content":[{"type":"text","text":"exit 2\nno"}],"isError":true}},{"type":"text","text":"done"},{"type":"tool_use","id":"f1","name":"Edit","input":{"file_path":"/p/a","paths":["/p/a","/p/b"]},"result":{"content":[{"type":"text","text":"add /p/a\nupdate /p/b"}]}}],"cliUuid":"m1"})");
}

// Checks both ways of placing an error: after the last item of its own turn, and by turn ID when
// the turn has no items.
TEST(CodexHistory, FailedTurnsArePlacedByTurnAndTime) {
  auto items = entries(R"([
      {"turnId":"t1","item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"one"}]}},
      {"turnId":"t1","item":{"type":"agentMessage","id":"m1","text":"A"}},
      {"turnId":"t4","item":{"type":"userMessage","id":"u4","content":[{"type":"text","text":"four"}]}}
  ])");
  // The three entries have indexes 0 to 2. The error of t1 goes to position 2, after its reply; t2
  // and t3 also get 2, before t4's item, and are ordered by ID; t9 gets 3, the end.
  std::map<std::string, CodexTurnTimes> times = {
      {"t1", {.started = 1000, .completed = 2000, .error = "rate limited"}},
      {"t2", {.started = 3000, .completed = 0, .error = "boom"}},   // no items, between t1 and t4
      {"t3", {.started = 4000, .completed = 5000, .error = "bust"}},
      {"t9", {.started = 9000, .completed = 9500, .error = "late"}},  // after everything
  };
  auto msgs = codexEntriesToMessages(items, times, "");
  // An error message is a reply of its own, like any text after a text.
  EXPECT_EQ(shape(msgs),
            "1user:text one | 2assistant:text A | 3assistant:text > **OpenAI API error**\n> \n> `rate limited` | "
            "4assistant:text > **OpenAI API error**\n> \n> `boom` | "
            "5assistant:text > **OpenAI API error**\n> \n> `bust` | 6user:text four | "
            "7assistant:text > **OpenAI API error**\n> \n> `late`");
  // Index 3 is message 4, the error of t2, whose id is made from the turn ID.
  EXPECT_EQ(msgs[3].cliUuid, "codex-error-t2");
  EXPECT_EQ(msgs[3].ts, 3000);  // a turn without a completion time: its start
  // An error entry starts and ends at the turn's completion, so both times are 5000.
  EXPECT_EQ(msgs[4].ts, 5000);
  EXPECT_EQ(msgs[4].tsDone, 5000);
}

// Also checks the limit of the rule: two user items in one turn with different client IDs, as when
// a turn is steered, are both kept.
TEST(CodexHistory, AMessageRunAgainIsShownOnceWithTheRerunsReply) {
  // A stale sign-in failed t1; the same message (same client ID) ran again as t2.
  auto items = entries(R"([
      {"turnId":"t1","item":{"type":"userMessage","id":"u1","clientId":"vantle-1","content":[{"type":"text","text":"hi"}]}},
      {"turnId":"t2","item":{"type":"userMessage","id":"u2","clientId":"vantle-1","content":[{"type":"text","text":"hi"}]}},
      {"turnId":"t2","item":{"type":"agentMessage","id":"m2","text":"Done."}},
      {"turnId":"t3","item":{"type":"userMessage","id":"u3","clientId":"vantle-2","content":[{"type":"text","text":"next"}]}},
      {"turnId":"t3","item":{"type":"userMessage","id":"u4","clientId":"vantle-3","content":[{"type":"text","text":"steered"}]}}
  ])");
  // Both t1 and t3 failed, but only t1's message ran again, so only its error may disappear.
  std::map<std::string, CodexTurnTimes> times = {
      {"t1", {.started = 1000, .completed = 2000, .error = "Please sign in again."}},
      {"t2", {.started = 3000, .completed = 4000, .error = ""}},
      {"t3", {.started = 5000, .completed = 6000, .error = "boom"}},
  };
  // The second "hi" is gone and "Done." directly follows the first, although the two come from
  // different turns.
  EXPECT_EQ(shape(codexEntriesToMessages(items, times, "")),
            "1user:text hi | 2assistant:text Done. | 3user:text next | 4user:text steered | "
            "5assistant:text > **OpenAI API error**\n> \n> `boom`");
}

// ---- read from the app server ----

TEST(CodexHistoryFake, PagesOverOpaqueCursorsAndPlacesFailedTurns) {
  TempDir dir;
  // Five items and three turns, two to a page; the middle turn failed without items.
  ASSERT_TRUE(writeFileInPlace(dir / "history.json", R"({
    "items": [
      {"turnId":"t1","startedAtMs":1000,"item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"one"}]}},
      {"turnId":"t1","startedAtMs":1100,"item":{"type":"reasoning","id":"r1","summary":[{"text":"think"}]}},
      {"turnId":"t1","startedAtMs":1200,"item":{"type":"agentMessage","id":"m1","text":"A"}},
      {"turnId":"t3","startedAtMs":3000,"item":{"type":"userMessage","id":"u3","content":[{"type":"text","text":"three"}]}},
      {"turnId":"t3","startedAtMs":3100,"item":{"type":"agentMessage","id":"m3","text":"C"}}
    ],
    "turns": [
      {"id":"t1","startedAt":1,"completedAt":2},
      {"id":"t2","startedAt":2,"completedAt":2,"error":{"message":"usage limit reached"}},
      {"id":"t3","startedAt":3,"completedAt":4}
    ]})", 0600));
  // The fake app server serves its item and turn lists from this file.
  Harness h(fakeOptions({"FAKE_CODEX_HISTORY=" + (dir / "history.json")}));
  auto s = h.session();
  // The harness clears the session's thread ID, and the backend must answer that with an empty
  // list, not an error.
  auto none = h.backend->Messages(*s);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());  // no thread yet: nothing asked
  {
    std::lock_guard lock(s->mu);
    // From here on the session has a thread, so the same call has to ask the server.
    s->cliSessionId = "thread-x";
  }
  auto msgs = h.backend->Messages(*s);
  ASSERT_TRUE(msgs) << msgs.error().message();
  EXPECT_EQ(shape(*msgs), "1user:text one | 2assistant:thinking,text A | "
                          "3assistant:text > **OpenAI API error**\n> \n> `usage limit reached` | "
                          "4user:text three | 5assistant:text C");
  // The turn list gives 2 seconds, which becomes 2000 milliseconds.
  EXPECT_EQ((*msgs)[2].ts, 2000);
  // Every page after the first asked with the cursor the page before gave.
  auto c = h.backend->client();
  ASSERT_TRUE(c);
  // The fake server returns the request lines it has received, so the test can check what was
  // really asked.
  auto log = c->rpc->Call("log", std::nullopt, 10s);
  ASSERT_TRUE(log);
  std::vector<std::string> cursors;
  for (const auto& line : log->as_object().at("lines").as_array()) {
    auto v = jsonParse(line.as_string());
    // Keeps only the list requests; the log holds other lines as well.
    if (!v || jsonString(v->as_object(), "method").find("/list") == std::string::npos) continue;
    const json::object& p = v->as_object().at("params").as_object();
    cursors.push_back(jsonString(v->as_object(), "method") + " " + jsonString(p, "cursor"));
  }
  // Five items at two to a page take three requests and three turns take two. A first page has no
  // cursor, hence the trailing space. As the lists appear only once, this also proves that the
  // earlier call without a thread sent no list request.
  EXPECT_EQ(cursors, (std::vector<std::string>{"thread/items/list ", "thread/items/list opaque:2",
                                               "thread/items/list opaque:4", "thread/turns/list ",
                                               "thread/turns/list opaque:2"}));
}

// A failed read must reach the caller as an error, because an empty list would look like a
// conversation with no messages.
TEST(CodexHistoryFake, AnItemsPageThatFailsIsTheHistorysError) {
  // The file does not exist, so the fake server has no history to serve.
  Harness h(fakeOptions({"FAKE_CODEX_HISTORY=/nonexistent/history.json"}));
  auto s = h.session();
  {
    std::lock_guard lock(s->mu);
    s->cliSessionId = "thread-x";
  }
  auto msgs = h.backend->Messages(*s);
  ASSERT_FALSE(msgs);
  // The server's own message must survive in the error, not just the fact that the call failed.
  EXPECT_NE(msgs.error().message().find("no history"), std::string::npos) << msgs.error().message();
}

}  // namespace
}  // namespace vantle::codex

namespace vantle::codex {
namespace {

// Runs against the real CLI and compares two views of one conversation: the events sent while it
// ran, and the history read by a second backend.
TEST_F(RealCodex, HistoryReadBackAfterARestartIsWhatWasStreamed) {
  std::string thread;
  std::vector<std::string> streamed;
  {
    // The end of this scope shuts the first backend down. The CLI's home belongs to the fixture
    // and outlives it, so the second harness finds the same thread on disk.
    Harness h(options());
    auto s = h.session("bypassPermissions");
    {
      std::lock_guard lock(s->mu);
      s->model = "vantle-test-model";
    }
    ASSERT_EQ(h.backend->RunTurn(*s, message("[reason] [shell] list"), true), 0);
    ASSERT_EQ(h.backend->RunTurn(*s, message("Say hello.", 2), false), 0);
    // Read once, after both turns, so the texts of the two replies come in order.
    streamed = h.streamed();
    std::lock_guard lock(s->mu);
    // The harness cleared this ID, so its value now comes from the turns that ran.
    thread = s->cliSessionId;
  }
  // What the phone saw live: the command's id and result, the texts.
  std::string toolId, toolResult;
  // The live replies in order: the first turn's text at index 0, the second's at 1.
  std::vector<std::string> texts;
  for (const auto& e : streamed) {
    auto o = jsonParse(e)->as_object();
    if (jsonString(o, "type") == "tool") {
      toolId = jsonString(o, "tool_use_id");
      toolResult = jsonString(o, "content");
    } else if (jsonString(o, "type") == "assistant") {
      for (const auto& b : o.at("message").at("content").as_array()) {
        if (jsonString(b.as_object(), "type") == "text") texts.push_back(jsonString(b.as_object(), "text"));
      }
    }
  }
  // Without a tool event the checks below would compare against empty strings, so the test stops
  // here.
  ASSERT_FALSE(toolId.empty());

  Harness again(options());
  // The new manager has its own data directory and knows nothing of the thread, so the session is
  // made by hand under the thread's ID.
  auto resumed = again.manager->CreateWithID(thread, {.project = again.dir / "projects/app", .backend = "codex"});
  ASSERT_TRUE(resumed);
  {
    std::lock_guard lock(resumed->mu);
    resumed->cliSessionId = thread;
  }
  auto msgs = again.backend->Messages(*resumed);
  ASSERT_TRUE(msgs) << msgs.error().message();
  // Stops before the indexing below if the number of messages is wrong.
  ASSERT_EQ(msgs->size(), 4u) << shape(*msgs);
  // The fake model thinks before each of its two replies of the first turn.
  EXPECT_EQ(shape(*msgs), "1user:text [reason] [shell] list | 2assistant:thinking,Bash,thinking,text " + texts[0] +
                              " | 3user:text Say hello. | 4assistant:text " + texts[1]);
  // Index 1, because the thinking before the command is block 0.
  const core::ContentBlock& tool = (*msgs)[1].content[1];
  EXPECT_EQ(tool.id, toolId);
  ASSERT_TRUE(tool.result);
  ASSERT_EQ(tool.result->content.size(), 1u);
  // The live path and the history path must format a command's output alike, or the text would
  // change when the conversation is reopened.
  EXPECT_EQ(tool.result->content[0].text, toolResult);
  EXPECT_EQ((*msgs)[1].content[0].text, "Thinking it over");
  // The first message was sent with sequence number 1, and the ID made from it must come back from
  // the CLI's stored thread.
  EXPECT_EQ((*msgs)[0].clientId, codexClientMessageID(1));
  EXPECT_GT((*msgs)[1].ts, 0);
  // Equal times are allowed, as a quick turn can start and end at the same recorded time.
  EXPECT_GE((*msgs)[1].tsDone, (*msgs)[1].ts);
}

}  // namespace
}  // namespace vantle::codex

namespace vantle::codex {
namespace {

// The real CLI's counterpart of the rerun test above: here the thread itself comes to hold both
// runs of the message.
TEST_F(RealCodex, ARerunAfterAStaleSignInShowsTheMessageOnceWithItsReply) {
  // Declared before the harness, so it exists before the backend is made and is destroyed after
  // it.
  vantle::testing::LogCapture log;
  Harness h(options());
  auto s = h.session("bypassPermissions");
  // The fake API refuses the first run (and the CLI's retries) with an expired sign-in.
  ASSERT_EQ(h.backend->RunTurn(*s, message("[stale] hi"), true), 0);
  // Proves that the first run failed and a second one took place; without this the test could pass
  // on a turn that simply succeeded.
  ASSERT_TRUE(log.contains("restarting it and running the turn again"));
  // The refused run must not show in the live events either, so that live view and history agree.
  EXPECT_FALSE(hasEvent(h.streamed(), "error_response"));
  auto msgs = h.backend->Messages(*s);
  ASSERT_TRUE(msgs) << msgs.error().message();
  // One user message and one reply, with neither the repeated message nor the sign-in error.
  EXPECT_EQ(shape(*msgs), "1user:text [stale] hi | 2assistant:text Done.");
}

}  // namespace
}  // namespace vantle::codex
