/*
 * Drives the transcript reader end to end: literal JSONL lines or a fixture go through
 * ParseCLISessionFull, and the assertions pin which lines survive, how they combine into messages,
 * and where markers land between them. The TranscriptText tests call the pure text helpers
 * directly, with no file. The blob tests hand an ID back to ExtractCLIBlob on the same file, so
 * parser and search must agree on how an ID is made. Many expected times are computed with
 * parseCLITime, whose own test pins absolute milliseconds.
 */
#include "agent/claude/transcript.h"

#include <gtest/gtest.h>

#include <limits>

#include "agent/claude/transcript_text.h"
#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

using core::ContentBlock;
using core::Message;
using ::vantle::testing::TempDir;

// parseText: ParseCLISessionFull over a file holding `text`.
TranscriptHistory parseText(const std::string& text) {
  TempDir dir;
  std::string path = dir / "s.jsonl";
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and this
  // helper returns a history.
  EXPECT_TRUE(writeFileInPlace(path, text, 0644));
  auto h = ParseCLISessionFull(path);
  EXPECT_TRUE(h) << (h ? "" : h.error().message());
  // A failed read has already been recorded above; the empty history then makes the caller's size
  // check stop the test before it indexes anything.
  return h ? std::move(*h) : TranscriptHistory{};
}

std::string fixture(const std::string& name) {
  // An unreadable fixture becomes "", so it shows up as a wrong message count in the test that
  // asked for it.
  return readFile(std::string(VANTLE_SOURCE_DIR) + "/agent/claude/testdata/" + name).value_or("");
}

TEST(TranscriptText, Times) {
  EXPECT_EQ(parseCLITime("2026-01-02T03:04:05.678Z"), 1767323045678);
  // Digits below the millisecond are cut, not rounded: .678999999 stays 678 where rounding would
  // give 679.
  EXPECT_EQ(parseCLITime("2026-01-02T03:04:05.678999999Z"), 1767323045678);
  // The offset is applied: 04:04:05 at +01:00 is 03:04:05 UTC, the same second as above with no
  // milliseconds.
  EXPECT_EQ(parseCLITime("2026-01-02T04:04:05+01:00"), 1767323045000);
  EXPECT_EQ(parseCLITime(""), 0);
  // Unparsable text and empty text share the value 0, so a caller cannot tell a bad time from an
  // absent one.
  EXPECT_EQ(parseCLITime("yesterday"), 0);
}

TEST(TranscriptText, Commands) {
  // The "review" row shows both repairs: the slash is added, and " a b " loses its outer blanks
  // but keeps the inner one. "/two words" fails because a blank is not allowed in a name, and a
  // name of blanks only trims to nothing.
  struct Case {
    std::string text;
    bool ok;
    std::string name, args;
  } cases[] = {
      {"<command-name>/compact</command-name><command-args></command-args>", true, "/compact", ""},
      {"<command-name>review</command-name>\n<command-args> a b </command-args>", true, "/review", "a b"},
      {"<command-name>/ns:cmd.v-2</command-name>", true, "/ns:cmd.v-2", ""},
      {"<command-name>/two words</command-name>", false, "", ""},
      {"<command-name>  </command-name>", false, "", ""},
      {"plain text", false, "", ""},
  };
  for (const auto& c : cases) {
    auto cmd = parseCommandMessage(c.text);
    // Fatal, and streamed with the text, so a failure names the row; rejected rows then skip the
    // field checks.
    ASSERT_EQ(cmd.has_value(), c.ok) << c.text;
    if (cmd) {
      EXPECT_EQ(cmd->name, c.name);
      EXPECT_EQ(cmd->args, c.args);
    }
  }
  EXPECT_EQ(localCommandOutput("<local-command-stdout> out\n</local-command-stdout>"), "out");
  // An element holding only white space gives an empty string, which is distinct from the nullopt
  // expected below when the element is absent.
  EXPECT_EQ(localCommandOutput("<local-command-stdout> \n</local-command-stdout>"), "");
  EXPECT_FALSE(localCommandOutput("nothing"));
}

