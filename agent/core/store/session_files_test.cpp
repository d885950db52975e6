#include "agent/core/store/session_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/core/session/session_manager.h"
#include "agent/core/session/session_test_util.h"
#include "agent/core/store/upload_image.h"
#include "agent/platform/flush_group.h"
#include "agent/platform/fs.h"

namespace vantle::core {
namespace {

using testing::LogCapture;
using testing::ScratchDir;

struct Fixture {
  ScratchDir dir;
  SessionManager manager{{.dataDir = dir.path()}};
  int64_t now = 1'000'000;
  SessionFiles files{{.dataDir = dir.path(), .nowMs = [this] { return now; }}};

  std::string read(const std::string& path) { return readFile(path).value_or("<missing>"); }
};

std::vector<Message> history(std::vector<std::string> texts) {
  std::vector<Message> out;
  for (auto& t : texts) {
    Message m{.msgSeq = static_cast<int64_t>(out.size()) + 1, .role = "user", .status = "complete"};
    m.content.push_back({.type = "text", .text = t});
    out.push_back(std::move(m));
  }
  return out;
}

TEST(SessionFiles, IdsThatAreNoFileNamesNeverBecomePaths) {
  Fixture f;
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3)}) {
    EXPECT_EQ(f.files.pendingPath(id), "") << id;
    EXPECT_EQ(f.files.interruptedPath(id), "") << id;
    EXPECT_EQ(f.files.sendReceiptPath(id, "t"), "") << id;
    EXPECT_TRUE(f.files.appendPending(id, 1, "t", "c", "x", {}, 1));
    EXPECT_FALSE(f.files.writeSendReceipt(id, "t", "c", 1));
    EXPECT_FALSE(f.files.readSendReceipt(id, "t"));
  }
  // A file that such an ID would name outside the sessions folder is left alone.
  std::string outside = f.dir / "x.interrupted.json";
  ASSERT_TRUE(writeFileInPlace(outside, R"({"text":"keep","ts":1})", 0644));
  f.files.clearInterrupted("../x");
  EXPECT_TRUE(pathExists(outside));
  EXPECT_EQ(f.files.readInterrupted("../x"), std::nullopt);
  EXPECT_EQ(f.files.pendingPath("s1"), joinPath(f.manager.SessionsDir(), "s1.pending.jsonl"));
}

