// Cursor tool calls in the Claude vocabulary: names, inputs, outputs, merging, to-dos.
#include "agent/cursor/cursor_tool_call.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/platform/json.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;

// Decodes a fragment through cursorToolCallFrom, so the cases cover decoding as well. Bad JSON is
// recorded as a failure and gives an empty call; ASSERT_TRUE cannot be used here, as it needs a
// function that returns void.
CursorToolCall call(const std::string& text) {
  auto v = jsonParse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? cursorToolCallFrom(v->as_object()) : CursorToolCall{};
}

// The edit and move cases differ only in oldText: text gives "Edit", null or a missing field gives
// "Write", and a move without any diff stays "Edit". The kind "Read" checks that matching is
// case-sensitive.
TEST(CursorToolCall, NamesFollowTheKind) {
  struct Case {
    std::string json, name;
  } cases[] = {
      {R"({"kind":"read"})", "Read"},
      {R"({"kind":"edit","content":[{"type":"diff","path":"a","oldText":"x","newText":"y"}]})", "Edit"},
      {R"({"kind":"edit","content":[{"type":"diff","path":"a","oldText":null,"newText":"y"}]})", "Write"},
      {R"({"kind":"move","content":[{"type":"diff","path":"a","newText":"y"}]})", "Write"},
      {R"({"kind":"move"})", "Edit"},
      {R"({"kind":"delete"})", "Edit"},
      {R"({"kind":"search","name":"webSearch"})", "WebSearch"},
      {R"({"kind":"search","name":"grep"})", "Grep"},
      {R"({"kind":"fetch"})", "WebFetch"},
      {R"({"kind":"execute"})", "Bash"},
      {R"({"kind":"think"})", "Agent"},
      {R"({"kind":"switch_mode"})", "EnterPlanMode"},
      {R"({"kind":"other","name":"mcp_tool"})", "mcp_tool"},
      {R"({"kind":"Read"})", "Tool"},
      {R"({})", "Tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(cursorToolName(call(c.json)), c.name) << c.json;
}

// In the first case the location replaces the raw file_path. In the second the first diff beats
// the location and the second diff, "/p/c", is not used. The last two show that a non-object raw
// input and an empty path add nothing.
TEST(CursorToolCall, InputLayersRawInputLocationsDiffAndTitle) {
  struct Case {
    std::string json, input;
  } cases[] = {
      {R"({"rawInput":{"command":"ls","file_path":"raw"},"locations":[{"path":"/p/a.txt","line":3}],"title":"List"})",
       R"({"command":"ls","file_path":"/p/a.txt","description":"List"})"},
      {R"({"locations":[{"path":"/p/a"}],"content":[{"type":"content","content":{"type":"text","text":"t"}},)"
       R"({"type":"diff","path":"/p/b","oldText":null,"newText":"new"},{"type":"diff","path":"/p/c","oldText":"o","newText":"n"}]})",
       R"({"file_path":"/p/b","old_string":"","new_string":"new"})"},
      {R"({"rawInput":"not an object","locations":[{"path":""}]})", R"({})"},
      {R"({"rawInput":null})", R"({})"},
  };
  // The encoded text is compared, so the order of keys counts: an overwritten file_path keeps the
  // place it had in the raw input.
  for (const Case& c : cases) EXPECT_EQ(jsonEncode(cursorToolInput(call(c.json))), c.input) << c.json;
}

// An item of type "image" gives no output although it has text, and "hidden" is left out because a
// text item was found. The "a<b" case checks that raw output is encoded without escaping the "<".
TEST(CursorToolCall, OutputJoinsDiffsAndTextElseTakesTheRawOutput) {
  struct Case {
    std::string json, output;
  } cases[] = {
      {R"({"content":[{"type":"diff","path":"/p/b","newText":"x"},{"type":"content","content":{"type":"text","text":"done"}}]})",
       "Updated /p/b\ndone"},
      {R"({"rawOutput":{"exit":0,"out":"a<b"}})", R"({"exit":0,"out":"a<b"})"},
      {R"({"rawOutput":"plain"})", "plain"},
      {R"({"content":[{"type":"content","content":{"type":"image","text":"x"}}],"rawOutput":null})", ""},
      {R"({"content":[{"type":"content","content":{"type":"text","text":"shown"}}],"rawOutput":"hidden"})", "shown"},
  };
  for (const Case& c : cases) EXPECT_EQ(cursorToolOutput(call(c.json)), c.output) << c.json;
}

// One record goes through two updates in turn, the first leaving out nearly everything and the
// second replacing some fields, so the later checks depend on the earlier merge.
TEST(CursorToolCall, MergeKeepsWhatAnUpdateLeavesOut) {
  CursorToolCall first = call(
      R"({"toolCallId":"t1","title":"Edit a","kind":"edit","status":"pending","rawInput":{"x":1},)"
      R"("locations":[{"path":"/p/a"}],"content":[{"type":"diff","path":"/p/a","oldText":"o","newText":"n"}]})");
  // Not given, null or empty: kept. The ID never changes once known.
  CursorToolCall merged = mergeCursorTool(first, call(R"({"toolCallId":"other","rawInput":null,"content":null})"));
  EXPECT_EQ(merged.toolCallId, "t1");
  EXPECT_EQ(merged.title, "Edit a");
  EXPECT_EQ(merged.status, "pending");
  EXPECT_EQ(jsonEncode(merged.rawInput), R"({"x":1})");
  // Asserted, not expected, because the next line dereferences the optional.
  ASSERT_TRUE(merged.content);
  EXPECT_EQ(merged.content->size(), 1u);
  // Given: replaced, an empty list too.
  merged = mergeCursorTool(merged, call(R"({"status":"completed","content":[],"rawOutput":"ok"})"));
  EXPECT_EQ(merged.status, "completed");
  ASSERT_TRUE(merged.content);
  EXPECT_TRUE(merged.content->empty());
  // The second update names no locations, so the list from the first fragment must still be there.
  ASSERT_TRUE(merged.locations);
  EXPECT_EQ(merged.locations->size(), 1u);
  // The emptied content lets the raw output through; had the old diff survived, this would read
  // "Updated /p/a".
  EXPECT_EQ(cursorToolOutput(merged), "ok");
  // A first fragment without an ID takes the next one's.
  EXPECT_EQ(mergeCursorTool({}, call(R"({"toolCallId":"t2"})")).toolCallId, "t2");
}

// Covers the status spellings in mixed case, a missing status that becomes "pending", and an item
// that is no object.
TEST(CursorToolCall, PlanEntriesBecomeTodos) {
  auto v = jsonParse(
      R"([{"id":"1","content":"a","status":"Done"},{"content":"b","status":"RUNNING","priority":"high"},)"
      R"({"content":"c","status":"inProgress"},{"content":"d"},"junk",{"content":"e","status":"complete"}])");
  // Stops the test before `*v` is taken from a failed parse.
  ASSERT_TRUE(v);
  auto entries = cursorPlanEntriesFrom(&*v);
  // Six items go in and five come out: the string "junk" is skipped without ending the list.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(jsonEncode(cursorPlanTodos(entries)),
            R"([{"activeForm":"a","content":"a","status":"completed"},)"
            R"({"activeForm":"b","content":"b","status":"in_progress"},)"
            R"({"activeForm":"c","content":"c","status":"in_progress"},)"
            R"({"activeForm":"d","content":"d","status":"pending"},)"
            R"({"activeForm":"e","content":"e","status":"completed"}])");
  // A null pointer stands for a field that is not there and gives an empty list.
  EXPECT_TRUE(cursorPlanEntriesFrom(nullptr).empty());
}

}  // namespace
}  // namespace vantle::cursor