TEST(TranscriptText, TaskNotifications) {
  // No summary here, so the sentence is built from the task ID, and a status other than
  // "completed" goes in front.
  EXPECT_EQ(summarizeTaskNotification("<task-id>t1</task-id><status>failed</status>"),
            "failed: Background agent t1 reported back");
  // "completed" adds no prefix, and the blanks and line break inside the summary shrink to single
  // blanks.
  EXPECT_EQ(summarizeTaskNotification(
                "<status>completed</status><summary>all   done\n now</summary>"),
            "all done now");
  EXPECT_EQ(summarizeTaskNotification("no tags"), "Background agent reported back");
  // The closing tag may be any of the three names.
  EXPECT_EQ(summarizeTaskNotification("<summary>x</status>"), "x");
}

TEST(Transcript, JoinsAssistantPartsAndToolResults) {
  auto h = parseText(fixture("tools.jsonl"));
  // Fatal size checks come before indexing throughout, since reading past the end of a vector
  // would be undefined.
  ASSERT_EQ(h.messages.size(), 4u);
  const Message& user = h.messages[0];
  // Sequence numbers start at 1, which leaves 0 free for a marker that stands before every
  // message.
  EXPECT_EQ(user.msgSeq, 1);
  EXPECT_EQ(user.role, "user");
  EXPECT_EQ(user.cliUuid, "u1");
  EXPECT_EQ(user.ts, parseCLITime("2026-03-01T10:00:00.000Z"));

  // Three lines of one API message: one message, blocks in order, first line's ts, last
  // line's tsDone, usage and stop reason.
  const Message& a = h.messages[1];
  EXPECT_EQ(a.msgSeq, 2);
  EXPECT_EQ(a.cliUuid, "msg_1");
  EXPECT_EQ(a.model, "claude-test");
  ASSERT_EQ(a.content.size(), 3u);
  EXPECT_EQ(a.content[0].type, "thinking");
  EXPECT_EQ(a.content[0].text, "hmm");
  EXPECT_EQ(a.content[1].text, "Let me look.");
  EXPECT_EQ(a.content[2].type, "tool_use");
  // The input is compared as raw JSON text, so the blanks after the colons and commas have to come
  // through unchanged.
  EXPECT_EQ(a.content[2].input, R"({"command": "ls -la", "n": [1, 2]})");
  EXPECT_EQ(a.ts, parseCLITime("2026-03-01T10:00:01.000Z"));
  EXPECT_EQ(a.tsDone, parseCLITime("2026-03-01T10:00:03.000Z"));
  ASSERT_TRUE(a.usage);
  EXPECT_EQ(a.usage->in, 30);
  EXPECT_EQ(a.usage->cacheRead, 7);
  EXPECT_EQ(a.stopReason, "tool_use");

  // The tool result is joined (the later one replaces the earlier), and its user line
  // adds no message; the result's non-text block is dropped.
  ASSERT_TRUE(a.content[2].result);
  EXPECT_FALSE(a.content[2].result->isError);
  ASSERT_EQ(a.content[2].result->content.size(), 1u);
  EXPECT_EQ(a.content[2].result->content[0].text, "second");

  // A second tool use whose result is an empty string, on a message that came back after
  // a user message: its blocks join the earlier message, which keeps its place.
  const Message& b = h.messages[2];
  EXPECT_EQ(b.cliUuid, "msg_2");
  ASSERT_EQ(b.content.size(), 2u);
  ASSERT_TRUE(b.content[0].result);
  EXPECT_TRUE(b.content[0].result->isError);
  // An empty string result still becomes one text block holding "", not an empty block list.
  ASSERT_EQ(b.content[0].result->content.size(), 1u);
  EXPECT_EQ(b.content[0].result->content[0].text, "");
  EXPECT_EQ(b.content[1].text, "late part");
  EXPECT_EQ(h.messages[3].role, "user");
  EXPECT_EQ(h.messages[3].content[0].text, "thanks");
}