TEST(SessionFiles, AppendIsIdempotentPerTransaction) {
  Fixture f;
  boost::json::array images = boost::json::parse(R"([{"path":"/u/a.png"}])").as_array();
  ASSERT_TRUE(f.files.appendPending("s1", 1, "t1", "c", "hi", images, 5));
  ASSERT_TRUE(f.files.appendPending("s1", 1, "t1", "c", "hi", images, 6));
  ASSERT_TRUE(f.files.appendPending("s1", 2, "", "c", "no txn", {}, 7));
  ASSERT_TRUE(f.files.appendPending("s1", 3, "", "c", "no txn", {}, 8));
  std::string path = f.files.pendingPath("s1");
  EXPECT_EQ(f.read(path),
            R"({"msgSeq":1,"txnId":"t1","clientId":"c","text":"hi","images":[{"path":"/u/a.png"}],"ts":5})" "\n"
            R"({"msgSeq":2,"clientId":"c","text":"no txn","ts":7})" "\n"
            R"({"msgSeq":3,"clientId":"c","text":"no txn","ts":8})" "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SessionFiles, TornLastLineDoesNotBlockSends) {
  Fixture f;
  std::string path = f.files.pendingPath("s1");
  ASSERT_TRUE(f.files.appendPending("s1", 1, "t1", "", "first", {}, 5));
  // A crash in the middle of an append.
  ASSERT_TRUE(writeFileInPlace(path, f.read(path) + R"({"msgSeq":2,"txnId":"t2","te)", 0644));
  LogCapture log;
  ASSERT_TRUE(f.files.appendPending("s1", 3, "t3", "", "third", {}, 6));
  EXPECT_TRUE(log.contains("skipped a torn last line"));
  PendingRead read = f.files.readPendingUnlocked("s1");
  EXPECT_FALSE(read.err);
  ASSERT_EQ(read.entries.size(), 2u);  // the torn line is gone
  EXPECT_EQ(read.entries[0].txnId, "t1");
  EXPECT_EQ(read.entries[1].txnId, "t3");

  // A last line that decodes but lacks its line feed is ended, not dropped.
  std::string unterminated = f.read(path);
  unterminated.pop_back();
  ASSERT_TRUE(writeFileInPlace(path, unterminated, 0644));
  ASSERT_TRUE(f.files.appendPending("s1", 4, "", "", "fourth", {}, 7));
  EXPECT_EQ(f.files.readPendingUnlocked("s1").entries.size(), 3u);

  // An undecodable line in the middle keeps failing sends with a transaction ID.
  ASSERT_TRUE(writeFileInPlace(path, "{bad}\n" + f.read(path), 0644));
  auto st = f.files.appendPending("s1", 4, "t4", "", "x", {}, 7);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("invalid pending record: "));
  EXPECT_TRUE(f.files.appendPending("s1", 5, "", "", "no txn", {}, 8));
}

// The entries are kept in memory between reads; what the file holds always wins.
TEST(SessionFiles, KeptEntriesFollowTheFile) {
  Fixture f;
  std::string path = f.files.pendingPath("s1");
  ASSERT_TRUE(f.files.appendPending("s1", 1, "t1", "", "first", {}, 5));
  ASSERT_TRUE(f.files.appendPending("s1", 2, "t2", "", "second", {}, 6));
  auto texts = [](const SessionFiles& files) {
    std::vector<std::string> out;
    for (const PendingEntry& e : files.readPendingUnlocked("s1").entries) out.push_back(e.text);
    return out;
  };
  // Changed behind the agent: another file of the same size, then a line appended.
  std::string changed = f.read(path);
  changed.replace(changed.find("second"), 6, "SECOND");
  ASSERT_TRUE(writeAtomicFile(path, changed, 0644));
  EXPECT_EQ(texts(f.files), (std::vector<std::string>{"first", "SECOND"}));
  ASSERT_TRUE(writeFileInPlace(path, changed + R"({"msgSeq":3,"txnId":"t3","text":"third","ts":7})" "\n", 0644));
  ASSERT_TRUE(f.files.appendPending("s1", 3, "t3", "", "third", {}, 8));  // already there
  ASSERT_TRUE(f.files.appendPending("s1", 4, "t4", "", "fourth", {}, 9));
  EXPECT_EQ(texts(f.files), (std::vector<std::string>{"first", "SECOND", "third", "fourth"}));

  // A restarted agent reads what the running one appended and rewrote.
  auto merged = f.files.mergePendingUserFallback("s1", history({"first"}), false);
  EXPECT_EQ(merged.size(), 4u);
  SessionFiles restarted({.dataDir = f.dir.path(), .nowMs = [&f] { return f.now; }});
  EXPECT_EQ(texts(restarted), (std::vector<std::string>{"SECOND", "third", "fourth"}));
  EXPECT_EQ(texts(f.files), texts(restarted));
  ASSERT_TRUE(restarted.appendPending("s1", 5, "t4", "", "fourth again", {}, 10));
  EXPECT_EQ(texts(restarted).size(), 3u);
}

TEST(SessionFiles, MergeDropsOldEntriesOnlyWhenIdle) {
  Fixture f;
  ASSERT_TRUE(f.files.appendPending("s1", 1, "old", "", "old one", {}, f.now - 91'000));
  ASSERT_TRUE(f.files.appendPending("s1", 2, "new", "", "new one", {}, f.now - 89'000));

  auto busy = f.files.mergePendingUserFallback("s1", {}, /*idle=*/false);
  EXPECT_EQ(busy.size(), 2u);
  EXPECT_EQ(f.files.readPendingUnlocked("s1").entries.size(), 2u);

  auto idle = f.files.mergePendingUserFallback("s1", {}, /*idle=*/true);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].content[0].text, "new one");
  EXPECT_EQ(f.files.readPendingUnlocked("s1").entries.size(), 1u);

  // Once the history shows it, the entry leaves the file, and the file goes.
  auto shown = f.files.mergePendingUserFallback("s1", history({"new one"}), true);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_FALSE(pathExists(f.files.pendingPath("s1")));
}

// Sends the CLI joined into one message keep their places once their pending lines are
// gone, also for a restarted agent; a history where each stands where the backend put it
// needs no placed file.
TEST(SessionFiles, JoinedSendsKeepTheirPlacesAfterTheyLeaveThePendingFile) {
  Fixture f;
  ASSERT_TRUE(f.files.appendPending("s1", 2, "t2", "", "one", {}, f.now));
  ASSERT_TRUE(f.files.appendPending("s1", 3, "t3", "", "two", {}, f.now));
  std::vector<Message> backend = history({"story", "answer", "one\ntwo"});
  backend[1].role = "assistant";
  auto textsOf = [](const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const Message& m : ms) out.push_back(m.content[0].text);
    return out;
  };
  const std::vector<std::string> want{"story", "one", "two", "answer"};
  EXPECT_EQ(textsOf(f.files.mergePendingUserFallback("s1", backend, false)), want);
  EXPECT_FALSE(pathExists(f.files.pendingPath("s1")));
  EXPECT_TRUE(f.files.mergesTexts("s1"));
  SessionFiles restarted({.dataDir = f.dir.path(), .nowMs = [&f] { return f.now; }});
  EXPECT_EQ(textsOf(restarted.mergePendingUserFallback("s1", backend, true)), want);

  // A history that shows them no longer (read while its backend failed, say) adds nothing
  // and forgets nothing.
  EXPECT_EQ(textsOf(restarted.mergePendingUserFallback("s1", history({"story"}), true)),
            std::vector<std::string>{"story"});
  EXPECT_EQ(textsOf(restarted.mergePendingUserFallback("s1", backend, true)), want);

  // Where they stand as the backend put them, nothing is held any more.
  std::vector<Message> apart = history({"story", "one", "two", "answer"});
  apart[3].role = "assistant";
  EXPECT_EQ(textsOf(restarted.mergePendingUserFallback("s1", apart, true)), want);
  EXPECT_FALSE(pathExists(f.files.placedPath("s1")));
  EXPECT_FALSE(restarted.mergesTexts("s1"));
}

// A send's reload settles earlier lines; their rewrite waits for the send's own line and
// goes through its flush group, and the line is in the file under either name meanwhile.
TEST(SessionFiles, DeferredRewriteJoinsTheNextAppendsGroup) {
  Fixture f;
  std::string path = f.files.pendingPath("s1");
  ASSERT_TRUE(f.files.appendPending("s1", 1, "t1", "", "first", {}, 5));
  ASSERT_TRUE(f.files.appendPending("s1", 2, "t2", "", "second", {}, 6));
  const std::string both = f.read(path);
  const std::string third = R"({"msgSeq":3,"txnId":"t3","text":"third","ts":7})" "\n";

  f.files.deferPendingRewrite("s1");
  EXPECT_EQ(f.files.mergePendingUserFallback("s1", history({"first"}), false).size(), 2u);
  EXPECT_EQ(f.read(path), both);  // left for the append
  {
    FlushGroup group;
    ASSERT_TRUE(f.files.appendPending("s1", 3, "t3", "", "third", {}, 7, &group));
    EXPECT_EQ(f.read(path), both + third);  // appended in place until the commit
    ASSERT_TRUE(group.commit());
  }
  EXPECT_EQ(f.read(path), R"({"msgSeq":2,"txnId":"t2","text":"second","ts":6})" "\n" + third);
  EXPECT_EQ(f.files.readPendingUnlocked("s1").entries.size(), 2u);

  // A group dropped before its commit leaves the appended file.
  f.files.deferPendingRewrite("s1");
  (void)f.files.mergePendingUserFallback("s1", history({"second"}), false);
  const std::string before = f.read(path);
  {
    FlushGroup group;
    ASSERT_TRUE(f.files.appendPending("s1", 4, "t4", "", "fourth", {}, 8, &group));
  }
  EXPECT_EQ(f.read(path), before + R"({"msgSeq":4,"txnId":"t4","text":"fourth","ts":8})" "\n");

  // A plan for a file that changed since is dropped; without a deferral a merge rewrites.
  f.files.deferPendingRewrite("s1");
  (void)f.files.mergePendingUserFallback("s1", history({"second"}), false);
  ASSERT_TRUE(writeFileInPlace(path, f.read(path) + R"({"msgSeq":5,"text":"x","ts":9})" "\n", 0644));
  {
    FlushGroup group;
    ASSERT_TRUE(f.files.appendPending("s1", 6, "t6", "", "sixth", {}, 10, &group));
    ASSERT_TRUE(group.commit());
  }
  EXPECT_EQ(f.files.readPendingUnlocked("s1").entries.size(), 5u);
  (void)f.files.mergePendingUserFallback("s1", history({"second"}), false);
  EXPECT_EQ(f.files.readPendingUnlocked("s1").entries.size(), 4u);
  EXPECT_EQ(f.read(path).find("second"), std::string::npos);
}

TEST(SessionFiles, ImageOnlySendSettlesOnTheTranscriptsBlob) {
  Fixture f;
  const std::string upload = joinPath(f.manager.DataDir(), ".uploads/shot.png");
  ASSERT_TRUE(mkdirAll(dirName(upload), 0755));
  ASSERT_TRUE(writeFileInPlace(upload, std::string("\x89PNG\r\n\x1a\nbytes", 13), 0644));
  boost::json::array images;
  images.push_back(boost::json::object{{"path", upload}});
  ASSERT_TRUE(f.files.appendPending("s1", 2, "t", "", "", images, f.now));

  std::vector<Message> h = history({"before"});
  Message shown{.msgSeq = 2, .role = "user", .status = "complete", .ts = f.now + 5};
  // The transcript names an image by the SHA-256 of its base64 text.
  shown.content.push_back({.type = "image", .blobId = f.files.uploadContentBlobIds(upload).at(0)});
  EXPECT_EQ(shown.content[0].blobId.size(), 64u);
  h.push_back(shown);
  auto merged = f.files.mergePendingUserFallback("s1", h, /*idle=*/false);
  EXPECT_EQ(merged.size(), 2u);
  EXPECT_FALSE(pathExists(f.files.pendingPath("s1")));
  EXPECT_TRUE(f.files.uploadContentBlobIds(f.dir / "elsewhere.png").empty());
}

TEST(SessionFiles, InterruptedPartial) {
  Fixture f;
  f.files.writeInterrupted("s1", "");
  EXPECT_FALSE(f.files.readInterrupted("s1"));
  f.files.writeInterrupted("s1", "half an ans");
  auto e = f.files.readInterrupted("s1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ts, f.now);

  auto reply = history({"q"});
  reply[0].role = "assistant";
  reply[0].content[0].text = "half an answer";  // holds more: still shown
  auto merged = f.files.mergeInterrupted("s1", reply);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1].status, "interrupted");
  EXPECT_EQ(merged[1].msgSeq, 2);
  EXPECT_EQ(merged[1].content[0].text, "half an ans");

  reply[0].content[0].text = "half an ans";  // the history holds it: the file goes
  EXPECT_EQ(f.files.mergeInterrupted("s1", reply).size(), 1u);
  EXPECT_FALSE(pathExists(f.files.interruptedPath("s1")));
}

// A failed turn's partial, kept at the next turn's start, stands before the first message
// stamped after it, each time the history is read, unless the history holds it itself.
TEST(SessionFiles, AFailedTurnsPartialStaysInItsPlace) {
  Fixture f;
  f.files.writeInterrupted("s1", "half\n\napp server exited");
  f.files.keepInterrupted("s1");
  EXPECT_FALSE(f.files.readInterrupted("s1"));
  auto later = history({"q", "next"});
  later[0].ts = f.now - 10;
  later[1].ts = f.now + 10;
  for (int read = 0; read < 2; ++read) {
    auto merged = f.files.insertFailedReplies("s1", later);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[1].status, "interrupted");
    EXPECT_EQ(merged[1].content[0].text, "half\n\napp server exited");
    EXPECT_EQ(merged[2].content[0].text, "next");
  }
  later[1].role = "assistant";
  later[1].content[0].text = "half\n\napp server exited";
  EXPECT_EQ(f.files.insertFailedReplies("s1", later).size(), 2u);
}

