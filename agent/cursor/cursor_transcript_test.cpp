// The in-memory Cursor history: what each kind of update makes of it.
#include "agent/cursor/cursor_transcript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/session/session.h"
#include "agent/cursor/cursor_updates.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::cursor {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// describe: one line per message of the snapshot: "<msgSeq> <role> <cliUuid>: <blocks>".
std::vector<std::string> describe(const std::vector<core::Message>& messages) {
  // With an empty cliUuid the space before the colon stays, so a prompt without an ID starts "1
  // user :" while one named u1 starts "1 user u1:". The expected lines below depend on that exact
  // spacing, and on a single space before each block's JSON.
  std::vector<std::string> out;
  for (const core::Message& m : messages) {
    std::string line = std::to_string(m.msgSeq) + " " + m.role + " " + m.cliUuid + ":";
    for (const core::ContentBlock& b : m.content) {
      line += " ";
      core::encodeBlock(b, JsonEscape::kRaw, line);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Replay: feeds updates to a transcript the way a client's replay does.
struct Replay {
  // The state keeps a bare pointer to the transcript, so `t` has to outlive the Replay; the Replay
  // itself may be a temporary, since the history stays in `t`. Each Replay also brings a fresh
  // CursorUpdateState: tool calls merged by one are unknown to the next, while one that is reused
  // goes on merging into the same calls.
  explicit Replay(CursorTranscript& t) { state.transcript = &t; }
  void operator()(const std::vector<std::string>& updates) {
    for (const std::string& u : updates) {
      // Wraps the bare update in the params object the handler takes: {"sessionUpdate":"plan"}
      // becomes {"sessionId":"s","update":{"sessionUpdate":"plan"}}.
      auto v = jsonParse(R"({"sessionId":"s","update":)" + u + "}");
      // A failed ASSERT leaves only this operator, so the calling test runs on with the updates
      // fed so far; the printed update tells which one did not parse.
      ASSERT_TRUE(v) << u;
      // Passing true for `replaying` makes the handler fill the transcript without producing
      // events, and the check holds it to that for every update of every case. The model name
      // "cursor" given here is what the assistant messages carry later.
      EXPECT_TRUE(cursorNotificationLocked(state, session, "cursor", "session/update", *v, true).empty());
    }
  }
  core::Session session;
  CursorUpdateState state;
};

// One row of the table: `updates` are fed in order to an empty transcript, and `history` is the
// whole snapshot in describe's format, with "*" for the time in a plan message's ID.
struct UpdateCase {
  std::string name;
  std::vector<std::string> updates;
  std::vector<std::string> history;
};

// Runs each case through cursorNotificationLocked and not through the transcript's own methods, so
// parsing, the merging of tool fragments and the history are checked together. A change in any of
// the three can fail a case here.
TEST(CursorTranscript, UpdatesBuildTheHistory) {
  // The order of blocks matters as much as their content. In the edit case "writing" is followed
  // by tool t2, so the later "." cannot join "writing" and becomes a third block; the final update
  // then has to land in the middle block. It also changes what the block says: the call began with
  // the location /p/a.go, but the diff names /p/b.go, and input and result both show the diff's
  // path.
  const std::vector<UpdateCase> cases = {
      {"user text chunks without ID are one prompt each; other content joins the prompt",
       {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"fix it"}})",
        R"({"sessionUpdate":"user_message_chunk","content":{"type":"resource_link","uri":"file:///a.png"}})",
        R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"and this"}})"},
       {R"(1 user : {"type":"text","text":"fix itfile:///a.png"})", R"(2 user : {"type":"text","text":"and this"})"}},
      {"the hidden recovery prompt leaves no message at all",
       {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"go on <vantle-cursor-recovery>"}})"},
       {}},
      {"a known ID goes back to its message; a new ID opens one, even of the same role",
       {R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"a"}})",
        R"({"sessionUpdate":"user_message_chunk","messageId":"u1","content":{"type":"text","text":"q"}})",
        R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"b"}})",
        R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":{"type":"text","text":"c"}})"},
       {R"(1 assistant m1: {"type":"text","text":"ab"})", R"(2 user u1: {"type":"text","text":"q"})",
        R"(3 assistant m2: {"type":"text","text":"c"})"}},
      {"thoughts and text each continue a block of their own type",
       {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})",
        R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"m"}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"ok"}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"resource_link","uri":"file:///a.txt"}})"},
       {R"(1 assistant : {"type":"thinking","text":"hmm"} {"type":"text","text":"okfile:///a.txt"})"}},
      {"content that is not shown leaves no gap in the numbering",
       {R"({"sessionUpdate":"user_message_chunk","messageId":"u1","content":{"type":"text","text":"q"}})",
        R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"audio","data":"AAAA"}})",
        R"({"sessionUpdate":"user_message_chunk","messageId":"u2","content":{"type":"text","text":"r"}})"},
       {R"(1 user u1: {"type":"text","text":"q"})", R"(2 user u2: {"type":"text","text":"r"})"}},
      {"a first tool after the user's message opens an assistant message of its own",
       {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"q"}})",
        R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"List","kind":"execute","status":"pending","rawInput":{"command":"ls"}})",
        R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"done"}})"},
       {R"(1 user : {"type":"text","text":"q"})",
        R"(2 assistant cursor-tool-message-t1: {"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","description":"List"}})",
        R"(3 assistant m1: {"type":"text","text":"done"})"}},
      {"an update replaces the tool's block in place and ends it with its result",
       {R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"writing"}})",
        R"({"sessionUpdate":"tool_call","toolCallId":"t2","kind":"edit","status":"in_progress","locations":[{"path":"/p/a.go","line":null}]})",
        R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"."}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"completed","content":[{"type":"diff","path":"/p/b.go","oldText":null,"newText":"x"},{"type":"content","content":{"type":"text","text":"ok"}}]})"},
       {R"(1 assistant m1: {"type":"text","text":"writing"} {"type":"tool_use","id":"t2","name":"Write","input":{"file_path":"/p/b.go","new_string":"x","old_string":""},"result":{"content":[{"type":"text","text":"Updated /p/b.go\nok"}]}} {"type":"text","text":"."})"}},
      {"a failed tool's result is an error carrying its raw output",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t3","kind":"read","status":"pending"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t3","status":"failed","rawOutput":{"error":"gone"}})",
        R"({"sessionUpdate":"tool_call","toolCallId":"t4","kind":"fetch","status":"cancelled","rawOutput":"stopped"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"t5","kind":"search","name":"websearch","status":"completed","rawOutput":null})"},
       {R"(1 assistant cursor-tool-message-t3: {"type":"tool_use","id":"t3","name":"Read","input":{},"result":{"content":[{"type":"text","text":"{\"error\":\"gone\"}"}],"isError":true}} {"type":"tool_use","id":"t4","name":"WebFetch","input":{},"result":{"content":[{"type":"text","text":"stopped"}],"isError":true}} {"type":"tool_use","id":"t5","name":"WebSearch","input":{},"result":{}})"}},
      {"a later plan replaces the plan among the trailing assistant messages",
       {R"({"sessionUpdate":"plan","entries":[{"id":"1","content":"read","status":"in_progress"},{"content":"write","status":"Pending"}]})",
        R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"reading"}})",
        R"({"sessionUpdate":"plan","entries":[{"id":"1","content":"read","status":"DONE"},{"content":"write","status":"running"}]})"},
       {R"(1 assistant cursor-plan-*: {"type":"tool_use","id":"cursor-plan","name":"TodoWrite","input":{"todos":[{"activeForm":"read","content":"read","status":"completed"},{"activeForm":"write","content":"write","status":"in_progress"}]}})",
        R"(2 assistant m1: {"type":"text","text":"reading"})"}},
      {"after the user's message a plan opens a new message; an empty one none",
       {R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"completed"}]})",
        R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"more"}})",
        R"({"sessionUpdate":"plan","entries":[]})",
        R"({"sessionUpdate":"plan","entries":[{"content":"b"}]})"},
       {R"(1 assistant cursor-plan-*: {"type":"tool_use","id":"cursor-plan","name":"TodoWrite","input":{"todos":[{"activeForm":"a","content":"a","status":"completed"}]}})",
        R"(2 user : {"type":"text","text":"more"})",
        R"(3 assistant cursor-plan-*: {"type":"tool_use","id":"cursor-plan","name":"TodoWrite","input":{"todos":[{"activeForm":"b","content":"b","status":"pending"}]}})"}},
      {"other kinds change nothing",
       {R"({"sessionUpdate":"usage_update","used":5,"size":10})",
        R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})",
        R"({"sessionUpdate":"agent_message_chunk","content":"not an object"})"},
       {}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    CursorTranscript t;
    Replay{t}(c.updates);
    std::vector<std::string> got = describe(t.messagesSnapshot());
    // Plan messages are named by the time they were made.
    for (std::string& line : got) {
      // The search text ends in a hyphen, so the block's own ID "cursor-plan", which a quote
      // follows, is not matched.
      size_t at = line.find("cursor-plan-");
      // Only a hit before the line's first colon is the message ID; a later one would be part of a
      // block's JSON and stays. The 12 is the length of "cursor-plan-", so just the time is cut
      // out: "1 assistant cursor-plan-1712: ..." becomes "1 assistant cursor-plan-*: ...".
      if (at != std::string::npos && line.find(':') > at) line.replace(at + 12, line.find(':') - at - 12, "*");
    }
    EXPECT_THAT(got, ElementsAreArray(c.history));
  }
}