TEST(Transcript, SkipsSideChainsMetaAndOtherRecords) {
  auto h = parseText(
      R"({"type":"user","isSidechain":true,"uuid":"s","message":{"role":"user","content":"sub"}})" "\n"
      R"({"type":"assistant","isSidechain":true,"message":{"id":"m","content":[{"type":"text","text":"x"}]}})" "\n"
      R"({"type":"user","isMeta":true,"uuid":"m","message":{"content":"meta"}})" "\n"
      R"({"type":"summary","summary":"s","leafUuid":"x"})" "\n"
      R"({"type":"system","subtype":"informational","content":"x"})" "\n"
      R"({"type":"file-history-snapshot","snapshot":{"a":[1,2,3]}})" "\n"
      "\n");
  // Six records of kinds the history leaves out, plus an empty line, produce nothing. parseText
  // also checks that the read succeeded, so skipping them is not an error.
  EXPECT_TRUE(h.messages.empty());
  EXPECT_TRUE(h.markers.empty());
}

TEST(Transcript, PlacesCompactionAndFallbackMarkers) {
  // This boundary comes before any message, so its afterMsgSeq is expected to be 0.
  std::string text =
      R"({"type":"system","subtype":"compact_boundary","timestamp":"2026-03-01T10:00:00Z","compactMetadata":{"trigger":"auto","preTokens":150000}})" "\n";
  // Five user messages take sequence numbers 1 to 5, so the boundary that follows them is expected
  // after 5.
  for (int i = 0; i < 5; ++i) {
    text += R"({"type":"user","uuid":"u)" + std::to_string(i) +
            R"(","message":{"content":"hi"}})" "\n";
  }
  text += R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"trigger":"manual","preTokens":9,"postTokens":3,"durationMs":1200}})" "\n";
  text += R"({"type":"system","subtype":"model_refusal_fallback","originalModel":"big","fallbackModel":"small","apiRefusalCategory":"cyber"})" "\n";
  text += R"({"type":"user","isCompactSummary":true,"uuid":"sum","message":{"content":"This session is being continued"}})" "\n";
  auto h = parseText(text);
  ASSERT_EQ(h.markers.size(), 3u);
  EXPECT_EQ(h.markers[0].afterMsgSeq, 0);
  EXPECT_EQ(h.markers[0].trigger, "auto");
  EXPECT_EQ(h.markers[0].preTokens, 150000);
  EXPECT_EQ(h.markers[0].ts, parseCLITime("2026-03-01T10:00:00Z"));
  EXPECT_EQ(h.markers[1].afterMsgSeq, 5);
  EXPECT_EQ(h.markers[1].durationMs, 1200);
  // An empty kind means a compaction; the refusal fallback names its kind, so code that reads
  // markers has to treat "" as a real case.
  EXPECT_EQ(h.markers[1].kind, "");
  EXPECT_EQ(h.markers[2].kind, "model_refusal");
  EXPECT_EQ(h.markers[2].originalModel, "big");
  EXPECT_EQ(h.markers[2].refusalCategory, "cyber");
  // Five plain messages plus the compaction summary, which stays in the history as a flagged
  // message; the three system lines add markers only.
  ASSERT_EQ(h.messages.size(), 6u);
  EXPECT_TRUE(h.messages[5].isCompactSummary);
  EXPECT_EQ(h.messages[0].ts, 0);  // no timestamp
}