TEST(SessionFiles, FailedSendLeavesThePendingFileForItsOwn) {
  Fixture f;
  ASSERT_TRUE(f.files.appendPending("s1", 1, "t1", "c1", "lost", {}, f.now));
  ASSERT_TRUE(f.files.appendPending("s1", 2, "t2", "c2", "queued", {}, f.now + 1));
  PendingEntry failed{.msgSeq = 1, .txnId = "t1", .clientId = "c1", .text = "lost", .ts = f.now,
                      .error = "Failed to start Claude CLI: pipe: too many open files"};
  ASSERT_TRUE(f.files.recordFailedSend("s1", failed));
  ASSERT_TRUE(f.files.recordFailedSend("s1", failed));  // a turn that ran again: kept once
  ASSERT_EQ(f.files.readPendingUnlocked("s1").entries.size(), 1u);
  EXPECT_EQ(f.files.readPendingUnlocked("s1").entries[0].text, "queued");
  EXPECT_EQ(f.files.readFailedSends("s1"), std::vector<PendingEntry>{failed});
  auto merged = f.files.mergeFailedSends("s1", {});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1].status, "error");
  EXPECT_EQ(merged[1].content[0].text, failed.error);
  // Kept for good, also once the session is idle and long past the send.
  f.now += 10 * kPendingMaxAgeMs;
  EXPECT_EQ(f.files.mergeFailedSends("s1", {}).size(), 2u);
  EXPECT_TRUE(f.files.readFailedSends("other").empty());
}

