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

PendingEntry entry(std::string text, int64_t ts = 0) {
  return PendingEntry{.text = std::move(text), .ts = ts};
}

std::optional<ContentBlock> noImages(const std::string&) { return std::nullopt; }

TEST(PendingFile, EncodesInKeyOrderAndEscapes) {
  PendingEntry e{.msgSeq = 3, .txnId = "t", .clientId = "", .text = "a<b>&",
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

// A send whose CLI never started stands where it was sent, with the reason after it.
TEST(FailedSends, StandWhereTheyWereSentWithTheReason) {
  auto at = [](std::string text, int64_t ts, std::string error) {
    PendingEntry e = entry(std::move(text), ts);
    e.error = std::move(error);
    e.msgSeq = 9;
    e.clientId = "c";
    return e;
  };
  auto shown = [](const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const Message& m : ms) {
      out.push_back(std::to_string(m.msgSeq) + " " + m.role + " " + m.status + " " +
                    (m.content.empty() ? "" : m.content[0].text));
    }
    return out;
  };
  std::vector<Message> history{user("first", 100), user("later", 300)};
  history[1].role = "assistant";
  EXPECT_EQ(shown(weaveFailedSends(history, {at("lost", 200, "no fds"), at("last", 400, "gone")}, noImages)),
            (std::vector<std::string>{"1 user complete first", "2 user complete lost",
                                      "3 assistant error no fds", "4 assistant complete later",
                                      "5 user complete last", "6 assistant error gone"}));
  // A run of sends a stop kept from the CLI: one record after the last says how many it
  // covers, as the message read before them stands right above them; a run with several
  // reasons lists each as it is.
  auto numbered = [&](std::string text, int64_t msgSeq, std::string_view error) {
    PendingEntry e = at(std::move(text), 200, std::string(error));
    e.msgSeq = msgSeq;
    return e;
  };
  const std::string stopped(kStoppedUnreadText);
  EXPECT_EQ(shown(weaveFailedSends(history, {numbered("a", 2, stopped), numbered("b", 3, stopped)}, noImages)),
            (std::vector<std::string>{"1 user complete first", "2 user complete a", "3 user complete b",
                                      "4 assistant error Stopped before the agent read the 2 messages above; "
                                      "send them again to continue.",
                                      "5 assistant complete later"}));
  EXPECT_EQ(shown(weaveFailedSends(history, {numbered("a", 2, stopped)}, noImages))[2], "3 assistant error " + stopped);
  EXPECT_EQ(shown(weaveFailedSends(history, {numbered("a", 2, stopped), numbered("b", 3, "no fds")}, noImages)),
            (std::vector<std::string>{"1 user complete first", "2 user complete a", "3 user complete b",
                                      "4 assistant error " + stopped, "5 assistant error no fds",
                                      "6 assistant complete later"}));
  // Each failed send stands at its receipt among the other messages that hold one: a record
  // the CLI added at a restart waits behind them, and a message numbered while the stop was
  // under way stands after the reason that follows the run.
  auto pinned = [](std::string text, int64_t ts, int64_t receipt) {
    Message m = user(std::move(text), ts);
    m.receipt = receipt;
    return m;
  };
  Message noResponse = user("No response requested.", 300);
  noResponse.role = "assistant";
  EXPECT_EQ(shown(weaveFailedSends({user("first", 100), noResponse, pinned("next", 400, 5)},
                                   {numbered("a", 2, stopped), numbered("b", 3, stopped)}, noImages)),
            (std::vector<std::string>{"1 user complete first", "2 user complete a", "3 user complete b",
                                      "4 assistant error Stopped before the agent read the 2 messages above; "
                                      "send them again to continue.",
                                      "5 user complete next", "6 assistant complete No response requested."}));
  EXPECT_EQ(shown(weaveFailedSends({user("first", 100), pinned("meanwhile", 400, 4)},
                                   {numbered("a", 2, stopped), numbered("b", 3, stopped)}, noImages))[4],
            "5 user complete meanwhile");
  // Put in once, however often the merges pass over the list.
  EXPECT_EQ(weaveFailedSends(weaveFailedSends(history, {numbered("a", 2, stopped)}, noImages),
                             {numbered("a", 2, stopped)}, noImages)
                .size(),
            4u);
  // Messages without a time never count as later; the send's IDs stay with it.
  auto woven = weaveFailedSends({user("untimed")}, {at("lost", 200, "no fds")}, noImages);
  EXPECT_EQ(shown(woven)[1], "2 user complete lost");
  EXPECT_EQ(woven[1].clientId, "c");
  EXPECT_EQ(shown(weaveFailedSends(history, {}, noImages))[0], "0 user complete first");
  EXPECT_EQ(parsePendingFile(encodePendingEntry(at("x", 1, "why"))).entries[0].error, "why");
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
    PendingEntry sent;
    bool settled;
    size_t parts = 1;  // the messages the history's message becomes
  } cases[] = {
      {"equal text", user("hello"), entry("hello"), true},
      {"text after a line feed", user("context\nhello"), entry("hello"), true, 2},
      {"text in the middle", user("say hello there"), entry("hello"), false},
      {"first of joined sends", user("hello\nlater one"), entry("hello"), true, 2},
      {"middle of joined sends", user("first\nhello\nlast"), entry("hello"), true, 3},
      {"a piece's prefix only", user("hello there\nlast"), entry("hello"), false},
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
    EXPECT_EQ(merged.merged.size(), c.settled ? c.parts : 2u) << c.name;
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

// texts: the first text of each message, "<role>: <text>".
std::vector<std::string> texts(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const Message& m : ms) out.push_back(m.role + ": " + (m.content.empty() ? "" : m.content[0].text));
  return out;
}

PendingEntry sent(std::string text, int64_t msgSeq, int64_t ts = 5) {
  PendingEntry e = entry(std::move(text), ts);
  e.msgSeq = msgSeq;
  return e;
}

Message reply(std::string text) {
  Message m = user(std::move(text), 20);
  m.role = "assistant";
  return m;
}

// Sends steered into one running turn reach the history as one user message, their texts
// joined by line feeds: each settles on its own piece, which becomes a message of its own,
// and no piece settles two.
TEST(PendingFallback, JoinedSendsSettleEachOnItsPiece) {
  auto all = pendingFallback({user("one\ntwo lines\nof text\nthree", 10)},
                             {entry("one", 5), entry("two lines\nof text", 6), entry("three", 7)},
                             noImages);
  EXPECT_TRUE(all.remaining.empty());
  EXPECT_EQ(texts(all.merged), (std::vector<std::string>{"user: one", "user: two lines\nof text", "user: three"}));
  EXPECT_TRUE(all.moved);
  EXPECT_EQ(all.settled.size(), 3u);

  auto repeated = pendingFallback({user("ok\nok", 10)}, {entry("ok", 5), entry("ok", 6), entry("ok", 7)},
                                  noImages);
  ASSERT_EQ(repeated.remaining.size(), 1u);
  EXPECT_EQ(repeated.remaining[0].ts, 7);

  // A piece taken by one entry is not offered again to a later equal one, nor the message
  // to an ID match.
  auto withId = user("a\nb", 10);
  withId.clientId = "c";
  auto taken = pendingFallback({withId}, {entry("a", 5), {.clientId = "c", .text = "zzz", .ts = 6}},
                               noImages);
  ASSERT_EQ(taken.remaining.size(), 1u);
  EXPECT_EQ(taken.remaining[0].text, "zzz");
}

// Each message of a send stands at its receipt's msgSeq, the others in their order in the
// places left: the reply that streamed while the sends came in, the reply to them, a
// record the CLI added at a restart, a piece of a joined message that no send holds.
TEST(PendingFallback, EachSentMessageStandsAtItsReceipt) {
  struct Case {
    std::string name;
    std::vector<Message> history;
    std::vector<PendingEntry> entries;
    size_t settledBefore;
    std::vector<std::string> want;
    std::vector<PendingEntry> remaining{};
    bool moved = true;
  } cases[] = {
      {"sends into a streaming turn, joined",
       {user("story", 1), reply("once upon"), user("one\ntwo\nthree", 10), reply("answer")},
       {sent("story", 1, 1), sent("one", 2), sent("two", 3), sent("three", 4)},
       1,
       {"user: story", "user: one", "user: two", "user: three", "assistant: once upon", "assistant: answer"}},
      {"sends not read yet, after the streamed reply",
       {user("story", 1), reply("once upon")},
       {sent("story", 1, 1), sent("one", 2), sent("two", 3)},
       1,
       {"user: story", "user: one", "user: two", "assistant: once upon"},
       {sent("one", 2), sent("two", 3)}},
      {"queued sends at a restart, a synthetic reply ahead of them",
       {user("first", 1), reply("No response requested."), user("queued A", 10), reply("a"), user("queued B", 11), reply("b")},
       {sent("first", 1, 1), sent("queued A", 2), sent("queued B", 3)},
       1,
       {"user: first", "user: queued A", "user: queued B", "assistant: No response requested.", "assistant: a",
        "assistant: b"}},
      {"a piece no send holds keeps its own message",
       {user("mine\nthe CLI's", 10), reply("r")},
       {sent("mine", 1)},
       0,
       {"user: mine", "user: the CLI's", "assistant: r"}},
      {"a send the history no longer shows, settled before, adds nothing",
       {user("now", 10), reply("r")},
       {sent("gone", 1), sent("now", 3)},
       1,
       {"user: now", "assistant: r"},
       {},
       false},
  };
  for (const auto& c : cases) {
    auto merged = pendingFallback(c.history, c.entries, noImages, {}, c.settledBefore);
    EXPECT_EQ(texts(merged.merged), c.want) << c.name;
    EXPECT_EQ(merged.remaining, c.remaining) << c.name;
    EXPECT_EQ(merged.moved, c.moved) << c.name;
  }
  // Where every message stands as the backend put it, nothing moved.
  auto same = pendingFallback({user("a", 10), reply("r")}, {sent("a", 1)}, noImages);
  EXPECT_FALSE(same.moved);
  EXPECT_EQ(texts(same.merged), (std::vector<std::string>{"user: a", "assistant: r"}));
}

TEST(PlaceByReceipts, Orders) {
  struct Case {
    std::vector<int64_t> pins;
    std::vector<size_t> want;
  } cases[] = {
      {{}, {}},
      {{0, 0, 0}, {0, 1, 2}},
      {{1, 0, 2, 3}, {0, 2, 3, 1}},
      {{1, 0, 0, 3}, {0, 1, 3, 2}},
      {{0, 2}, {0, 1}},
      {{0, 0, 2}, {0, 2, 1}},
      {{5, 0}, {0, 1}},      // a place past the list: the next free one
      {{0, 3, 2}, {0, 1, 2}},  // receipts out of order stand at the next free place
  };
  for (const auto& c : cases) EXPECT_EQ(placeByReceipts(c.pins), c.want) << ::testing::PrintToString(c.pins);
}

// A send without text settles on what the history holds of its images: the image's blob,
// or the path the CLI was told to read, in a message after the one the send before it
// settled on.
TEST(PendingFallback, SendsWithoutTextSettleByTheirImages) {
  auto image = [](std::string blob, int64_t ts) {
    Message m{.msgSeq = 0, .role = "user", .status = "complete", .ts = ts};
    m.content.push_back({.type = "image", .blobId = std::move(blob)});
    return m;
  };
  auto sent = [](std::string paths, int64_t ts) {
    return PendingEntry{.text = "", .images = boost::json::parse(paths).as_array(), .ts = ts};
  };
  auto blobs = [](const std::string& path) -> std::vector<std::string> {
    if (path == "/up/a.png") return {"sha-a"};
    if (path == "/up/b.png") return {"sha-b"};
    return {};
  };
  auto uploadBlock = [](const std::string& path) -> std::optional<ContentBlock> {
    if (!path.starts_with("/up/") || path.ends_with(".pdf")) return std::nullopt;
    return ContentBlock{.type = "image", .blobId = "upload-" + path.substr(4)};
  };
  const std::string a = R"([{"path":"/up/a.png"}])", ab = R"([{"path":"/up/a.png"},{"path":"/up/b.png"}])";
  auto readIt = user("The user attached 1 file(s). Use your Read tool to view them:\n/up/doc.pdf\n\n", 20);
  struct Case {
    std::string name;
    std::vector<Message> history;
    std::vector<PendingEntry> entries;
    size_t remaining;
  } cases[] = {
      {"the image's blob", {user("hi", 5), image("sha-a", 20)}, {sent(a, 10)}, 0},
      {"the upload's own blob ID (Codex, Cursor)", {image("upload-a.png", 20)}, {sent(a, 10)}, 0},
      {"another image", {image("sha-b", 20)}, {sent(a, 10)}, 1},
      {"an older message", {image("sha-a", 5)}, {sent(a, 10)}, 1},
      {"only one of two images", {image("sha-a", 20)}, {sent(ab, 10)}, 1},
      {"both images", {[&] { auto m = image("sha-a", 20); m.content.push_back({.type = "image", .blobId = "sha-b"}); return m; }()},
       {sent(ab, 10)}, 0},
      {"a file to read", {readIt}, {sent(R"([{"path":"/up/doc.pdf"}])", 10)}, 0},
      {"before the previous send's message", {image("sha-a", 20), user("later", 30)},
       {entry("later", 15), sent(a, 16)}, 1},
      {"after the previous send's message", {user("first", 20), image("sha-a", 30)},
       {entry("first", 15), sent(a, 16)}, 0},
      {"one message for two sends", {image("sha-a", 20)}, {sent(a, 10), sent(a, 11)}, 1},
      {"a message with text another send took", {[&] { auto m = user("words", 20); m.content.push_back({.type = "image", .blobId = "sha-a"}); return m; }()},
       {entry("words", 15), sent(a, 16)}, 1},
      {"no image at all", {image("sha-a", 20)}, {entry("", 10)}, 1},
  };
  for (const Case& c : cases) {
    auto merged = pendingFallback(c.history, c.entries, uploadBlock, blobs);
    EXPECT_EQ(merged.remaining.size(), c.remaining) << c.name;
  }
}

TEST(PendingFallback, ImagesOfTheFallbackMessage) {
  PendingEntry e{.msgSeq = 4, .txnId = "t", .clientId = "c", .text = "",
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