TEST(Transcript, CountsReadAsAnyJSONNumber) {
  // Each count is tried in two places, preTokens and input_tokens, so both lines must accept or
  // reject the same spellings. 30.0 and 3e1 both read as 30, 1e30 is clamped to the largest
  // int64_t, and -4 passes through. A quoted "30" is a string, and its whole line is dropped.
  struct Case {
    std::string count;
    bool kept;
    int64_t tokens;
  } cases[] = {
      {"30", true, 30},   {"30.0", true, 30},  {"3e1", true, 30},
      {"1e30", true, std::numeric_limits<int64_t>::max()}, {"-4", true, -4},
      {"\"30\"", false, 0},
  };
  for (const Case& c : cases) {
    auto h = parseText(
        R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"preTokens":)" + c.count + "}}\n" +
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":)" +
        c.count + "}}}\n");
    ASSERT_EQ(h.messages.size(), c.kept ? 1u : 0u) << c.count;
    ASSERT_EQ(h.markers.size(), c.kept ? 1u : 0u) << c.count;
    // A rejected count leaves both lists empty, so there is no element to look at.
    if (!c.kept) continue;
    ASSERT_TRUE(h.messages[0].usage) << c.count;
    EXPECT_EQ(h.messages[0].usage->in, c.tokens) << c.count;
    EXPECT_EQ(h.markers[0].preTokens, c.tokens) << c.count;
  }
}

TEST(Transcript, UserTextRules) {
  auto h = parseText(
      R"({"type":"user","uuid":"c","message":{"content":"<command-name>/compact</command-name><command-args></command-args>"}})" "\n"
      R"({"type":"user","uuid":"k","message":{"content":"<local-command-caveat>Caveat</local-command-caveat>"}})" "\n"
      R"({"type":"user","uuid":"o","message":{"content":"<local-command-stdout>  </local-command-stdout>"}})" "\n"
      R"({"type":"user","uuid":"p","message":{"content":"<local-command-stdout>ok</local-command-stdout>"}})" "\n"
      R"({"type":"user","uuid":"t","origin":{"kind":"task-notification"},"message":{"content":"no tags"}})" "\n"
      R"({"type":"user","uuid":"w","origin":{"kind":"human"},"message":{"content":"<command-name>/two words</command-name>"}})" "\n"
      R"({"type":"user","uuid":"n","message":{"content":[{"type":"text","text":"<task-notification><task-id>t1</task-id><status>failed</status></task-notification>"}]}})" "\n"
      R"({"type":"user","uuid":"e","message":{"content":""}})" "\n");
  // Eight lines give five messages: the caveat "k", the blank command output "o" and the empty
  // text "e" add none.
  ASSERT_EQ(h.messages.size(), 5u);
  EXPECT_EQ(h.messages[0].origin, "command");
  EXPECT_EQ(h.messages[0].command, "/compact");
  // The tags do not stay in the visible text; the command is found in its own field instead.
  EXPECT_EQ(h.messages[0].content[0].text, "");
  EXPECT_EQ(h.messages[1].origin, "local-command");
  EXPECT_EQ(h.messages[1].content[0].text, "ok");
  // This line is recognised by its origin kind alone, as its text holds no tags; the generic
  // sentence replaces "no tags".
  EXPECT_EQ(h.messages[2].origin, "task-notification");
  EXPECT_EQ(h.messages[2].content[0].text, "Background agent reported back");
  // The kind "human" is not carried over, and a command name that fails the name rule leaves the
  // text as it was written.
  EXPECT_EQ(h.messages[3].origin, "");
  EXPECT_EQ(h.messages[3].content[0].text, "<command-name>/two words</command-name>");
  // No origin is given on this line, so the <task-notification> tag in the text decides. The text
  // also arrives as a block here rather than as a plain string.
  EXPECT_EQ(h.messages[4].origin, "task-notification");
  EXPECT_EQ(h.messages[4].content[0].text, "failed: Background agent t1 reported back");
}

