// End-to-end: `vantle run` prepares its configuration and identity in a fresh home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/core/config_test_support.h"
#include "agent/platform/process.h"

namespace vantle {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using core::testing::HomeSandbox;
using core::testing::modeOf;
using core::testing::readText;
using core::testing::writeText;

const std::string kVantle = std::string(VANTLE_BINARY_DIR) + "/agent/vantle";

// runVantle: the executable with `args`, the sandbox's home and folders, and `extraEnv`
// ("K=V"); nothing else of this process's environment but what the sanitizers read.
RunOutput runVantle(const HomeSandbox& sandbox, std::vector<std::string> args,
                    const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> env = {
      "HOME=" + sandbox.home(),
      "XDG_CONFIG_HOME=" + (sandbox.dir / "config"),
      "XDG_DATA_HOME=" + (sandbox.dir / "data"),
      "PATH=" + sandbox.bin() + ":/usr/bin:/bin",
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  args.insert(args.begin(), kVantle);
  SpawnOptions opt;
  opt.argv = std::move(args);
  opt.env = std::move(env);
  auto run = runWithTimeout(opt, std::chrono::seconds(60));
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  EXPECT_FALSE(run && run->timedOut);
  return run ? *run : RunOutput{};
}

TEST(RunCommand, PreparesConfigurationAndIdentityOnce) {
  HomeSandbox sandbox;
  std::string claude = sandbox.addScript("claude", "echo '1.2.3 (Fake Claude)'\n");

  // First start, with overrides that hold for this run only.
  RunOutput first = runVantle(sandbox, {"run"},
                              {"VANTLE_PORT=4000", "VANTLE_GATEWAY_URL=wss://env.example/t"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(readText(sandbox.configFile()), "{\n"
                                            "  \"projectsDir\": \"" + sandbox.home() +
                                                "/projects\",\n"
                                                "  \"port\": 3847,\n"
                                                "  \"claudeBin\": \"" + claude + "\"\n"
                                                "}\n");
  EXPECT_EQ(modeOf(sandbox.configDir()), 0700);
  EXPECT_EQ(modeOf(sandbox.configFile()), 0600);
  EXPECT_EQ(modeOf(sandbox.dataDir()), 0700);
  const std::string tokenFile = sandbox.dataDir() + "/.vantle-token";
  const std::string idFile = sandbox.dataDir() + "/agent_id";
  EXPECT_EQ(modeOf(tokenFile), 0600);
  EXPECT_EQ(modeOf(idFile), 0600);
  auto token = readText(tokenFile);
  auto agentID = readText(idFile);
  ASSERT_TRUE(token && agentID);
  EXPECT_THAT(*token, MatchesRegex("[A-Za-z0-9_-]{32}\n"));
  EXPECT_THAT(*agentID, MatchesRegex("[0-9a-f-]{36}\n"));
  std::string tokenText = token->substr(0, 32);
  std::string idText = agentID->substr(0, 36);

  EXPECT_THAT(first.err, HasSubstr("port 4000"));
  EXPECT_THAT(first.err, HasSubstr("claude: " + claude + " (version 1.2.3)"));
  EXPECT_THAT(first.err, HasSubstr("gateway: wss://env.example/t"));
  EXPECT_THAT(first.err, HasSubstr("agent ID " + idText));
  EXPECT_THAT(first.out + first.err, Not(HasSubstr(tokenText)));

  // Second start: the same identity, the configuration untouched, the overrides gone.
  std::string configBefore = readText(sandbox.configFile()).value_or("");
  RunOutput second = runVantle(sandbox, {"run"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(readText(tokenFile), token);
  EXPECT_EQ(readText(idFile), agentID);
  EXPECT_EQ(readText(sandbox.configFile()), configBefore);
  EXPECT_THAT(second.err, HasSubstr("port 3847"));
  EXPECT_THAT(second.err, HasSubstr("gateway: off"));
  EXPECT_THAT(second.out + second.err, Not(HasSubstr(tokenText)));
}

TEST(RunCommand, DamagedConfigurationIsKeptAndDoesNotStopIt) {
  HomeSandbox sandbox;
  ASSERT_TRUE(mkdirAll(sandbox.configDir(), 0700));
  ASSERT_TRUE(writeText(sandbox.configFile(), "{\"port\": 4000,", 0600));
  RunOutput run = runVantle(sandbox, {"run"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("warning: failed to parse config file"));
  EXPECT_EQ(readText(sandbox.configFile()), "{\"port\": 4000,");
  EXPECT_EQ(modeOf(sandbox.dataDir() + "/.vantle-token"), 0600);
}

TEST(RunCommand, UnknownCommandPrintsUsage) {
  HomeSandbox sandbox;
  for (std::vector<std::string> args : {std::vector<std::string>{"bogus"}, {}}) {
    RunOutput run = runVantle(sandbox, args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage: vantle run\n");
  }
  EXPECT_FALSE(pathExists(sandbox.configFile()));
}

}  // namespace
}  // namespace vantle
