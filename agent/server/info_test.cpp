/*
 * Checks the JSON that localAgentInfo and agentInfoReply build, feeding them hand-made sources
 * instead of a running server. Backends come from the real start-up code, pointed at paths in a
 * temporary folder, so whether a CLI resolves depends on the files a test creates there. The
 * sources hold pointers and callbacks, so a test changes the state behind them and calls again to
 * see the reply change.
 */
#include "agent/server/info.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/claude/claude_models.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "agent/server/startup_backends.h"
#include "agent/server/startup_backends_test_util.h"
#include "agent/server/version.h"

namespace vantle::server {
namespace {

namespace json = boost::json;

TEST(AgentInfo, ClaudeErrorOnlyWhenTheCLIDoesNotResolve) {
  vantle::testing::TempDir dir;
  // The script prints nothing, so the "2.1.0" expected below can only come from the options; mode
  // 0755 makes the file count as a program.
  ASSERT_TRUE(writeAtomicFile(dir / "claude", "#!/bin/sh\n", 0755));
  // The server's backends, their Claude CLI at `claudeBin`.
  auto servicesWith = [&dir](const std::string& claudeBin) {
    return core::Services{.backends = startupBackends(claude::ClaudeOptions{.claudeBin = claudeBin, .claudeVersion = "2.1.0"},
                                                      codex::CodexOptions{.codexBin = dir / "no-codex"})
                                          .registry};
  };
  core::Config found;
  found.agentName = "box";
  const core::Services foundServices = servicesWith(dir / "claude");
  core::Config missing;
  const core::Services missingServices = servicesWith(dir / "nope");

  // The start lies 2500 ms back and uptime is in whole seconds, so 2 is expected; the run has
  // about 500 ms to spare before it would read 3.
  json::object ok = localAgentInfo({.config = &found, .services = &foundServices, .agentID = "id-1",
                                    .startTime = std::chrono::steady_clock::now() -
                                                 std::chrono::milliseconds(2500)});
  // Comparing the encoded text also pins the key order and shows that no further key, such as
  // claudeError, is present.
  EXPECT_EQ(jsonEncode(ok), R"({"agentId":"id-1","agentName":"box","claudeStatus":"ok",)"
                            R"("claudeVersion":"2.1.0","online":true,"uptime":2,)"
                            R"("userAgent":"vantle/Linux-amd64/)" + std::string(kVersion) +
                                R"(","version":")" + std::string(kVersion) + R"("})");

  json::object bad = localAgentInfo({.config = &missing, .services = &missingServices});
  EXPECT_EQ(bad.at("claudeStatus"), "not_found");
  EXPECT_EQ(bad.at("claudeError").as_string(), "Claude CLI not found at \"" + (dir / "nope") + "\"");
  // The options name version 2.1.0 here too, yet it is left out when the CLI does not resolve.
  EXPECT_FALSE(bad.contains("claudeVersion"));
}

TEST(AgentInfo, UpdateStateAppearsOnlyWhenKnown) {
  core::Config config;
  UpdateState updates;
  json::object none = localAgentInfo({.config = &config, .updates = &updates});
  EXPECT_FALSE(none.contains("latestVersion"));
  EXPECT_FALSE(none.contains("updatePending"));
  // The same object is passed again, so the state must be read at each call.
  updates.set({.latestVersion = "20270101", .pending = true});
  json::object known = localAgentInfo({.config = &config, .updates = &updates});
  EXPECT_EQ(known.at("latestVersion"), "20270101");
  EXPECT_EQ(known.at("updatePending"), true);
}

TEST(AgentInfo, ReplyHoldsRateLimitOnlyAfterOneWasSeen) {
  core::Config config;
  std::optional<json::value> seen;
  testing::TempDir dir;
  core::Services services{
      .backends = startupBackends(claude::ClaudeOptions{}, codex::CodexOptions{.codexBin = dir / "no-codex"}).registry};
  // lastRateLimit captures `seen` by reference, so assigning it later changes what these same
  // sources report.
  AgentInfoSources sources{.config = &config,
                           .services = &services,
                           .lastRateLimit = [&seen] { return seen; },
                           .mcpServerNames = [] { return std::vector<std::string>{"fs"}; }};
  json::object before = agentInfoReply(sources);
  EXPECT_FALSE(before.contains("rateLimit"));
  EXPECT_EQ(before.at("mcpServers"), (json::array{"fs"}));
  EXPECT_EQ(before.at("agents").as_array().size(), 1u);
  // A backend is listed even when its program is absent: no-codex is never created.
  EXPECT_EQ(before.at("backends").as_array().size(), 3u);
  EXPECT_EQ(before.at("models").as_array().size(), claude::claudeModels().size());

  seen = json::parse(R"({"status":"allowed","resetsAt":1800000000})");
  json::object after = agentInfoReply(sources);
  EXPECT_EQ(after.at("rateLimit"), *seen);

  // With only a config, the reply still has mcpServers as an empty array, while rateLimit is left
  // out altogether.
  json::object bare = agentInfoReply({.config = &config});
  EXPECT_EQ(bare.at("mcpServers"), json::array{});
  EXPECT_FALSE(bare.contains("rateLimit"));
}

}  // namespace
}  // namespace vantle::server