TEST(Transcript, QueuedCommands) {
  auto h = parseText(
      R"({"type":"attachment","uuid":"q1","timestamp":"2026-03-01T10:00:00Z","attachment":{"type":"queued_command","prompt":"also this"}})" "\n"
      R"({"type":"attachment","uuid":"q2","attachment":{"type":"queued_command","prompt":"x","commandMode":"task-notification"}})" "\n"
      R"({"type":"attachment","uuid":"q3","attachment":{"type":"queued_command","isMeta":true,"prompt":"meta"}})" "\n"
      R"({"type":"attachment","uuid":"q4","attachment":{"type":"queued_command","prompt":[{"type":"text","text":"arr"},{"type":"tool_result"}]}})" "\n"
      R"({"type":"attachment","uuid":"q5","attachment":{"type":"other","prompt":"no"}})" "\n");
  // q3 is dropped as meta and q5 for its attachment type, leaving q1, q2 and q4.
  ASSERT_EQ(h.messages.size(), 3u);
  EXPECT_EQ(h.messages[0].content[0].text, "also this");
  EXPECT_EQ(h.messages[0].ts, parseCLITime("2026-03-01T10:00:00Z"));
  // For a queued command the origin comes from commandMode, since this line has no origin object.
  EXPECT_EQ(h.messages[1].origin, "task-notification");
  EXPECT_EQ(h.messages[2].cliUuid, "q4");
  // Of the two prompt blocks the text block stays and the tool_result is dropped.
  ASSERT_EQ(h.messages[2].content.size(), 1u);
}

TEST(Transcript, BadLinesAreSkipped) {
  auto h = parseText(
      "not json\n"
      R"({"type":"user","uuid":5,"message":{"content":"wrong uuid type"}})" "\n"
      R"({"type":"user","isSidechain":"yes","message":{"content":"wrong flag type"}})" "\n"
      R"({"type":"user","uuid":"a","message":{"content":[{"type":"text","text":7}]}})" "\n"
      R"({"type":"user","uuid":"b","message":{"content":"kept"}})" "\r\n"
      R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":[]}],"stop_reason":"end_turn"},"timestamp":"2026-03-01T10:00:00Z"})" "\n"
      R"({"type":"user","uuid":"c","message":{"content":"torn)");
  // A content array that is not an array of blocks gives no blocks (so no message), and
  // the torn last line is skipped.
  // Content that does not decode as blocks leaves the rest of the line: the assistant
  // message stands, without blocks, with what came after its content.
  ASSERT_EQ(h.messages.size(), 2u);
  // This line ends in "\r\n", so a carriage return before the line break must not spoil it. The
  // lines before it give no message: broken JSON, a numeric uuid, a string flag, and a block whose
  // text is a number.
  EXPECT_EQ(h.messages[0].cliUuid, "b");
  EXPECT_EQ(h.messages[0].content[0].text, "kept");
  EXPECT_TRUE(h.messages[1].content.empty());
  EXPECT_EQ(h.messages[1].stopReason, "end_turn");
  // The timestamp stands after the whole message object, so the reader must get past the
  // undecodable content and out of the message to find it.
  EXPECT_EQ(h.messages[1].ts, parseCLITime("2026-03-01T10:00:00Z"));
}

TEST(Transcript, ImagesAndBlobs) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  std::string b64 = base64Encode(png);
  std::string gif = base64Encode("GIF89a-sub");
  std::string text =
      R"({"type":"user","uuid":"i","message":{"content":[{"type":"text","text":"see"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + b64 + R"("}},{"type":"image","source":{"type":"url","url":"x"}}]}})" "\n"
      R"({"type":"user","isSidechain":true,"message":{"content":[{"type":"image","source":{"type":"base64","media_type":"image/gif","data":")" + gif + R"("}}]}})" "\n";
  TempDir dir;
  std::string path = dir / "s.jsonl";
  ASSERT_TRUE(writeFileInPlace(path, text, 0644));
  auto h = ParseCLISessionFull(path);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->messages.size(), 1u);
  // The text and the base64 image remain; the image given by URL has no data to identify and adds
  // no block.
  ASSERT_EQ(h->messages[0].content.size(), 2u);
  const ContentBlock& img = h->messages[0].content[1];
  EXPECT_EQ(img.type, "image");
  // The ID is the hash of the base64 text as it stands in the line, not of the decoded bytes.
  // Changing one side alone would leave the IDs in a history without a match in the search.
  EXPECT_EQ(img.blobId, sha256Hex(b64));
  EXPECT_EQ(img.mediaType, "image/png");

  auto blob = ExtractCLIBlob(path, img.blobId);
  ASSERT_TRUE(blob);
  // The search returns the decoded bytes, although the ID was made from the encoded form.
  EXPECT_EQ(blob->data, png);
  EXPECT_EQ(blob->mediaType, "image/png");
  // Side chains are searched too; an upper-case ID finds nothing.
  auto sub = ExtractCLIBlob(path, sha256Hex(gif));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->data, "GIF89a-sub");
  std::string upper = img.blobId;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto none = ExtractCLIBlob(path, upper);
  // An unknown ID is a successful call with empty data, not an error, so callers must check the
  // data as well.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->data.empty());
}

