/*
 * Tests for the JSON frames: what parsing tolerates, which error text a wrong type gives, and the
 * exact text of encoded replies.
 */
#include "agent/gateway/tunnel_messages.h"

#include <gtest/gtest.h>

namespace vantle::gateway {
namespace {

TEST(TunnelMessages, WelcomeMembersAndErrors) {
  // The unknown members "extra" and "x" have types that no known member expects, and must still be
  // ignored. Each peer leaves out a different member, which has to read as empty.
  auto w = parseWelcome(R"({"slug":"s","agentId":"a","ip":"1.2.3.4","caps":"binary","extra":1,
                            "peers":[{"agentId":"p","userAgent":"u"},{"agentName":"n","x":[]}]})");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->slug, "s");
  EXPECT_EQ(w->caps, "binary");
  ASSERT_EQ(w->peers.size(), 2u);
  EXPECT_EQ(w->peers[0].agentId, "p");
  EXPECT_EQ(w->peers[0].agentName, "");
  EXPECT_EQ(w->peers[1].agentName, "n");
  auto empty = parseWelcome(R"({"slug":null})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->peers.empty());

  // Each pair is a text and a fragment of its error. A search is used rather than equality, so the
  // JSON parser may add detail around "invalid JSON".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "invalid JSON"},
      {"[1]", "not a JSON object"},
      {R"({"caps":true})", "caps is not a string"},
      {R"({"peers":{}})", "peers is not an array"},
      {R"({"peers":[1]})", "peers[] is not an object"},
      {R"({"peers":[{"agentName":2}]})", "peers[]: agentName is not a string"},
  };
  for (const auto& [text, want] : bad) {
    auto r = parseWelcome(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message().find(want), std::string::npos) << text << ": " << r.error().message();
  }
}

TEST(TunnelMessages, RequestFrames) {
  auto r = parseTunnelRequest(R"({"id":"r1","method":"POST","path":"/v2/x","query":"a=1",
      "headers":{"Content-Type":"application/json","X-N":null},"body":"{}","bodyStream":true})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "r1");
  // "X-N" is null and is skipped, leaving one header out of two.
  EXPECT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers.at("Content-Type"), "application/json");
  EXPECT_TRUE(r->bodyStream);
  EXPECT_FALSE(r->cancel);
  auto c = parseTunnelRequest(R"({"id":"r1","cancel":true})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->cancel);
  // Values are not converted: "yes" is no boolean and the number 1 is no header text, so both
  // frames fail.
  EXPECT_FALSE(parseTunnelRequest(R"({"cancel":"yes"})"));
  EXPECT_FALSE(parseTunnelRequest(R"({"headers":{"A":1}})"));
}

TEST(TunnelMessages, ResponseShapesLeaveEmptyMembersOut) {
  EXPECT_EQ(encodeTunnelResponse({.id = "r1", .status = 400}), R"({"id":"r1","status":400})");
  EXPECT_EQ(encodeTunnelResponse({.id = "r1", .status = 200, .headers = {{"X-B", "2"}, {"A", "<1>"}},
                                  .body = "ok"}),
            R"({"id":"r1","status":200,"headers":{"A":"\u003c1\u003e","X-B":"2"},"body":"ok"})");
  EXPECT_EQ(encodeTunnelResponse({.id = "r1", .status = 200, .streaming = true}),
            R"({"id":"r1","status":200,"streaming":true})");
  // With status left at 0, a chunk frame holds nothing but the ID and the chunk.
  EXPECT_EQ(encodeTunnelResponse({.id = "r1", .chunk = "data: x\n\n"}), R"({"id":"r1","chunk":"data: x\n\n"})");
  EXPECT_EQ(encodeTunnelResponse({.id = "r1", .done = true}), R"({"id":"r1","done":true})");
}

}  // namespace
}  // namespace vantle::gateway
