// The command line, the user message and the permission decision of a Claude turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/claude/claude_backend.h"
#include "agent/claude/control_request.h"
#include "agent/claude/user_content.h"
#include "agent/core/turn/attachment_cases_test_util.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks what a Claude turn hands to the CLI and sends back: the argument list, the user content
// with its attachments, and the permission decision with its JSON replies. The tests call the
// building functions directly and compare whole results, so order and exact spelling count. `tail`
// cuts off the nine leading arguments, "--print" to "stdio", which the first test pins in full;
// adding or removing a fixed argument means changing the 9 here too, and a shorter list would make
// the iterator range invalid.
std::vector<std::string> tail(const ClaudeArgsInput& in) {
  auto args = claudeArgs(in);
  return {args.begin() + 9, args.end()};
}

TEST(ClaudeArgs, FixedPartThenSessionThenOptionsInOrder) {
  // Every option is set at once, so this is the one place where the order of all the groups is
  // fixed. `fresh` selects "--session-id" over "--resume".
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
  // Rows that leave out `fresh` expect "--resume". A value that is not accepted drops its own flag
  // and leaves the others: "bad model" loses "--model", and "hi;gh" loses "--effort" but keeps the
  // model. The haiku row drops a well-formed effort, so the model matters as well as the spelling.
  // "bypassPermissions" is never passed on: the CLI gets "default", and the mode takes effect in
  // decidePermission.
  const Case cases[] = {
      // Every mode is named, so that a resumed CLI does not keep the conversation's last one.
      {{.sessionId = "s", .fresh = false, .permissionMode = "default"},
       {"--resume", "s", "--permission-mode", "default"}},
      {{.sessionId = "s", .fresh = true, .permissionMode = "bypassPermissions"},
       {"--session-id", "s", "--permission-mode", "default"}},
      {{.sessionId = "s", .permissionMode = ""}, {"--resume", "s", "--permission-mode", "default"}},
      {{.sessionId = "s", .permissionMode = "acceptEdits"},
       {"--resume", "s", "--permission-mode", "acceptEdits"}},
      {{.sessionId = "s", .permissionMode = "default", .model = "<synthetic>"},
       {"--resume", "s", "--permission-mode", "default"}},
      {{.sessionId = "s", .permissionMode = "default", .model = "bad model"},
       {"--resume", "s", "--permission-mode", "default"}},
      {{.sessionId = "s", .permissionMode = "default", .model = "claude-opus-5",
        .effort = "ultracode"},
       {"--resume", "s", "--permission-mode", "default", "--model", "claude-opus-5", "--effort",
        "ultracode"}},
      {{.sessionId = "s", .permissionMode = "default", .model = "claude-haiku-4-5",
        .effort = "high"},
       {"--resume", "s", "--permission-mode", "default", "--model", "claude-haiku-4-5"}},
      {{.sessionId = "s", .permissionMode = "default", .model = "claude-opus-5",
        .effort = "hi;gh"},
       {"--resume", "s", "--permission-mode", "default", "--model", "claude-opus-5"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tail(c.in), c.want) << c.in.model << " " << c.in.effort << " " << c.in.permissionMode;
  }
}

TEST(IsClaudeCliMissing, NeedsTheModuleTextAndTheCliName) {
  EXPECT_TRUE(isClaudeCliMissing("Error: Cannot find module '/x/cli.js'"));
  EXPECT_TRUE(isClaudeCliMissing("Cannot find module '@anthropic-ai/claude-code'"));
  // The phrase is compared with its case, and the next line shows that it is not enough alone:
  // some other missing module must not be taken for a missing CLI.
  EXPECT_FALSE(isClaudeCliMissing("Error: cannot find module '/x/cli.js'"));
  EXPECT_FALSE(isClaudeCliMissing("Error: Cannot find module 'left-pad'"));
}

TEST(InlineImageType, ByExtension) {
  EXPECT_EQ(inlineImageType("/a/b.PNG"), "image/png");
  EXPECT_EQ(inlineImageType("x.jpeg"), "image/jpeg");
  EXPECT_EQ(inlineImageType("x.webp"), "image/webp");
  EXPECT_EQ(inlineImageType("x.pdf"), "");
  // Only the last path component counts, so a dot in a folder name gives no type. An empty result
  // means the file is not sent as an inline image.
  EXPECT_EQ(inlineImageType("dir.png/file"), "");
  EXPECT_EQ(inlineImageType("noext"), "");
}

// content: the user content of `prompt` with `images`, sorted by the rule as a turn does.
json::value content(std::string_view prompt, const json::array& images, const std::string& uploads) {
  // Sorting and building run together, so a failure in these tests can come from either step.
  return buildUserContent(prompt, core::sortAttachments(images, uploads, core::ImageBytes::kRead));
}

TEST(BuildUserContent, InlinesOnlyWhatTheRuleAcceptsAndListsTheRest) {
  core::testing::AttachmentCases cases;
  for (const auto& c : cases.all) {
    json::value got = content("look", c.attachments(), cases.uploads);
    if (c.accepted()) {
      // The comparison is on encoded text, so the key order is part of it: keys stand in
      // alphabetical order, and the text block comes before the image.
      EXPECT_EQ(jsonEncode(got), R"([{"text":"look","type":"text"},{"source":{"data":")" +
                                     std::string(core::testing::kImageBase64) +
                                     R"(","media_type":"image/png","type":"base64"},"type":"image"}])")
          << c.name;
    } else {
      // With nothing to inline, the content is a plain string holding the file note and the
      // prompt, not an array of blocks.
      EXPECT_EQ(got, json::value(core::testing::AttachmentCases::note(c.path, "look"))) << c.name;
    }
  }
  // One entry of each kind: an image to inline, a file to list, and two that carry no usable path
  // and must vanish without an error or a mention.
  json::array mixed{json::object{{"path", cases.uploads + "/ok.png"}},
                    json::object{{"path", "/p/doc.pdf"}},
                    "not an object",
                    json::object{{"path", ""}}};
  json::value got = content("look", mixed, cases.uploads);
  ASSERT_TRUE(got.is_array());
  // Two blocks from four entries: the text, whose note names only the PDF, and the image.
  ASSERT_EQ(got.as_array().size(), 2u);
  EXPECT_EQ(got.as_array()[0].at("text").as_string(), core::testing::AttachmentCases::note("/p/doc.pdf", "look"));
}

TEST(BuildUserContent, TextOnlyAndImageOnly) {
  core::testing::AttachmentCases cases;
  EXPECT_EQ(content("plain", {}, cases.uploads), json::value("plain"));
  json::value onlyImage = content("", json::array{json::object{{"path", cases.uploads + "/ok.png"}}}, cases.uploads);
  ASSERT_TRUE(onlyImage.is_array());
  // An empty prompt adds no text block, so the image is the first and only one.
  ASSERT_EQ(onlyImage.as_array().size(), 1u);
  EXPECT_EQ(onlyImage.as_array()[0].at("type").as_string(), "image");
  // The note keeps its closing blank line even when no prompt follows it.
  EXPECT_EQ(content("", json::array{json::object{{"path", "x.txt"}}}, cases.uploads),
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
  // Rows set several inputs at once to show which one wins. AskUserQuestion asks even with
  // `always` and the bypass mode; for Bash, `always` beats a matching ask rule, and that rule
  // beats the bypass mode. A rule also turns Read, otherwise allowed, into a question. With none
  // of these, Edit and Write ask, even under "acceptEdits".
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
