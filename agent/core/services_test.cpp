/*
 * Checks both ways a Services reaches its user: withDefaults repairing null pointers, and a
 * session asking its manager or, without one, falling back to noServices.
 */
#include "agent/core/services.h"

#include <gtest/gtest.h>

#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/session/session_test_util.h"

namespace vantle::core {
namespace {

TEST(Services, NullPointersGetTheDoNothingDefaults) {
  // pricing is not named, so it keeps its non-null initialiser and its replacement is not
  // exercised here.
  Services given{.backends = nullptr, .gateway = nullptr, .activity = nullptr};
  Services s = withDefaults(given);
  ASSERT_TRUE(s.backends && s.gateway && s.activity);
  EXPECT_EQ(s.hub, nullptr);
  EXPECT_EQ(s.gateway->telemetrySessionID("abc"), "");
  s.gateway->recordTurn({});  // dropped
  EXPECT_FALSE(s.backends->has("claude"));
}

TEST(Services, ASessionReachesItsManagersServices) {
  testing::ScratchDir dir;
  // Declared before the manager so that it is destroyed after it, as Services requires.
  Hub hub;
  auto gateway = std::make_shared<NoGatewayServices>();
  SessionManager manager({.dataDir = dir.path(),
                          .tempRoot = dir.path(),
                          .services = {.hub = &hub, .gateway = gateway}});
  auto s = manager.Create({.project = "app"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->services().hub, &hub);
  EXPECT_EQ(s->services().gateway, gateway);

  Session alone;
  // Compares addresses: the fallback is one shared object.
  EXPECT_EQ(&alone.services(), &noServices());
  EXPECT_EQ(alone.services().hub, nullptr);
  EXPECT_EQ(backendFor(alone), nullptr);
}

}  // namespace
}  // namespace vantle::core
