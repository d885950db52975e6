#include "agent/codex/turn_params.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "agent/core/session/session.h"
#include "agent/platform/json.h"

namespace vantle::codex {
namespace {

namespace json = boost::json;

TEST(CodexTurnParams, PermissionModes) {
  struct Case {
    std::string mode, policy, sandbox, turnType;
  };
  for (const Case& c : std::vector<Case>{{"plan", "untrusted", "read-only", "readOnly"},
                                         {"acceptEdits", "on-request", "workspace-write", "workspaceWrite"},
                                         {"bypassPermissions", "never", "danger-full-access", "dangerFullAccess"},
                                         {"default", "untrusted", "workspace-write", "workspaceWrite"},
                                         {"", "untrusted", "workspace-write", "workspaceWrite"},
                                         {"PLAN", "untrusted", "workspace-write", "workspaceWrite"}}) {
    auto [policy, sandbox] = codexApprovalPolicy(c.mode);
    EXPECT_EQ(policy, c.policy) << c.mode;
    EXPECT_EQ(sandbox, c.sandbox) << c.mode;
    EXPECT_EQ(jsonString(codexSandboxPolicy(sandbox), "type"), c.turnType) << c.mode;
  }
}

TEST(CodexTurnParams, Input) {
  auto input = [](std::string prompt, json::array images) {
    core::queuedTurn t;
    t.prompt = std::move(prompt);
    t.images = std::move(images);
    return jsonEncode(codexTurnInput(t));
  };
  EXPECT_EQ(input("hi", {}), R"([{"text":"hi","type":"text"}])");
  EXPECT_EQ(input("", {}), R"([{"text":"","type":"text"}])");
  EXPECT_EQ(input("", json::array{json::object{{"path", "/p/a.PNG"}}, json::object{{"path", "/p/b.jpg"}}}),
            R"([{"path":"/p/a.PNG","type":"localImage"},{"path":"/p/b.jpg","type":"localImage"}])");
  EXPECT_EQ(input("look", json::array{json::object{{"path", "/p/doc.pdf"}}, json::object{{"path", "/p/a.png"}},
                                      "junk", json::object{{"path", 3}}}),
            R"([{"text":"The user attached 1 file(s). Use your Read tool to view them:\n/p/doc.pdf\n\nlook","type":"text"},)"
            R"({"path":"/p/a.png","type":"localImage"}])");
  EXPECT_EQ(input("", json::array{"junk"}), R"([{"text":"","type":"text"}])");
}

TEST(CodexTurnParams, StaleSignIn) {
  EXPECT_TRUE(codexAuthStale("Your Access Token could not be REFRESHED"));
  EXPECT_TRUE(codexAuthStale("codex rpc error -32000: please sign in again."));
  EXPECT_FALSE(codexAuthStale("you must sign in again"));
  EXPECT_FALSE(codexAuthStale(""));
}

}  // namespace
}  // namespace vantle::codex
