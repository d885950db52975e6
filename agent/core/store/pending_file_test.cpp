#include "agent/core/store/pending_file.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace vantle::core {
namespace {

Message user(std::string text, int64_t ts = 0) {
  Message m{.msgSeq = 0, .role = "user", .status = "complete", .ts = ts};
  m.content.push_back({.type = "text", .text = std::move(text)});
  return m;
}

pendingEntry entry(std::string text, int64_t ts = 0) {
  return pendingEntry{.text = std::move(text), .ts = ts};
}

std::optional<ContentBlock> noImages(const std::string&) { return std::nullopt; }

TEST(PendingFile, EncodesInKeyOrderAndEscapes) {
  pendingEntry e{.msgSeq = 3, .txnId = "t", .clientId = "", .text = "a<b>&",
                 .images = boost::json::parse(R"([{"path":"/x.png"}])").as_array(), .ts = 9};
  EXPECT_EQ(encodePendingEntry(e),
            R"({"msgSeq":3,"txnId":"t","text":"a\u003cb\u003e\u0026","images":[{"path":"/x.png"}],"ts":9})");
  EXPECT_EQ(encodePendingEntry(entry("")), R"({"text":"","ts":0})");
}

TEST(PendingFile, TornLastLineIsSkippedMiddleErrorIsKept) {
  std::string good = encodePendingEntry(entry("one", 1)) + "\n";
  struct Case {
    std::string name, bytes;
    size_t entries;
    bool err, torn;
  } cases[] = {
      {"clean", good + "  \n" + good, 2, false, false},
      {"last line without line feed", good + good.substr(0, good.size() - 1), 2, false, false},
      {"torn last line", good + R"({"text":"tw)", 1, false, true},
      {"bad middle line", good + "{oops}\n" + good, 1, true, false},
      {"bad terminated last line", good + "{oops}\n", 1, true, false},
      {"wrong type", R"({"text":5,"ts":1})" "\n", 0, true, false},
  };
  for (const auto& c : cases) {
    PendingRead r = parsePendingFile(c.bytes);
    EXPECT_EQ(r.entries.size(), c.entries) << c.name;
    EXPECT_EQ(r.err.has_value(), c.err) << c.name;
    EXPECT_EQ(r.tornTail, c.torn) << c.name;
    if (r.err) {
      EXPECT_TRUE(r.err->message().starts_with("invalid pending record: ")) << c.name;
    }
  }
}

TEST(PendingFallback, MatchingRules) {
  auto command = user("a b", 100);
  command.command = "/review";
  command.origin = "command";
  auto withClient = user("other text", 50);
  withClient.clientId = "c1";
  auto codex = user("other", 50);
  codex.clientId = "vantle-7";
  auto summary = user("hello");
  summary.isCompactSummary = true;
  auto notification = user("hello");
  notification.origin = "task-notification";
  auto assistant = user("hello");
  assistant.role = "assistant";

  struct Case {
    std::string name;
    Message history;
    pendingEntry sent;
    bool settled;
  } cases[] = {
      {"equal text", user("hello"), entry("hello"), true},
      {"text after a line feed", user("context\nhello"), entry("hello"), true},
      {"text in the middle", user("say hello there"), entry("hello"), false},
      {"older message with equal text", user("hello", 100), entry("hello", 200), false},
      {"older message with the client ID", withClient, {.clientId = "c1", .text = "x", .ts = 200}, true},
      {"codex client ID of the msgSeq", codex, {.msgSeq = 7, .text = "x", .ts = 200}, true},
      {"transaction ID", [] { auto m = user("q", 1); m.txnId = "t9"; return m; }(),
       {.txnId = "t9", .text = "x", .ts = 200}, true},
      {"command and arguments", command, entry("/review a b", 50), true},
      {"compaction summary", summary, entry("hello"), false},
      {"task notification", notification, entry("hello"), false},
      {"assistant message", assistant, entry("hello"), false},
      {"empty text never matches by text", user(""), entry(""), false},
  };
  for (const auto& c : cases) {
    auto merged = pendingFallback({c.history}, {c.sent}, noImages);
    EXPECT_EQ(merged.remaining.empty(), c.settled) << c.name;
    EXPECT_EQ(merged.merged.size(), c.settled ? 1u : 2u) << c.name;
  }
}

TEST(PendingFallback, EachEntryClaimsItsOwnMessage) {
  auto two = pendingFallback({user("same"), user("same")}, {entry("same"), entry("same")}, noImages);
  EXPECT_TRUE(two.remaining.empty());
  EXPECT_EQ(two.merged.size(), 2u);

  std::vector<Message> history = {user("same")};
  history[0].msgSeq = 1;
  auto one = pendingFallback(history, {entry("same", 5), entry("same", 6)}, noImages);
  ASSERT_EQ(one.remaining.size(), 1u);
  EXPECT_EQ(one.remaining[0].ts, 6);
  ASSERT_EQ(one.merged.size(), 2u);
  const Message& fb = one.merged[1];
  EXPECT_EQ(fb.msgSeq, 2);  // the next position, not the send's msgSeq
  EXPECT_EQ(fb.status, "complete");
  EXPECT_EQ(fb.ts, 6);
  EXPECT_EQ(fb.content[0].text, "same");
}

TEST(PendingFallback, ImagesOfTheFallbackMessage) {
  pendingEntry e{.msgSeq = 4, .txnId = "t", .clientId = "c", .text = "",
                 .images = boost::json::parse(
                               R"([{"path":"/up/x.PNG"},{"path":"/elsewhere/y.png"},"str",{"path":""}])")
                               .as_array(),
                 .ts = 1};
  auto block = [](const std::string& path) -> std::optional<ContentBlock> {
    if (path != "/up/x.PNG") return std::nullopt;
    return ContentBlock{.type = "image", .blobId = "upload-x.PNG"};
  };
  auto merged = pendingFallback({}, {e}, block);
  ASSERT_EQ(merged.merged.size(), 1u);
  const Message& m = merged.merged[0];
  EXPECT_EQ(m.clientId, "c");
  EXPECT_EQ(m.txnId, "t");
  ASSERT_EQ(m.content.size(), 2u);
  EXPECT_EQ(m.content[0].blobId, "upload-x.PNG");
  EXPECT_EQ(m.content[1].text, "[attachment] /elsewhere/y.png");
}

}  // namespace
}  // namespace vantle::core