TEST(Transcript, BlobInsideToolResult) {
  std::string b64 = base64Encode("tool image");
  TempDir dir;
  std::string path = dir / "s.jsonl";
  ASSERT_TRUE(writeFileInPlace(
      path,
      R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"t","name":"Read","input":{}}]}})" "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":")" + b64 + R"("}}]}]}})" "\n",
      0644));
  auto parsed = ParseCLISessionFull(path);
  ASSERT_TRUE(parsed);
  // The user line holding the tool result adds no message of its own; its image hangs under the
  // tool_use block with the matching ID.
  ASSERT_EQ(parsed->messages.size(), 1u);
  const auto& result = parsed->messages[0].content[0].result;
  ASSERT_TRUE(result);
  ASSERT_EQ(result->content.size(), 1u);
  EXPECT_EQ(result->content[0].blobId, sha256Hex(b64));
  // The search must look inside tool results too, one level below the message's own blocks.
  auto blob = ExtractCLIBlob(path, sha256Hex(b64));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->data, "tool image");
  EXPECT_EQ(blob->mediaType, "image/jpeg");
}

TEST(Transcript, Errors) {
  auto missing = ParseCLISessionFull("/nonexistent/x.jsonl");
  ASSERT_FALSE(missing);
  // A missing file can be told apart by its error kind, and the message names the step and the
  // path.
  EXPECT_TRUE(missing.error().is(kNotFound));
  EXPECT_TRUE(missing.error().message().starts_with("open /nonexistent/x.jsonl"));

  // A line over the limit fails the whole read.
  TempDir dir;
  std::string path = dir / "long.jsonl";
  // A run of exactly kMaxTranscriptLine characters, not counting the line break, is already too
  // long.
  std::string huge(kMaxTranscriptLine, 'x');
  ASSERT_TRUE(writeFileInPlace(path, R"({"type":"user","message":{"content":"a"}})" "\n" + huge + "\n", 0644));
  auto h = ParseCLISessionFull(path);
  // The valid first line does not rescue the read. Malformed JSON costs one line, but an overlong
  // line costs the whole history.
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message().starts_with("scan " + path + ": ")) << h.error().message();
}

TEST(Transcript, LongLinesGrowTheBuffer) {
  // 3 << 20 is 3,145,728 characters, a long line that is still under the limit.
  std::string big(3u << 20, 'y');
  auto h = parseText(R"({"type":"user","uuid":"a","message":{"content":")" + big + R"("}})" "\n" +
                     R"({"type":"user","uuid":"b","message":{"content":"after"}})");
  // The second line shows that reading resumes at the right byte after the long one. It has no
  // final line break, yet counts because its JSON is complete.
  ASSERT_EQ(h.messages.size(), 2u);
  EXPECT_EQ(h.messages[0].content[0].text.size(), big.size());
  EXPECT_EQ(h.messages[1].content[0].text, "after");
}

}  // namespace
}  // namespace vantle::claude
