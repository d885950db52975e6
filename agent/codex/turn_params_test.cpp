/*
 * Checks the values a Codex turn is started with: policy and sandbox per permission mode, the
 * input items, and the stale sign-in test. Input items are compared mostly as encoded JSON text,
 * so the order of keys and items counts too. Attachments first go through core::sortAttachments,
 * so these cases cover the sorting rule and the item building together.
 */
#include "agent/codex/turn_params.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "agent/core/turn/attachment_cases_test_util.h"
#include "agent/platform/json.h"

namespace vantle::codex {
namespace {

namespace json = boost::json;

TEST(CodexTurnParams, PermissionModes) {
  struct Case {
    std::string mode, policy, sandbox, turnType;
  };
  // The last three rows reach the fallback: an unlisted mode, an empty one, and "PLAN", which
  // shows that modes are matched with case.
  for (const Case& c : std::vector<Case>{{"plan", "untrusted", "read-only", "readOnly"},
                                         {"acceptEdits", "on-request", "workspace-write", "workspaceWrite"},
                                         {"bypassPermissions", "never", "danger-full-access", "dangerFullAccess"},
                                         {"default", "untrusted", "workspace-write", "workspaceWrite"},
                                         {"", "untrusted", "workspace-write", "workspaceWrite"},
                                         {"PLAN", "untrusted", "workspace-write", "workspaceWrite"}}) {
    auto [policy, sandbox] = codexApprovalPolicy(c.mode);
    EXPECT_EQ(policy, c.policy) << c.mode;
    EXPECT_EQ(sandbox, c.sandbox) << c.mode;
    // Uses the sandbox just returned, not the expected one, so the row checks that the two
    // functions agree on the names.
    EXPECT_EQ(jsonString(codexSandboxPolicy(sandbox), "type"), c.turnType) << c.mode;
  }
}

TEST(CodexTurnParams, Input) {
  core::testing::AttachmentCases cases;
  const std::string uploads = cases.uploads;
  auto input = [&](std::string prompt, json::array images) {
    return jsonEncode(
        codexTurnInput(prompt, core::sortAttachments(images, uploads, core::ImageBytes::kCheckOnly)));
  };
  const std::string ok = uploads + "/ok.png";
  EXPECT_EQ(input("hi", {}), R"([{"text":"hi","type":"text"}])");
  EXPECT_EQ(input("", {}), R"([{"text":"","type":"text"}])");
  // An empty prompt with images gives no text item, and the same path given twice gives two image
  // items.
  EXPECT_EQ(input("", json::array{json::object{{"path", ok}}, json::object{{"path", ok}}}),
            R"([{"path":")" + ok + R"(","type":"localImage"},{"path":")" + ok + R"(","type":"localImage"}])");
  // Four attachments, three outcomes: the PDF goes into the note, the PNG becomes an image item,
  // and the bare string and the numeric path vanish. The note therefore counts 1 file.
  EXPECT_EQ(input("look", json::array{json::object{{"path", "/p/doc.pdf"}}, json::object{{"path", ok}},
                                      "junk", json::object{{"path", 3}}}),
            R"([{"text":"The user attached 1 file(s). Use your Read tool to view them:\n/p/doc.pdf\n\nlook","type":"text"},)"
            R"({"path":")" + ok + R"(","type":"localImage"}])");
  // The only attachment is dropped, which leaves neither text nor image, so the single empty text
  // item appears.
  EXPECT_EQ(input("", json::array{"junk"}), R"([{"text":"","type":"text"}])");
  // The app server is given only the images the rule accepts; the rest are a note.
  for (const auto& c : cases.all) {
    json::array got = codexTurnInput("look", core::sortAttachments(c.attachments(), uploads, core::ImageBytes::kCheckOnly));
    if (c.accepted()) {
      EXPECT_EQ(jsonEncode(got), R"([{"text":"look","type":"text"},{"path":")" + c.path + R"(","type":"localImage"}])")
          << c.name;
    } else {
      // A refused image gives one text item holding both note and prompt, and no image item.
      EXPECT_EQ(got, (json::array{json::object{{"text", core::testing::AttachmentCases::note(c.path, "look")},
                                               {"type", "text"}}}))
          << c.name;
    }
  }
}

TEST(CodexTurnParams, StaleSignIn) {
  EXPECT_TRUE(codexAuthStale("Your Access Token could not be REFRESHED"));
  EXPECT_TRUE(codexAuthStale("codex rpc error -32000: please sign in again."));
  // Close to the second phrase but without "please", so a loose match on "sign in again" would
  // fail here.
  EXPECT_FALSE(codexAuthStale("you must sign in again"));
  EXPECT_FALSE(codexAuthStale(""));
}

}  // namespace
}  // namespace vantle::codex