TEST(CursorTranscript, ImagesNameUploadsOrStayText) {
  vantle::testing::TempDir dir;
  // The directory is only a prefix to compare with here: the test writes no shot.png into it, so
  // the image block has to follow from the URI alone.
  const std::string uploads = dir / ".uploads";
  CursorTranscript t(uploads);
  Replay{t}({R"({"sessionUpdate":"user_message_chunk","content":{"type":"image","data":"AAAA","mimeType":"image/png","uri":")" +
               uploads + R"(/shot.png"}})",
           R"({"sessionUpdate":"user_message_chunk","content":{"type":"image","uri":"file:///elsewhere/shot.png"}})",
           R"({"sessionUpdate":"user_message_chunk","content":{"type":"image","data":"AAAA"}})"});
  EXPECT_THAT(describe(t.messagesSnapshot()),
              ElementsAre(R"(1 user : {"type":"image","blobId":"upload-shot.png","mediaType":"image/png"} )"
                          R"({"type":"text","text":"[image] file:///elsewhere/shot.png[image]"})"));
}

TEST(CursorTranscript, UserPromptIsAddedOnceAndNeverBlank) {
  CursorTranscript t;
  Replay feed(t);
  t.appendUserPrompt("  \n", 5);
  EXPECT_TRUE(t.messagesSnapshot().empty());
  // The agent echoed the prompt already: the turn adds nothing.
  feed({R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"first"}})"});
  // The echoed "first" is still a trailing user message, so this call is dropped together with its
  // time 6. Three messages below, and not four, prove it.
  t.appendUserPrompt("first", 6);
  feed({R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"ok"}})"});
  // The same text counts as new now, since the assistant's "ok" stands between: only user messages
  // at the end of the history are compared, so a user may repeat a prompt in a later turn.
  t.appendUserPrompt("first", 7);
  auto history = t.messagesSnapshot();
  // The size is asserted before the indexing, so a missing message ends the test here and does not
  // read past the end of the vector.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[2].role, "user");
  EXPECT_EQ(history[2].ts, 7);
  EXPECT_TRUE(history[2].cliUuid.empty());
  EXPECT_TRUE(history[2].model.empty());
  // A later text without ID is a prompt of its own.
  feed({R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"again"}})"});
  // The snapshot has to be taken anew, as the earlier vector is a copy that does not grow. "again"
  // follows a user message directly and must still not be joined to its "first".
  history = t.messagesSnapshot();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[2].content.at(0).text, "first");
  EXPECT_EQ(history[3].content.at(0).text, "again");
}

