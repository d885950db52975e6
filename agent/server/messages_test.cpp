/*
 * Tests the messages endpoint on three levels: the page arithmetic alone, the reading of the
 * query, and whole replies parsed back from JSON. The endpoint tests set up a history through the
 * fixture, send GETs through handleV2Messages and compare message numbers, texts or single fields.
 * One EncodedPages lives as long as its MessagesFixture, so a repeated request in a test goes
 * through the page cache too. The tables count on msgSeq starting at 1 and rising by one, which
 * lets a number range stand for a page.
 */
#include "agent/server/messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/claude/transcript.h"
#include "agent/platform/fs.h"
#include "agent/server/message_api_test_util.h"

namespace vantle::server {
namespace {

using testing::ApiFixture;
using testing::replyJSON;
using testing::transcriptMessages;
namespace json = boost::json;

// seqs: the msgSeqs of a page, or of a reply's "messages".
std::vector<int64_t> seqs(std::span<const core::Message> page) {
  std::vector<int64_t> out;
  for (const auto& m : page) out.push_back(m.msgSeq);
  return out;
}
std::vector<int64_t> seqs(const json::object& reply) {
  std::vector<int64_t> out;
  for (const auto& m : reply.at("messages").as_array()) out.push_back(m.at("msgSeq").to_number<int64_t>());
  return out;
}
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// The window is found by position. For before 21 and limit 5 of 30 messages, the first one at or
// past 21 has index 20, so the page is indexes 15 to 19, messages 16 to 20, and a start of 15
// means more. For before 99 nothing matches, the search gives 30, and a limit of 50 reaches the
// start, so there is no more.
TEST(PageMessages, LimitsDirectionsAndEdges) {
  struct Case {
    const char* name;
    int history;
    int64_t from, before, limit;
    std::vector<int64_t> page;
    bool hasMore;
  } cases[] = {
      {"no query: the latest 50", 120, 0, 0, 0, range(71, 120), true},
      {"short history whole", 30, 0, 0, 0, range(1, 30), false},
      {"limit 0 is 50", 60, 0, 0, 0, range(11, 60), true},
      {"limit 1000 is 500", 600, 0, 0, 1000, range(101, 600), true},
      {"negative limit is 50", 60, 0, 0, -3, range(11, 60), true},
      {"before 1 is empty", 30, 0, 1, 0, {}, false},
      {"before pages backwards", 30, 0, 21, 5, range(16, 20), true},
      {"before past the end", 30, 0, 99, 50, range(1, 30), false},
      {"from 10 of 30", 30, 10, 0, 0, range(11, 30), false},
      {"from with more beyond", 30, 10, 0, 5, range(11, 15), true},
      {"from past the end", 30, 40, 0, 0, {}, false},
      {"before wins over from", 30, 25, 5, 0, range(1, 4), false},
      {"empty history", 0, 0, 0, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The page is a span into `all`, which therefore has to outlive both checks.
    auto all = transcriptMessages(c.history);
    MessagePage p = pageMessages(all, c.from, c.before, c.limit);
    EXPECT_EQ(seqs(p.messages), c.page);
    EXPECT_EQ(p.hasMore, c.hasMore);
  }
}

struct MessagesFixture : ApiFixture {
  EncodedPages pages;
  // Every request made here must get 200 and "no-store", so a test that expects an error calls the
  // handler with its own recorder.
  json::object get(const std::string& query, ResponseRecorder* out = nullptr) {
    ResponseRecorder w;
    auto r = testing::getRequest("/v2/sessions/" + std::string(kId) + "/messages" + query);
    handleV2Messages(*store, pages, *r, w, kId);
    EXPECT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
    if (out) *out = w;
    return replyJSON(w);
  }
  std::string rev() { return std::string(get("").at("rev").as_string()); }
};

// The route reads a transcript's messages whole only for the page it answers: every page,
// backwards, forwards and the latest, equals the same window of a whole parse of the file,
// for a file the real CLI wrote and one of the cases a page boundary can cut.
TEST(MessagesEndpoint, PagesOfATranscriptEqualTheWholeParse) {
  for (const char* name : {"steered.jsonl", "page_edges.jsonl"})
  for (bool failedSends : {false, true}) {
    SCOPED_TRACE(std::string(name) + (failedSends ? " with failed sends" : ""));
    auto text = readFile(std::string(VANTLE_SOURCE_DIR) + "/agent/claude/testdata/" + name);
    ASSERT_TRUE(text);
    MessagesFixture f;
    f.writeTranscript(*text);
    auto whole = claude::ParseCLISessionFull(f.transcriptPath());
    ASSERT_TRUE(whole);
    // With five messages or more, the windows of two and three asked below can't hold the whole
    // history.
    ASSERT_GE(whole->messages.size(), 5u);
    if (failedSends) {
      // Sends no CLI took, first, in the middle and last: they stand among the file's
      // messages by their times.
      const int64_t middle = whole->messages[whole->messages.size() / 2].ts;
      int64_t seq = 0;
      for (int64_t ts : {int64_t{1}, middle, int64_t{1} << 50}) {
        ASSERT_TRUE(f.files->recordFailedSend(
            ApiFixture::kId, {.msgSeq = ++seq, .text = "lost " + std::to_string(seq), .ts = ts,
                              .error = "spawn: too many open files"}));
      }
      // The parse of the file knows nothing of the failed sends; without this merge the replies
      // would hold messages the expectation lacks.
      whole->messages = f.files->mergeFailedSends(ApiFixture::kId, std::move(whole->messages));
    }
    const std::vector<core::Message>& all = whole->messages;
    const auto n = static_cast<int64_t>(all.size());
    struct Query {
      int64_t from, before, limit;
    };
    std::vector<Query> queries = {{0, 0, 0}, {0, 0, 2}, {0, 0, 3}};
    // With messages numbered 1 to n, the bound n + 1 takes in both edges: before = n + 1 ends its
    // page with message n, and from = n has nothing after it. In the first round from is 0, which
    // asks for the latest three.
    for (int64_t at = 1; at <= n + 1; ++at) {
      queries.push_back({0, at, 2});
      queries.push_back({at - 1, 0, 3});
    }
    for (const Query& q : queries) {
      std::string query = "?limit=" + std::to_string(q.limit);
      if (q.from) query += "&from=" + std::to_string(q.from);
      if (q.before) query += "&before=" + std::to_string(q.before);
      SCOPED_TRACE(query);
      json::array expected;
      // The expected window comes from pageMessages as well, so this compares what the messages
      // hold and leaves the arithmetic to the PageMessages table.
      for (const core::Message& m : pageMessages(all, q.from, q.before, q.limit).messages) {
        expected.push_back(json::parse(core::encodeMessage(m, JsonEscape::kRaw)));
      }
      EXPECT_EQ(f.get(query).at("messages").as_array(), expected);
    }
  }
}

// With 400 messages and from 10, 390 are newer, which fits in 500, so the limit is raised to 500
// and 11 to 400 come back. With 600, 590 are newer: `from` falls to 0, the asked limit of 20
// stays, and the page is the latest 20, 581 to 600.
TEST(MessagesEndpoint, RevRulesDecideBetweenTheDeltaAndAReset) {
  // A rev without a reset selects markers by afterMsgSeq >= from, so from 10 gets 10 and 200 but
  // not 5. Otherwise a marker counts as the message after it, capped at the last one: after the
  // reset on 600 messages, 200 counts as 201, outside 581 to 600, and is left out.
  std::vector<core::CompactionMarker> markers = {{.afterMsgSeq = 5}, {.afterMsgSeq = 10},
                                                 {.afterMsgSeq = 200}};
  struct Case {
    const char* name;
    int history;
    std::string query;  // "{rev}" stands for the current rev
    std::vector<int64_t> page;
    int64_t from;
    bool reset;
    std::vector<int64_t> markers;
  } cases[] = {
      // The third marker stands after message 200, or after the last one of a shorter
      // history; a marker after the last message is reported with the last page.
      {"current rev, 390 newer", 400, "?from=10&rev={rev}", range(11, 400), 10, false, {10, 200}},
      {"current rev, 590 newer", 600, "?from=10&rev={rev}&limit=20", range(581, 600), 0, true, {}},
      {"other rev", 40, "?from=10&rev=elsewhere.1", range(1, 40), 0, true, {5, 10, 40}},
      {"from 0 with a rev", 40, "?rev={rev}", range(1, 40), 0, true, {5, 10, 40}},
      // With before the rev is not checked, and the markers follow the rev form.
      {"before ignores the rev", 40, "?before=8&rev=elsewhere.1", range(1, 7), 0, false,
       {5, 10, 40}},
      {"no rev, from 10", 30, "?from=10", range(11, 30), 10, false, {10, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagesFixture f;
    f.setHistory(transcriptMessages(c.history), markers);
    std::string query = c.query;
    if (auto at = query.find("{rev}"); at != std::string::npos) query.replace(at, 5, f.rev());
    auto reply = f.get(query);
    EXPECT_EQ(seqs(reply), c.page);
    EXPECT_EQ(reply["from"], c.from);
    EXPECT_EQ(reply.contains("reset"), c.reset);
    std::vector<int64_t> shown;
    if (auto* m = reply.if_contains("markers")) {
      for (const auto& x : m->as_array()) shown.push_back(x.at("afterMsgSeq").to_number<int64_t>());
    }
    EXPECT_EQ(shown, c.markers);
    // This is the history's last number, not the page's: the page before 8 ends at 7 and still
    // reports 40.
    EXPECT_EQ(reply["msgSeq"], c.history);
    EXPECT_EQ(reply["complete"], true);
    EXPECT_EQ(reply["stable"], c.history);
  }
}

TEST(MessagesEndpoint, ReplyShapeEmptyPagesAndTheLastMarker) {
  MessagesFixture f;
  ResponseRecorder w;
  auto empty = f.get("", &w);
  // An empty history: every always-written key, in order, nothing optional.
  EXPECT_EQ(w.body,
            R"({"messages":[],"from":0,"to":0,"msgSeq":0,"complete":true,"processing":false,)"
            R"("building":null,"hasMore":false,"stable":0,"rev":"b00t.1"})"
            "\n");

  // before = 1 selects no message, so `to` falls back to the `from` of 0 and the marker has no
  // page to fall in. The latest five do carry it: min(30 + 1, 30) is 30, inside 26 to 30.
  f.setHistory(transcriptMessages(30), {{.afterMsgSeq = 30}});
  auto page = f.get("?before=1");
  EXPECT_EQ(page["to"], 0);
  EXPECT_EQ(page["hasMore"], false);
  EXPECT_FALSE(page.contains("markers"));
  auto last = f.get("?limit=5");
  EXPECT_EQ(seqs(last), range(26, 30));
  EXPECT_EQ(last["to"], 30);
  ASSERT_TRUE(last.contains("markers"));
  EXPECT_EQ(last["markers"].as_array().size(), 1u);
}

TEST(MessagesEndpoint, UnknownSessionIDsCostNoMemory) {
  MessagesFixture f;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "no-such-session-" + std::to_string(i);
    ResponseRecorder w;
    auto r = testing::getRequest("/v2/sessions/" + id + "/messages");
    handleV2Messages(*f.store, f.pages, *r, w, id);
    EXPECT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(testing::replyJSON(w)["messages"].as_array().size(), 0u);
  }
  EXPECT_EQ(f.store->entryCount(), 0u);
  EXPECT_EQ(f.files->pendingCacheCount(), 0u);
  // A real session does leave an entry, which shows that the zero above is not a counter standing
  // still.
  f.get("");
  EXPECT_EQ(f.store->entryCount(), 1u);  // the real session's
}

// A page is encoded once per reload of its history; whatever changes the history shows in
// the next page of the same range, however the change came.
TEST(MessagesEndpoint, APageAskedAgainShowsEveryChangeOfItsHistory) {
  MessagesFixture f;
  auto texts = [](const json::object& reply) {
    std::vector<std::string> out;
    for (const auto& m : reply.at("messages").as_array()) {
      std::string text;
      for (const auto& b : m.at("content").as_array()) text += b.at("text").as_string();
      out.push_back(text);
    }
    return out;
  };
  f.setHistory(transcriptMessages(4));
  EXPECT_EQ(texts(f.get("?limit=2")), (std::vector<std::string>{"m3", "m4"}));
  // Same range, unchanged history: this answer can come from `pages` and must not differ.
  EXPECT_EQ(texts(f.get("?limit=2")), (std::vector<std::string>{"m3", "m4"}));

  // The CLI appends a line of the last API message: the same two messages, the last longer.
  {
    std::ofstream out(f.transcriptPath(), std::ios::app);
    out << R"({"type":"assistant","cwd":"/p","uuid":"line-4b","message":{"id":"u4","role":"assistant","content":[{"type":"text","text":" more"}]}})"
        << "\n";
  }
  EXPECT_EQ(texts(f.get("?limit=2")), (std::vector<std::string>{"m3", "m4 more"}));

  // The conversation written again with other texts, as many messages as before.
  auto other = transcriptMessages(4);
  // Message 1 is edited and asked for with before = 3, so both rounds ask for the same range and
  // only the text tells a fresh page from a kept one.
  other[0].content[0].text = "first, again";
  f.setHistory(other);
  EXPECT_EQ(texts(f.get("?before=3")), (std::vector<std::string>{"first, again", "m2"}));
  other[0].content[0].text = "first, once more";
  f.setHistory(other);
  EXPECT_EQ(texts(f.get("?before=3")), (std::vector<std::string>{"first, once more", "m2"}));

  // A send not yet in the transcript stands after it.
  EXPECT_EQ(f.send(R"({"txnId":"t1","text":"sent meanwhile"})").code, 200);
  // The send takes the last place, so the latest two move on by one and m3 drops out.
  EXPECT_EQ(texts(f.get("?limit=2")), (std::vector<std::string>{"m4", "sent meanwhile"}));
}

TEST(MessagesEndpoint, RunningTurnShowsItsBuildingMessage) {
  MessagesFixture f;
  f.setHistory(transcriptMessages(3));
  {
    std::lock_guard lock(f.session->mu);
    f.session->processing = true;
    f.session->inFlightTurn = core::InFlightTurn{.userMsgSeq = 3, .liveText = "", .startedAt = {}};
  }
  auto quiet = f.get("");
  EXPECT_EQ(quiet["processing"], true);
  EXPECT_TRUE(quiet["building"].is_null());
  {
    std::lock_guard lock(f.session->mu);
    f.session->inFlightTurn->liveText = "partial <b>";
  }
  auto live = f.get("");
  ASSERT_TRUE(live["building"].is_object());
  // The building message takes the number after the history's last one, 3 + 1.
  EXPECT_EQ(live["building"].at("msgSeq"), 4);
  EXPECT_EQ(live["building"].at("status"), "streaming");
  EXPECT_EQ(live["building"].at("role"), "assistant");
}

TEST(MessagesEndpoint, HistoryThatCannotLoadIs500) {
  ApiFixture g;
  // The CLI's transcript ends in a line over the reader's bound.
  g.writeTranscript(R"({"type":"user","cwd":"/p","message":{"role":"user","content":"hi"}})"
                    "\n" +
                    std::string(claude::kMaxTranscriptLine, 'x'));
  ResponseRecorder w;
  // The id in this path plays no part: the handler works with the id passed to it.
  auto r = testing::getRequest("/v2/sessions/x/messages");
  EncodedPages pages;
  handleV2Messages(*g.store, pages, *r, w, ApiFixture::kId);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(testing::replyError(w), "parse error: scan " + g.transcriptPath() + ": line too long");
}

// A number counts only when all of its text parses: 1.5 stops at the point and twenty nines
// overflow int64, so both give 0. %2B7 decodes to +7, whose plus is dropped. `+-2` gives 0 whether
// its plus arrives as a plus or as a space, since a minus after a plus is refused and from_chars
// skips no spaces.
TEST(ReadMessagesQuery, NumbersAndText) {
  struct Case {
    const char* query;
    int64_t from, before, limit;
    std::string rev;
  } cases[] = {
      {"", 0, 0, 0, ""},
      {"?from=12&before=-3&limit=%2B7&rev=a.1", 12, -3, 7, "a.1"},
      {"?from=abc&limit=1.5&before=+-2", 0, 0, 0, ""},
      {"?from=99999999999999999999", 0, 0, 0, ""},
      {"?from=4&from=9", 4, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = testing::getRequest(std::string("/m") + c.query);
    MessagesQuery q = readMessagesQuery(*r);
    EXPECT_EQ(q.from, c.from);
    EXPECT_EQ(q.before, c.before);
    EXPECT_EQ(q.limit, c.limit);
    EXPECT_EQ(q.rev, c.rev);
  }
}

}  // namespace
}  // namespace vantle::server