TEST(SessionFiles, ReceiptsAreWrittenOnce) {
  Fixture f;
  EXPECT_EQ(f.files.readSendReceipt("s1", "t").value(), std::nullopt);
  ASSERT_TRUE(f.files.writeSendReceipt("s1", "t", "c", 4));
  ASSERT_TRUE(f.files.writeSendReceipt("s1", "t", "c", 4));
  auto again = f.files.writeSendReceipt("s1", "t", "c", 5);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "queued send receipt is inconsistent");
  auto r = f.files.readSendReceipt("s1", "t");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (SendReceipt{"t", "c", 4}));
  EXPECT_TRUE(f.files.writeSendReceipt("s1", "", "c", 4));  // no transaction: nothing

  // A receipt that names another transaction, or has no positive msgSeq, is invalid.
  for (std::string bytes : {R"({"txnId":"u","clientId":"c","msgSeq":4})",
                            R"({"txnId":"t2","clientId":"c","msgSeq":0})", "garbage"}) {
    std::string path = f.files.sendReceiptPath("s1", "t2");
    ASSERT_TRUE(mkdirAll(dirName(path), 0700));
    ASSERT_TRUE(writeFileInPlace(path, bytes, 0600));
    auto bad = f.files.readSendReceipt("s1", "t2");
    EXPECT_FALSE(bad) << bytes;
  }
}

TEST(UploadImage, Blocks) {
  struct Case {
    std::string path;
    bool ok;
    std::string blobId, mediaType;
  } cases[] = {
      {"/d/.uploads/x.PNG", true, "upload-x.PNG", "image/png"},
      {"file:///d/.uploads/a.jpeg", true, "upload-a.jpeg", "image/jpeg"},
      {"/d/.uploads/../.uploads/b.webp", true, "upload-b.webp", "image/webp"},
      {"/d/.uploads/sub/c.png", false, "", ""},
      {"/d/other/c.png", false, "", ""},
      {"/d/.uploads/notes.txt", false, "", ""},
      {"/d/.uploads/noext", false, "", ""},
  };
  for (const auto& c : cases) {
    auto b = uploadImageBlock("/d/.uploads", c.path);
    ASSERT_EQ(b.has_value(), c.ok) << c.path;
    if (b) {
      EXPECT_EQ(b->type, "image");
      EXPECT_EQ(b->blobId, c.blobId);
      EXPECT_EQ(b->mediaType, c.mediaType);
    }
  }
}

}  // namespace
}  // namespace vantle::core