// Live: one prompt's updates, fed as a client feeds them while the prompt runs.
struct Live {
  // Sets up a finished turn, "earlier" answered by m0, and then the running prompt "q", so the
  // cases can show that older replies stay untouched. The order counts: the prompt's mark is set
  // once "q" is in, which puts the replies that follow behind it. resetPrompt then forgets m0 as
  // the live message; otherwise the first chunk without an ID would be counted to m0. The
  // in-flight turn gives the live text a place to go.
  Live() {
    state.transcript = &t;
    session.inFlightTurn = core::InFlightTurn{};
    t.appendUserPrompt("earlier", 1);
    feed({R"({"sessionUpdate":"agent_message_chunk","messageId":"m0","content":{"type":"text","text":"old"}})"});
    t.appendUserPrompt("q", 2);
    t.markPromptStart();
    state.resetPrompt();
  }
  // Unlike Replay this passes false for `replaying`, so the state also tracks the live message,
  // whose ID the tests hand to the snapshot and to interrupt. The events are of no interest here
  // and are dropped.
  void feed(const std::vector<std::string>& updates) {
    for (const std::string& u : updates) {
      auto v = jsonParse(R"({"sessionId":"s","update":)" + u + "}");
      ASSERT_TRUE(v) << u;
      (void)cursorNotificationLocked(state, session, "cursor", "session/update", *v, false);
    }
  }
  // texts: the text and tool blocks of the snapshot, one line per message.
  std::vector<std::string> texts(std::string_view streaming = {}) const {
    // A tool block appears only as its type, so a message with the text "a" and a tool reads
    // "assistant: a tool_use". A changed tool result therefore does not alter a line, but a second
    // block for the same tool would.
    std::vector<std::string> out;
    for (const core::Message& m : t.messagesSnapshot(streaming)) {
      std::string line = m.role + ":";
      for (const core::ContentBlock& b : m.content) line += " " + (b.type == "text" ? b.text : b.type);
      out.push_back(line);
    }
    return out;
  }
  CursorTranscript t;
  core::Session session;
  CursorUpdateState state;
};

