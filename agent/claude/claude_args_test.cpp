// The command line, the user message and the permission decision of a Claude turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/claude/claude_backend.h"
#include "agent/claude/control_request.h"
#include "agent/claude/user_content.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> tail(const ClaudeArgsInput& in) {
  auto args = claudeArgs(in);
  return {args.begin() + 9, args.end()};
}

TEST(ClaudeArgs, FixedPartThenSessionThenOptionsInOrder) {
  auto args = claudeArgs({.sessionId = "s1", .fresh = true, .permissionMode = "plan",
                          .model = "claude-opus-5", .effort = "high",
                          .mcpConfigPath = "/tmp/m.json", .hostHint = "hint"});
  EXPECT_THAT(args, ElementsAreArray<std::string>(
                        {"--print", "--verbose", "--output-format", "stream-json",
                         "--include-partial-messages", "--input-format", "stream-json",
                         "--permission-prompt-tool", "stdio", "--session-id", "s1",
                         "--permission-mode", "plan", "--model", "claude-opus-5", "--effort",
                         "high", "--settings", R"({"ultracode":false})", "--mcp-config",
                         "/tmp/m.json", "--strict-mcp-config", "--append-system-prompt",
                         "hint"}));
}

TEST(ClaudeArgs, Table) {
  struct Case {
    ClaudeArgsInput in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{.sessionId = "s", .fresh = false, .permissionMode = "default"}, {"--resume", "s"}},
      {{.sessionId = "s", .fresh = true, .permissionMode = "bypassPermissions"},
       {"--session-id", "s"}},
      {{.sessionId = "s", .permissionMode = "acceptEdits"},
       {"--resume", "s", "--permission-mode", "acceptEdits"}},
      {{.sessionId = "s", .permissionMode = "default", .model = "<synthetic>"}, {"--resume", "s"}},
      {{.sessionId = "s", .permissionMode = "default", .model = "bad model"}, {"--resume", "s"}},
      {{.sessionId = "s", .permissionMode = "default", .model = "claude-opus-5",
        .effort = "ultracode"},
       {"--resume", "s", "--model", "claude-opus-5", "--effort", "ultracode"}},
      {{.sessionId = "s", .permissionMode = "default", .model = "claude-haiku-4-5",
        .effort = "high"},
       {"--resume", "s", "--model", "claude-haiku-4-5"}},
      {{.sessionId = "s", .permissionMode = "default", .model = "claude-opus-5",
        .effort = "hi;gh"},
       {"--resume", "s", "--model", "claude-opus-5"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tail(c.in), c.want) << c.in.model << " " << c.in.effort << " " << c.in.permissionMode;
  }
}

TEST(IsClaudeCliMissing, NeedsTheModuleTextAndTheCliName) {
  EXPECT_TRUE(isClaudeCliMissing("Error: Cannot find module '/x/cli.js'"));
  EXPECT_TRUE(isClaudeCliMissing("Cannot find module '@anthropic-ai/claude-code'"));
  EXPECT_FALSE(isClaudeCliMissing("Error: cannot find module '/x/cli.js'"));
  EXPECT_FALSE(isClaudeCliMissing("Error: Cannot find module 'left-pad'"));
}

TEST(InlineImageType, ByExtension) {
  EXPECT_EQ(inlineImageType("/a/b.PNG"), "image/png");
  EXPECT_EQ(inlineImageType("x.jpeg"), "image/jpeg");
  EXPECT_EQ(inlineImageType("x.webp"), "image/webp");
  EXPECT_EQ(inlineImageType("x.pdf"), "");
  EXPECT_EQ(inlineImageType("dir.png/file"), "");
  EXPECT_EQ(inlineImageType("noext"), "");
}

TEST(BuildUserContent, InlinesReadableImagesAndListsTheRest) {
  vantle::testing::TempDir dir;
  ASSERT_TRUE(writeFileInPlace(dir / "a.PNG", "png!", 0644));
  json::array images{json::object{{"path", dir / "a.PNG"}},
                     json::object{{"path", dir / "doc.pdf"}},
                     json::object{{"path", dir / "missing.jpg"}},
                     "not an object",
                     json::object{{"path", ""}}};
  json::value content = buildUserContent("look", images);
  ASSERT_TRUE(content.is_array());
  const json::array& blocks = content.as_array();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].at("text").as_string(),
            "The user attached 2 file(s). Use your Read tool to view them:\n" + (dir / "doc.pdf") +
                "\n" + (dir / "missing.jpg") + "\n\nlook");
  EXPECT_EQ(jsonEncode(blocks[1]),
            R"({"source":{"data":"cG5nIQ==","media_type":"image/png","type":"base64"},"type":"image"})");
}

TEST(BuildUserContent, TextOnlyAndImageOnly) {
  vantle::testing::TempDir dir;
  ASSERT_TRUE(writeFileInPlace(dir / "a.gif", "g", 0644));
  EXPECT_EQ(buildUserContent("plain", {}), json::value("plain"));
  json::value onlyImage = buildUserContent("", json::array{json::object{{"path", dir / "a.gif"}}});
  ASSERT_TRUE(onlyImage.is_array());
  ASSERT_EQ(onlyImage.as_array().size(), 1u);
  EXPECT_EQ(onlyImage.as_array()[0].at("type").as_string(), "image");
  EXPECT_EQ(buildUserContent("", json::array{json::object{{"path", "x.txt"}}}),
            json::value("The user attached 1 file(s). Use your Read tool to view them:\nx.txt\n\n"));
}

TEST(DecidePermission, OrderOfRules) {
  using enum PermissionDecision;
  struct Case {
    std::string tool;
    bool always;
    bool rule;
    std::string mode;
    PermissionDecision want;
  };
  const Case cases[] = {
      {"AskUserQuestion", true, false, "bypassPermissions", kAsk},
      {"ExitPlanMode", false, false, "default", kAsk},
      {"Bash", true, true, "default", kAllow},
      {"Bash", false, true, "bypassPermissions", kAsk},
      {"Read", false, true, "default", kAsk},
      {"Bash", false, false, "bypassPermissions", kAllow},
      {"Read", false, false, "default", kAllow},
      {"mcp__x__y", false, false, "plan", kAllow},
      {"Edit", false, false, "acceptEdits", kAsk},
      {"Write", false, false, "default", kAsk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decidePermission(c.tool, c.always, c.rule, c.mode), c.want)
        << c.tool << " " << c.always << c.rule << " " << c.mode;
  }
}

TEST(ControlResponses, WireShape) {
  EXPECT_EQ(jsonEncode(allowResponse("r1", json::object{{"command", "ls"}}, "t1")),
            R"({"response":{"request_id":"r1","response":{"behavior":"allow","toolUseID":"t1",)"
            R"("updatedInput":{"command":"ls"}},"subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(jsonEncode(denyResponse("r1", "no <way>", "")),
            R"({"response":{"request_id":"r1","response":{"behavior":"deny","message":"no \u003cway\u003e",)"
            R"("toolUseID":""},"subtype":"success"},"type":"control_response"})");
}

}  // namespace
}  // namespace vantle::claude
