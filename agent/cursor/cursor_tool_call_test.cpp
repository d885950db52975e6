// A Cursor tool call merged update by update and named as the phone knows tools.
#include "agent/cursor/cursor_tool_call.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/platform/json.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;

json::object obj(std::string_view text) {
  auto v = jsonParse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::object{};
}

TEST(CursorToolCall, NamesByKind) {
  struct Case {
    const char* call;
    const char* name;
  } cases[] = {
      {R"({"kind":"read"})", "Read"},
      {R"({"kind":"edit","content":[{"type":"diff","path":"a","oldText":"x","newText":"y"}]})", "Edit"},
      {R"({"kind":"edit","content":[{"type":"diff","path":"a","oldText":null,"newText":"y"}]})", "Write"},
      {R"({"kind":"move","content":[{"type":"diff","path":"a","newText":"y"}]})", "Write"},
      {R"({"kind":"delete"})", "Edit"},
      {R"({"kind":"search","name":"webSearch"})", "WebSearch"},
      {R"({"kind":"search","name":"grep"})", "Grep"},
      {R"({"kind":"fetch"})", "WebFetch"},
      {R"({"kind":"execute"})", "Bash"},
      {R"({"kind":"think"})", "Agent"},
      {R"({"kind":"switch_mode"})", "EnterPlanMode"},
      {R"({"kind":"other","name":"mcp_thing"})", "mcp_thing"},
      {R"({"kind":"Execute"})", "Tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(cursorToolName(obj(c.call)), c.name);
  }
}

TEST(CursorToolCall, InputFromRawInputLocationsDiffAndTitle) {
  struct Case {
    const char* call;
    const char* input;
  } cases[] = {
      {R"({"rawInput":{"command":"ls","description":"old"},"title":"List"})", R"({"command":"ls","description":"List"})"},
      {R"({"rawInput":"not an object","locations":[{"path":"src/a.cc","line":3}]})", R"({"file_path":"src/a.cc"})"},
      {R"({"locations":[{"path":"b"}],"content":[{"type":"content"},{"type":"diff","path":"a","oldText":null,"newText":"n"}]})",
       R"({"file_path":"a","old_string":"","new_string":"n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(jsonEncode(cursorToolInput(obj(c.call))), c.input);
  }
}

TEST(CursorToolCall, AnUpdateAddsWhatItCarries) {
  json::object previous =
      obj(R"({"toolCallId":"t1","title":"Run","kind":"execute","content":[{"type":"content"}],"rawInput":{"command":"ls"}})");
  json::object merged = mergeCursorTool(
      previous, obj(R"({"toolCallId":"other","title":"","status":"completed","content":[],"rawInput":null,"rawOutput":"ok"})"));
  EXPECT_EQ(jsonEncode(merged),
            R"({"toolCallId":"t1","title":"Run","kind":"execute","content":[],"rawInput":{"command":"ls"},"status":"completed","rawOutput":"ok"})");
  // A request that names only the ID, on a call announced before, keeps what was announced.
  EXPECT_EQ(cursorToolName(mergeCursorTool(previous, obj(R"({"toolCallId":"t1"})"))), "Bash");
  EXPECT_EQ(jsonString(mergeCursorTool(json::object{}, obj(R"({"toolCallId":"t2"})")), "toolCallId"), "t2");
}

}  // namespace
}  // namespace vantle::cursor
