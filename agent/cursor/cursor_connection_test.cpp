/*
 * Checks the choice of auth method and the reply parsing on literal data, then runs the handshake
 * against a fake agent process, and last connects through CursorAgentProvider. The fake agent gets
 * a mode that shapes its behaviour and, in the handshake test, a log path. Comparing that log with
 * the expected text shows which requests were sent and in what order, besides the result the
 * caller sees.
 */
#include "agent/cursor/cursor_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/core/config/cli_version.h"
#include "agent/cursor/cursor_provider.h"
#include "agent/cursor/cursor_test_support.h"
#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantle::testing::TempDir;

// The cases cover both orders of cursor_login and another method, and a cursor_login that is
// excluded because its type is terminal. The one with api_key before chatgpt shows that a later
// ordinary method does not replace the first.
TEST(CursorConnection, ChoosesTheAuthMethod) {
  struct Case {
    std::vector<CursorAuthMethod> methods;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"cursor_login", "terminal"}, {"other", "terminal"}}, ""},
      {{{"api_key", "env_var"}, {"cursor_login", ""}}, "cursor_login"},
      {{{"cursor_login", ""}, {"api_key", "env_var"}}, "cursor_login"},
      {{{"t", "terminal"}, {"api_key", "env_var"}, {"chatgpt", ""}}, "api_key"},
      {{{"api_key", "env_var"}, {"cursor_login", "terminal"}}, "api_key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseAuthMethod(c.methods), c.want) << c.methods.size();
  }
}

TEST(CursorConnection, ReadsTheInitializeReply) {
  // The three session capabilities cover the three forms: an empty object, null and absent. The 7
  // in authMethods is not an object, so one entry is expected from two elements.
  auto init = parseCursorInit(json::parse(R"({"protocolVersion":1,"agentCapabilities":{
      "loadSession":true,"promptCapabilities":{"image":true},
      "sessionCapabilities":{"list":{},"close":null}},
      "authMethods":[{"id":"a","type":"env_var"},7],"agentInfo":{"name":"n","version":"v"}})"));
  EXPECT_EQ(init.protocolVersion, 1);
  EXPECT_TRUE(init.loadSession);
  EXPECT_TRUE(init.promptImage);
  EXPECT_TRUE(capabilityAdvertised(init.listCapability));
  EXPECT_FALSE(capabilityAdvertised(init.closeCapability));  // null
  EXPECT_FALSE(capabilityAdvertised(init.resumeCapability));  // absent
  EXPECT_FALSE(capabilityAdvertised("  null \n"));
  // An assertion that stops the test, because the next line indexes the first entry.
  ASSERT_EQ(init.authMethods.size(), 1u);
  EXPECT_EQ(init.authMethods[0].id, "a");
  EXPECT_EQ(init.agentVersion, "v");
}

// A log that cannot be read counts as empty, so it fails the comparison with the expected
// requests.
std::string readLog(const std::string& path) { return readFile(path).value_or(""); }

TEST(CursorConnection, HandshakesWithTheAgent) {
  TempDir dir;
  struct Case {
    std::string mode, wantError, wantLog;
  } cases[] = {
      {"", "", "initialize\nauthenticate cursor_login\n"},
      {"terminalauth", "", "initialize\n"},
      {"protocol2", "Cursor ACP protocol 2 is unsupported", "initialize\n"},
      {"authfail", "Cursor authentication failed (run `agent login`): cursor ACP error -32000: ",
       "initialize\nauthenticate cursor_login\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case gets its own file, log1 to log4, so the requests of one agent cannot mix with
    // those of another.
    std::string log = dir / ("log" + std::to_string(++n));
    auto conn = startCursorConnection({.bin = testing::fakeAgent(),
                                       .dir = dir.path(),
                                       .version = "1.2.3",
                                       .command = testing::fakeEnvironment(c.mode, log)});
    if (c.wantError.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_TRUE(conn->rpc->Alive());
      EXPECT_TRUE(conn->init.loadSession);
      // On success the connection belongs to the caller, so the test closes it; on failure
      // startCursorConnection has already done so.
      conn->rpc->Close();
    } else {
      ASSERT_FALSE(conn);
      // A substring match, since the authfail text stops after the error code and leaves the rest
      // of the message open.
      EXPECT_THAT(conn.error().message(), HasSubstr(c.wantError));
    }
    EXPECT_EQ(readLog(log), c.wantLog);
  }
}

// Uses the session/list call as proof that the provider's connection is usable after the
// handshake: the fake agent must answer it with an empty list.
TEST(CursorConnection, TheProviderListsSessionsThroughAThrowAwayAgent) {
  TempDir dir;
  std::string bin = testing::fakeAgent();
  auto provider = std::make_shared<CursorAgentProvider>("1.2.3", testing::fakeEnvironment(""));
  EXPECT_TRUE(core::cliFound(bin));
  auto conn = provider->cursorConnect(bin, dir.path());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(capabilityAdvertised((*conn)->listCapability()));
  auto listing = (*conn)->call("session/list", json::object{{"cwd", dir.path()}}, 30s);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->at("sessions"), json::array{});

  // Nothing creates this path in the temporary folder, so the same provider must now report a
  // missing agent.
  bin = dir / "missing-agent";
  auto missing = provider->cursorConnect(bin, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("Cursor Agent not found at"));
}

}  // namespace
}  // namespace vantle::cursor
