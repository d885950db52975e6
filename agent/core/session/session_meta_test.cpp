/*
 * Pins the metadata format from both sides: exact bytes for a full and a sparse DiskMeta, and the
 * decoder's reaction to odd input. fullMeta supplies the value shared by the golden and round-trip
 * tests. The decoding tests separate input that fails the whole file from input that only loses a
 * field, and the last test starts from a Session to cover metaOf and serializeMeta.
 */
#include "agent/core/session/session_meta.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace vantle::core {
namespace {

// Gives each DiskMeta member a value other than its default, so that a field forgotten in
// encodeMeta or decodeMeta shows up in the tests. A new member needs a value here too, or the
// round trip would pass without covering it.
DiskMeta fullMeta() {
  DiskMeta m;
  m.queue.push_back({"fix <b> & go", boost::json::parse(R"([{"type":"image","name":"a.png"}])").as_array(),
                     3, "t1", "c1", 1700000000000});
  // The sparse counterpart of the queued turn above: no images and no ids, so three keys must be
  // missing from its JSON.
  m.activeSends.push_back({"run", {}, 2, "", "", 1699999999000});
  m.acceptedMsgSeq = 3;
  m.id = "abc";
  m.name = "n";
  m.project = "/p";
  m.backend = "codex";
  m.cliSessionId = "th";
  m.permissionMode = "default";
  m.createdAt = "2026-01-02T15:04:05Z";
  m.updatedAt = "2026-01-02T15:06:07Z";
  m.messageCount = 2;
  m.model = "m";
  m.effort = "high";
  SessionStats st;
  // Values follow the order input, output, cacheRead, cacheCreate, cost, contextWindow. "b" is
  // inserted before "a" to show that the output is sorted by name, and only "b" has a window, so
  // both the written and the omitted form occur.
  st.models["b"] = {5, 6, 7, 8, 0.5, 200000};
  st.models["a"] = {1, 2, 3, 4, 0.25, 0};
  // Agrees with the two models, 0.5 + 0.25 and 6 + 2, but the encoder writes the totals as given
  // and does not add them up.
  st.totalCost = 0.75;
  st.totalOutput = 8;
  st.turns = 2;
  m.cachedStats = st;
  m.disabledMCPs = {"x", "y"};
  m.icon = "<svg/>";
  m.emoji = "🐑";
  m.tempDir = "/tmp/vantle-session-1";
  m.lastTurn = LastTurnInfo{"ok", "2026-01-02T15:05:00Z"};
  m.worktree = WorktreeInfo{"/w", "main"};
  m.seq = 7;
  return m;
}

// Compares the whole string, so key order, spacing and the unescaped "<", ">" and "&" are checked
// along with the values.
TEST(SessionMeta, GoldenBytesEveryField) {
  EXPECT_EQ(encodeMeta(fullMeta()),
            R"({"queue":[{"prompt":"fix <b> & go","images":[{"type":"image","name":"a.png"}],)"
            R"("msgSeq":3,"txnId":"t1","clientId":"c1","acceptedAt":1700000000000}],)"
            R"("activeSends":[{"prompt":"run","msgSeq":2,"acceptedAt":1699999999000}],)"
            R"("acceptedMsgSeq":3,"id":"abc","name":"n","project":"/p","backend":"codex",)"
            R"("cliSessionId":"th","permissionMode":"default","createdAt":"2026-01-02T15:04:05Z",)"
            R"("updatedAt":"2026-01-02T15:06:07Z","messageCount":2,"model":"m","effort":"high",)"
            R"("cachedStats":{"models":{"a":{"input":1,"output":2,"cacheRead":3,"cacheCreate":4,"cost":0.25},)"
            R"("b":{"input":5,"output":6,"cacheRead":7,"cacheCreate":8,"cost":0.5,"contextWindow":200000}},)"
            R"("totalCost":0.75,"totalOutput":8,"turns":2},"disabledMCPs":["x","y"],"icon":"<svg/>",)"
            R"("emoji":"🐑","tempDir":"/tmp/vantle-session-1",)"
            R"("lastTurn":{"outcome":"ok","endedAt":"2026-01-02T15:05:00Z"},)"
            R"("worktree":{"path":"/w","branch":"main"},"seq":7})");
}

// Separates the fields that vanish when empty from those that stay: `project` is written as "" and
// `messageCount` as 0, while `backend`, `seq` and the worktree's `branch` disappear. The default
// statistics are present, so they appear in full with zeros.
TEST(SessionMeta, GoldenBytesEmptyFieldsLeftOut) {
  DiskMeta m;
  m.id = "abc";
  m.name = "tmp";
  m.project = "";
  m.permissionMode = "default";
  m.createdAt = m.updatedAt = "2026-01-02T15:04:05Z";
  m.cachedStats = SessionStats{};
  m.worktree = WorktreeInfo{"/w", ""};
  EXPECT_EQ(encodeMeta(m),
            R"({"id":"abc","name":"tmp","project":"","permissionMode":"default",)"
            R"("createdAt":"2026-01-02T15:04:05Z","updatedAt":"2026-01-02T15:04:05Z",)"
            R"("messageCount":0,"cachedStats":{"models":{},"totalCost":0,"totalOutput":0,"turns":0},)"
            R"("worktree":{"path":"/w"}})");
}

// Equality covers all members, including those whose keys were omitted: model "a" has no
// contextWindow in the bytes and must come back with zero.
TEST(SessionMeta, RoundTrip) {
  DiskMeta m = fullMeta();
  auto back = decodeMeta(encodeMeta(m));
  // gtest evaluates the streamed text only when the assertion fails, so error() is called only on
  // a failed result.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(SessionMeta, DecodeLenientWhereReadersAre) {
  // Unknown keys and nulls are ignored; any number is taken where an integer is expected.
  auto m = decodeMeta(R"({"id":"a","extra":{"x":1},"name":null,"messageCount":2.9,)"
                      R"("queue":[{"prompt":"p","msgSeq":4.0,"acceptedAt":"x"}]})");
  // The unknown key, the null and the fractions are all acceptable; the string in "acceptedAt"
  // alone fails the file, because it sits inside a queued turn.
  EXPECT_FALSE(m);  // a text where a number is expected
  // The same input without the bad "acceptedAt" now decodes: 2.9 is truncated to 2, and 4.0 is
  // read as 4.
  m = decodeMeta(R"({"id":"a","extra":{"x":1},"name":null,"messageCount":2.9,)"
                 R"("queue":[{"prompt":"p","msgSeq":4.0}],"cachedStats":{"models":null}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "");
  EXPECT_EQ(m->messageCount, 2);
  ASSERT_EQ(m->queue.size(), 1u);
  EXPECT_EQ(m->queue[0].msgSeq, 4);
  // A null "models" empties the map but does not remove the statistics, since the enclosing object
  // is there.
  ASSERT_TRUE(m->cachedStats);
  EXPECT_TRUE(m->cachedStats->models.empty());
  EXPECT_FALSE(m->lastTurn);
}

TEST(SessionMeta, DecodeErrors) {
  // What cannot be read at all, and queued sends, which must not run half-read, fail the file.
  struct Case {
    const char* input;
    // Matched as a prefix, so text following "invalid JSON" does not break the case.
    const char* error;
  } cases[] = {
      {"", "decode metadata: invalid JSON"},
      {"{\"id\":\"a\"", "decode metadata: invalid JSON"},
      {"[]", "decode metadata: not a JSON object"},
      {R"({"queue":{}})", R"(decode metadata: "queue" is not an array)"},
      {R"({"queue":[1]})", R"(decode metadata: "queue[0]" is not an object)"},
      {R"({"queue":[{"msgSeq":"1"}]})", R"(decode metadata: "queue[0].msgSeq" is not a number)"},
      {R"({"activeSends":[{"images":{}}]})",
       R"(decode metadata: "activeSends[0].images" is not an array)"},
  };
  for (const auto& c : cases) {
    auto m = decodeMeta(c.input);
    ASSERT_FALSE(m) << c.input;
    EXPECT_TRUE(m.error().message().starts_with(c.error)) << c.input << " gave "
                                                           << m.error().message();
  }
}

TEST(SessionMeta, WrongTypedFieldsReadAsAbsent) {
  // A file edited by hand or written by another tool keeps its session: the field is
  // dropped and named, the rest is read.
  struct Case {
    // A fragment placed after a valid id and project in the object built below. Each one holds a
    // single mistake, so exactly one message is expected.
    const char* fields;
    const char* ignored;
  } cases[] = {
      {R"("updatedAt":1766000000)", R"("updatedAt" is not a string)"},
      {R"("name":["x"])", R"("name" is not a string)"},
      {R"("messageCount":"3")", R"("messageCount" is not a number)"},
      {R"("cachedStats":{"models":{"m":{"cost":"x"}}})", R"("cachedStats.models.m.cost" is not a number)"},
      {R"("cachedStats":{"models":{"m":1}})", R"("cachedStats.models.m" is not an object)"},
      {R"("disabledMCPs":["a",2])", R"("disabledMCPs[1]" is not a string)"},
      {R"("lastTurn":{"outcome":1})", R"("lastTurn.outcome" is not a string)"},
      {R"("worktree":"w")", R"("worktree" is not an object)"},
      {R"("seq":true)", R"("seq" is not a number)"},
  };
  for (const auto& c : cases) {
    std::string input = std::string(R"({"id":"a","project":"/p",)") + c.fields + "}";
    std::vector<std::string> ignored;
    auto m = decodeMeta(input, &ignored);
    ASSERT_TRUE(m) << input << ": " << m.error().message();
    // The neighbours of the bad field must survive; without this check a decoder that returned an
    // empty DiskMeta would pass.
    EXPECT_EQ(m->id, "a") << input;
    EXPECT_EQ(m->project, "/p") << input;
    // Comparing the whole vector also catches a mistake that is reported twice, for example by
    // both a nested and the outer Reader.
    EXPECT_EQ(ignored, std::vector<std::string>{c.ignored}) << input;
  }
  std::vector<std::string> ignored;
  // Two mistakes at once, each beside good data: the list keeps the names on both sides of the
  // number, and totalOutput is read although turns falls back to 0.
  auto m = decodeMeta(R"({"id":"a","disabledMCPs":["a",2,"b"],"cachedStats":{"turns":"x","totalOutput":4}})",
                      &ignored);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->disabledMCPs, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(m->cachedStats);
  EXPECT_EQ(m->cachedStats->totalOutput, 4);
  EXPECT_EQ(m->cachedStats->turns, 0);
}

TEST(SessionMeta, SessionConversionKeepsQueueAndDropsHeld) {
  Session s;
  s.id = "abc";
  s.permissionMode = "default";
  // The final `true` marks the turn as held. DurableTurn has no such member, so the flag is lost
  // in metaOf and comes back as false from fromDurable.
  s.queue.push_back({"p", {}, 5, "t", "c", 9, true});
  s.activeSends.push_back({"q", {}, 4, "", "", 8, false});
  s.seq = 3;
  // The session holds its worktree through a shared pointer to a const value; metaOf must copy the
  // value itself into the optional.
  s.worktree.store(std::make_shared<const WorktreeInfo>(WorktreeInfo{"/w", "b"}));
  DiskMeta m = metaOf(s);
  ASSERT_EQ(m.queue.size(), 1u);
  EXPECT_EQ(m.queue[0], (DurableTurn{"p", {}, 5, "t", "c", 9}));
  EXPECT_EQ(fromDurable(m.queue[0]).held, false);
  EXPECT_EQ(m.activeSends[0].msgSeq, 4);
  EXPECT_EQ(m.worktree, (WorktreeInfo{"/w", "b"}));
  // serializeMeta must give the same bytes as the two separate steps, so callers may use either
  // route.
  EXPECT_EQ(serializeMeta(s), encodeMeta(m));
}

}  // namespace
}  // namespace vantle::core