TEST(CursorTranscript, TheStreamingMessageIsLeftOutAndAStoppedPromptsTextDropped) {
  const std::string tool =
      R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"read","status":"completed"})";
  // Both expectations list every message that is left, with the earlier turn's, so a case also
  // fails when too much is removed.
  struct Case {
    std::string name;
    std::vector<std::string> updates;
    std::vector<std::string> streaming;  // while the live message streams
    std::vector<std::string> stopped;    // once the prompt was stopped
  };
  // In the first case the tool joins m1, the last assistant message, and m2 is live: only "b"
  // goes, and m2, now empty, vanishes with it. In the second the state makes up a live ID that no
  // message of the transcript has, so every assistant text since the mark counts as live: "a" and
  // "b" both go, from either side of the tool, and the tool stays.
  const std::vector<Case> cases = {
      {"named messages: only the live one is left out",
       {R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"a"}})", tool,
        R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":{"type":"text","text":"b"}})"},
       {"user: earlier", "assistant: old", "user: q", "assistant: a tool_use"},
       {"user: earlier", "assistant: old", "user: q", "assistant: a tool_use"}},
      {"no message IDs: the whole prompt is the live message",
       {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})", tool,
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"b"}})"},
       {"user: earlier", "assistant: old", "user: q", "assistant: tool_use"},
       {"user: earlier", "assistant: old", "user: q", "assistant: tool_use"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Live live;
    live.feed(c.updates);
    EXPECT_THAT(live.texts(live.state.liveMessageID), ElementsAreArray(c.streaming));
    // Without a live message nothing is left out.
    EXPECT_THAT(live.texts(), ::testing::Contains(::testing::EndsWith(" b")));
    // From here the text is gone from the transcript itself, so the snapshots below leave it out
    // without being given a streaming ID. "the partial" is in the transcript now but hidden, as it
    // is the last message.
    live.t.interrupt(live.state.liveMessageID, "the partial");
    // The interrupted reply is left to the turn's own record while it is the last message.
    EXPECT_THAT(live.texts(), ElementsAreArray(c.stopped));
    // A later update of the tool still finds its block.
    live.feed({R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed"})"});
    // In the case without IDs the text "a" stood before the tool in the same message. If removing
    // it left the tool's recorded place wrong, the update would add or overwrite a block and the
    // lines would differ.
    EXPECT_THAT(live.texts(), ElementsAreArray(c.stopped));
    // Once the next turn starts, it goes, as the turn's own record does: the next
    // message stands where it stood.
    live.t.dropInterrupted();
    // Comes after dropInterrupted, so "next" is the only message added to what the phone already
    // saw: four lines become five. With the old reply still there, it would no longer be last and
    // would show up before "next".
    live.t.appendUserPrompt("next", 3);
    std::vector<std::string> next = c.stopped;
    next.push_back("user: next");
    EXPECT_THAT(live.texts(), ElementsAreArray(next));
    // A tool update that comes that late does not bring it back.
    live.feed({R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})"});
    EXPECT_THAT(live.texts(), ::testing::Not(::testing::Contains(::testing::HasSubstr("the partial"))));
  }
}

TEST(CursorTranscript, SnapshotIsACopyAndResetEmptiesIt) {
  CursorTranscript t;
  Replay feed(t);
  feed({R"({"sessionUpdate":"tool_call","toolCallId":"t","kind":"read","status":"pending"})"});
  auto before = t.messagesSnapshot();
  // Goes through the same Replay, so the fragment, which has only an ID and a status, is merged
  // with the earlier call and sets the result on its block.
  feed({R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed"})"});
  EXPECT_FALSE(before[0].content[0].result);
  EXPECT_TRUE(t.messagesSnapshot()[0].content[0].result);
  // The message's status is "complete" even though its tool was still pending when the snapshot
  // was taken: a tool's progress shows in its block's result and not in the message.
  EXPECT_EQ(before[0].model, "cursor");
  EXPECT_EQ(before[0].status, "complete");
  t.reset();
  EXPECT_TRUE(t.messagesSnapshot().empty());
  // After a reset (a new client's replay) the tool is new: its block's place is gone.
  Replay{t}({R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"failed"})"});
  // The new Replay knows nothing of the call's kind "read" and this update names none, so the
  // block falls back to the name "Tool". One message is expected because the old place of "t" is
  // forgotten as well; it would point into a list that is now empty.
  auto after = t.messagesSnapshot();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_THAT(after[0].cliUuid, StartsWith("cursor-tool-message-"));
  EXPECT_EQ(after[0].content[0].name, "Tool");
}

}  // namespace
}  // namespace vantle::cursor
