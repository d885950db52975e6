#include "agent/gateway/gateway_start.h"

#include <gtest/gtest.h>

#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "tests/fakes/fake_gateway.h"

namespace vantle::gateway {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGateway;

TEST(StartGateway, NeedsAURLAndALogin) {
  testing::LogCapture log;
  core::Config config;
  config.port = 3999;
  auto off = startGateway(config, {}, core::Credentials{.token = "t", .slug = "s"});
  EXPECT_EQ(off->tunnel(), nullptr);
  EXPECT_EQ(off->route().gatewayREST("").origin, "");
  EXPECT_FALSE(log.contains("Not logged in"));

  config.gatewayURL = "ws://127.0.0.1:1/tunnel";
  for (auto creds : {std::optional<core::Credentials>{}, std::optional(core::Credentials{.token = "", .slug = "s"})}) {
    auto noLogin = startGateway(config, {}, creds);
    EXPECT_EQ(noLogin->tunnel(), nullptr);
    // REST calls still know where the gateway is.
    EXPECT_EQ(noLogin->route().gatewayREST(config.gatewayURL).origin, "http://127.0.0.1:1");
  }
  EXPECT_TRUE(log.contains(
      "Not logged in - remote access via gateway is disabled. Run `vantle login` to connect.\n"));
}

TEST(StartGateway, StartsTheTunnelAndCancelsIt) {
  testing::LogCapture log;
  FakeGateway gw(VANTLE_SOURCE_DIR, {.token = "secret-login"});
  ASSERT_TRUE(gw.ok()) << gw.error();
  core::Config config;
  config.port = 3999;
  config.agentName = "box";
  config.gatewayURL = "ws://" + gw.addr() + "/tunnel";
  auto rt = startGateway(config, {.localToken = "local", .agentID = "id-1", .version = "20261215"},
                         core::Credentials{.token = "secret-login", .slug = "s"});
  ASSERT_NE(rt->tunnel(), nullptr);
  EXPECT_EQ(rt->tunnel()->options().localAddr, "127.0.0.1:3999");
  auto up = gw.waitEvent([](const FakeGateway::Event& e) { return FakeGateway::type(e) == "upgrade"; });
  ASSERT_TRUE(up);
  const auto& h = up->at("headers").as_object();
  EXPECT_EQ(jsonString(h, "user-agent"), "vantle/Linux-amd64/20261215");
  EXPECT_EQ(jsonString(h, "x-agent-name"), "box");
  // The route follows the welcome.
  for (int i = 0; i < 2000 && !rt->route().current(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(rt->route().current());
  EXPECT_EQ(rt->route().current()->label, "cdn");

  // The gateway keeps the connection up, so only the cancel ends it. The bound is the
  // keep-alive period, above the tunnel's own waits on the way out (a ping in flight, the
  // close handshake).
  const auto keepalive = rt->tunnel()->options().timings.keepaliveInterval;
  auto start = std::chrono::steady_clock::now();
  rt->cancelTunnel();
  rt.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, keepalive);
  EXPECT_TRUE(log.contains("[tunnel] stopped: context canceled"));
  auto closed = gw.waitEvent([](const FakeGateway::Event& e) { return FakeGateway::type(e) == "closed"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code").to_number<int>(), 1000);
  // The login token is never logged.
  EXPECT_FALSE(log.contains("secret-login"));
}

}  // namespace
}  // namespace vantle::gateway
