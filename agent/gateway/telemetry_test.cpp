// Turn telemetry against the fake gateway's "/api/agents/telemetry", over real loopback
// HTTP; flushes that recordTurn asks for are captured so the buffer can be seen.
#include "agent/gateway/telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "tests/fakes/fake_gateway.h"

namespace vantle::gateway {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGateway;
using Event = FakeGateway::Event;
namespace json = boost::json;

bool isBatch(const Event& e) {
  return FakeGateway::type(e) == "rest" && e.at("path") == "/api/agents/telemetry";
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gw.ok()) << gw.error(); }

  TelemetryOptions options(std::string token = "login-t0k") {
    return {.enabled = true,
            .gatewayURL = "ws://" + gw.addr() + "/tunnel",
            .dataDir = dir.path(),
            .credentials = [token]() -> std::optional<core::Credentials> {
              if (token.empty()) return std::nullopt;
              return core::Credentials{.token = token, .slug = "acct"};
            },
            .now = [] { return fromMillis(1'700'000'000'123); },
            .timeout = 2s,
            .startFlush = [this](std::function<void()> f) { startedFlushes.push_back(std::move(f)); }};
  }
  static std::chrono::system_clock::time_point fromMillis(int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  // batches: the bodies of the telemetry posts, once `n` arrived.
  std::vector<json::object> batches(size_t n) { return gw.restBodies("/api/agents/telemetry", n); }
  static core::TurnEvent turn(int i) {
    return {.session = "p" + std::to_string(i), .backend = "claude", .outcome = "ok", .durationMs = i};
  }

  FakeGateway gw{VANTLE_SOURCE_DIR, {.token = "x"}};
  testing::TempDir dir;
  std::vector<std::function<void()>> startedFlushes;
};

TEST_F(TelemetryTest, OffBuffersNothingButStillMakesTheSalt) {
  for (bool enabled : {false, true}) {
    TelemetryOptions o = options();
    o.enabled = enabled;
    if (enabled) o.gatewayURL = "";
    Telemetry t(o);
    EXPECT_EQ(t.telemetrySessionID("s-1").size(), 12u);
    t.recordTurn(turn(1));
    EXPECT_TRUE(t.buffered().empty());
    EXPECT_FALSE(t.active());
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir / "telemetry-salt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(TelemetryTest, The32ndRecordFlushesAndTheBufferKeepsTheNewest128) {
  Telemetry t(options());
  for (int i = 0; i < 31; ++i) t.recordTurn(turn(i));
  EXPECT_TRUE(startedFlushes.empty());
  t.recordTurn(turn(31));
  EXPECT_EQ(startedFlushes.size(), 1u);
  t.recordTurn(turn(32));  // the first flush has not taken the buffer: another starts
  EXPECT_EQ(startedFlushes.size(), 2u);
  for (int i = 33; i < 200; ++i) t.recordTurn(turn(i));
  auto left = t.buffered();
  ASSERT_EQ(left.size(), 128u);
  EXPECT_EQ(left.front().session, "p72");
  EXPECT_EQ(left.back().session, "p199");
  EXPECT_EQ(left.back().v, 1);
  EXPECT_EQ(left.back().ts, 1'700'000'000'123);

  startedFlushes[0]();  // takes all 128
  startedFlushes[1]();  // finds the buffer empty and posts nothing
  auto seen = batches(1);
  ASSERT_EQ(seen.size(), 1u);
  const auto& events = seen[0].at("events").as_array();
  ASSERT_EQ(events.size(), 128u);
  EXPECT_EQ(jsonEncode(events.back()),
            R"({"v":1,"ts":1700000000123,"session":"p199","backend":"claude","outcome":"ok",)"
            R"("exitCode":0,"durationMs":199})");
  EXPECT_TRUE(t.buffered().empty());
  ASSERT_TRUE(gw.sync());
  EXPECT_EQ(gw.count(isBatch), 1u);
}

TEST_F(TelemetryTest, UndeliveredBatchesAreDropped) {
  struct Case {
    json::value answer;
    std::string token;
    bool reachable;
    std::string logPart;
  };
  const std::vector<Case> cases = {
      {500, "login-t0k", true, ""},                    // any status counts as delivered
      {200, "", true, ""},                             // no login: discarded in silence
      {200, "login-t0k", false, "[telemetry] flush failed (2 events dropped): "},
      {"hang", "login-t0k", true, "[telemetry] flush failed (2 events dropped): "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(gw.command({{"cmd", "set"}, {"restStatus", {{"/api/agents/telemetry", c.answer}}}}));
    TelemetryOptions o = options(c.token);
    o.timeout = 500ms;
    if (!c.reachable) o.gatewayURL = "ws://127.0.0.1:1/tunnel";
    Telemetry t(o);
    t.recordTurn(turn(1));
    t.recordTurn(turn(2));
    testing::LogCapture log;
    t.flushTelemetry();
    EXPECT_TRUE(t.buffered().empty());
    if (c.logPart.empty()) {
      EXPECT_EQ(log.text(), "") << json::serialize(c.answer);
    } else {
      EXPECT_TRUE(log.contains(c.logPart)) << log.text();
    }
  }
}

TEST_F(TelemetryTest, SaltFileRules) {
  const std::string path = dir / "telemetry-salt";
  struct Case {
    std::string content;
    bool kept;
  };
  const std::vector<Case> cases = {
      {std::string(15, 'a'), false},
      {std::string(16, 'b'), true},
      {std::string(300, 'c'), true},
      {"", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFileInPlace(path, c.content, 0600));
    auto salt = loadTelemetrySalt(dir.path());
    ASSERT_TRUE(salt);
    if (c.kept) {
      EXPECT_EQ(*salt, c.content);
    } else {
      EXPECT_EQ(salt->size(), 32u);
      EXPECT_EQ(readFile(path).value(), *salt);
    }
  }
  // A salt that cannot be read is an error and stays where it is.
  ASSERT_TRUE(removeFile(path));
  ASSERT_TRUE(mkdirAll(path, 0700));
  EXPECT_FALSE(loadTelemetrySalt(dir.path()));
  EXPECT_TRUE(isDir(path));
  Telemetry t(options());
  EXPECT_EQ(t.telemetrySessionID("s-1"), "");
}

TEST_F(TelemetryTest, PseudonymIsStablePerInstallation) {
  std::string first = Telemetry(options()).telemetrySessionID("s-1");
  EXPECT_EQ(Telemetry(options()).telemetrySessionID("s-1"), first);  // read back from the file
  EXPECT_EQ(first, core::telemetrySessionIDWithSalt(readFile(dir / "telemetry-salt").value(), "s-1"));
  EXPECT_NE(Telemetry(options()).telemetrySessionID("s-2"), first);
  testing::TempDir other;
  TelemetryOptions o = options();
  o.dataDir = other.path();
  EXPECT_NE(Telemetry(o).telemetrySessionID("s-1"), first);
}

}  // namespace
}  // namespace vantle::gateway
