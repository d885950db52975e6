// A process killed in the middle of a run of sends never leaves a receipt it handed out
// without its message: every send answered before the kill is, after a restart, queued
// with the receipt's number, in the pending file and on disk as a receipt, and a repeat
// of its transaction gets the same answer. The writes of one send are flushed together,
// so this also checks that no name (metadata, receipt) is put in place before the content
// of the others.
//
// The writer is this test binary started again to run only SendCrash.WriterProcess, with
// the fixture's folder in VANTLE_SEND_CRASH_DIR: it sends until it is killed and appends
// each receipt it got to VANTLE_SEND_CRASH_LOG once the reply is made.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/core/session/send_receipt.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"
#include "agent/server/message_api_test_util.h"

extern char** environ;

namespace vantle::server {
namespace {

using namespace std::chrono_literals;
using testing::ApiFixture;
using testing::replyJSON;

constexpr const char* kWriterDir = "VANTLE_SEND_CRASH_DIR";
constexpr const char* kWriterLog = "VANTLE_SEND_CRASH_LOG";
// With it the writer's history shows every message but the last two it sent, so each
// send's reload settles a pending line and the send rewrites the pending file.
constexpr const char* kWriterSettles = "VANTLE_SEND_CRASH_SETTLES";

// shownUpTo: the history of a CLI that took up messages m1 to mN (no time stamps, so
// they settle by their text).
std::vector<core::Message> shownUpTo(int n) {
  std::vector<core::Message> out;
  for (int i = 1; i <= n; ++i) {
    core::Message m{.msgSeq = i, .role = "user", .status = "complete"};
    m.content.push_back({.type = "text", .text = "m" + std::to_string(i)});
    out.push_back(std::move(m));
  }
  return out;
}

std::string sendBody(int i) {
  return R"({"txnId":"t)" + std::to_string(i) + R"(","text":"m)" + std::to_string(i) + R"("})";
}

// The writer process's entry point; skipped in every ordinary run.
TEST(SendCrash, WriterProcess) {
  const char* dir = std::getenv(kWriterDir);
  const char* log = std::getenv(kWriterLog);
  if (!dir || !log) GTEST_SKIP() << "only runs as the writer of KilledDuringSends";
  ApiFixture f{std::string(dir)};
  int out = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) _exit(2);
  for (int i = 1;; ++i) {
    auto w = f.send(sendBody(i));
    if (w.code != 200) _exit(3);
    std::string line = "t" + std::to_string(i) + " " +
                       std::to_string(replyJSON(w)["msgSeq"].to_number<int64_t>()) + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    if (std::getenv(kWriterSettles)) f.setHistory(shownUpTo(i - 2));
  }
}

Result<ChildProcess> startWriter(const std::string& dir, const std::string& log,
                                 bool settles = false) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kWriterDir) + "=" + dir);
  env.push_back(std::string(kWriterLog) + "=" + log);
  if (settles) env.push_back(std::string(kWriterSettles) + "=1");
  return ChildProcess::Spawn(
      {.argv = {executablePath(), "--gtest_filter=SendCrash.WriterProcess"}, .env = env});
}

// handedOut: the (transaction, msgSeq) pairs of the whole lines of the writer's log.
std::vector<std::pair<std::string, int64_t>> handedOut(const std::string& log) {
  std::vector<std::pair<std::string, int64_t>> out;
  std::string text = readFile(log).value_or("");
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream in(text);
  std::string txn;
  int64_t seq = 0;
  while (in >> txn >> seq) out.emplace_back(txn, seq);
  return out;
}

// killWriterAfter: runs a writer in `root` and kills it once it logged `want` receipts.
void killWriterAfter(const std::string& root, const std::string& log, size_t want,
                     bool settles) {
  auto writer = startWriter(root, log, settles);
  ASSERT_TRUE(writer) << writer.error().message();
  writer->closeStdin();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (handedOut(log).size() < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  writer->KillGroup(SIGKILL);
  EXPECT_EQ(writer->Wait().value_or(-1), 128 + SIGKILL);
  ASSERT_GE(handedOut(log).size(), want) << "the writer sent too little";
}

// expectReceiptKept: the receipt is on disk and a repeat of its transaction answers it.
void expectReceiptKept(ApiFixture& f, const std::string& txn, int64_t seq) {
  auto receipt = f.files->readSendReceipt(ApiFixture::kId, txn);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->msgSeq, seq);
  auto again = f.send(sendBody(std::stoi(txn.substr(1))));
  ASSERT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(replyJSON(again)["msgSeq"], seq);
}

TEST(SendCrash, KilledDuringSendsKeepsEveryReceiptItHandedOut) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string log;
    std::string root;
    {
      ApiFixture first(false);
      root = first.dir.path();
      log = first.dir / "receipts.log";
      // Kill it at some point inside the run, later in each round.
      size_t want = 5 + 7 * static_cast<size_t>(round);
      ASSERT_NO_FATAL_FAILURE(killWriterAfter(root, log, want, false));
      auto receipts = handedOut(log);

      first.restart();
      std::map<std::string, int64_t> queued;
      {
        std::lock_guard lock(first.session->mu);
        for (const auto& t : first.session->queue) queued[t.txnID] = t.userMsgSeq;
      }
      for (const auto& [txn, seq] : receipts) {
        SCOPED_TRACE(txn);
        EXPECT_EQ(queued[txn], seq);
        auto entry = first.files->pendingEntryFor(ApiFixture::kId, txn);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->msgSeq, seq);
        ASSERT_NO_FATAL_FAILURE(expectReceiptKept(first, txn, seq));
      }
      // Every message is queued once.
      std::lock_guard lock(first.session->mu);
      EXPECT_EQ(first.session->queue.size(), queued.size());
    }
  }
}

// Each send here also rewrites the pending file without the line its reload settled, in
// the same flushes as its own line: killed at any point, the file reads whole and holds
// the lines the history did not show yet.
TEST(SendCrash, KilledWhileSendsSettleEarlierLinesKeepsThePendingOnes) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ApiFixture first(false);
    std::string log = first.dir / "receipts.log";
    ASSERT_NO_FATAL_FAILURE(killWriterAfter(first.dir.path(), log, 6 + 7 * round, true));
    auto receipts = handedOut(log);

    first.restart();
    core::PendingRead pending = first.files->readPendingUnlocked(ApiFixture::kId);
    EXPECT_FALSE(pending.err);
    EXPECT_FALSE(pending.tornTail);
    // The last two answered were never in the writer's history.
    for (size_t i = receipts.size() - 2; i < receipts.size(); ++i) {
      const auto& [txn, seq] = receipts[i];
      SCOPED_TRACE(txn);
      auto entry = first.files->pendingEntryFor(ApiFixture::kId, txn);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->msgSeq, seq);
    }
    // Settled lines left the file as the sends went on.
    EXPECT_LT(pending.entries.size(), receipts.size());
    for (const auto& [txn, seq] : receipts) {
      SCOPED_TRACE(txn);
      ASSERT_NO_FATAL_FAILURE(expectReceiptKept(first, txn, seq));
    }
  }
}

// After a power cut the receipt's name may have reached the disk while the metadata's
// did not (their folders are flushed together): the pending line, flushed before either
// name, gives the message back to the queue when its transaction is repeated.
TEST(SendCrash, ReceiptWhoseMetadataWasLostGetsItsTurnBack) {
  ApiFixture f(false);
  auto first = f.send(R"({"txnId":"t1","text":"hello"})");
  ASSERT_EQ(first.code, 200) << first.body;
  int64_t seq = replyJSON(first)["msgSeq"].to_number<int64_t>();
  // The metadata as it was before the send.
  {
    std::lock_guard lock(f.session->mu);
    f.session->queue.clear();
    f.session->acceptedMsgSeq = 0;
  }
  ASSERT_TRUE(f.manager->Save(ApiFixture::kId));
  f.restart();
  ASSERT_TRUE(f.queue().empty());

  for (int repeat = 0; repeat < 2; ++repeat) {
    auto again = f.send(R"({"txnId":"t1","text":"hello"})");
    ASSERT_EQ(again.code, 200) << again.body;
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(f.queue(), (std::vector<std::pair<std::string, bool>>{{"hello", false}}));
  }
  f.restart();
  EXPECT_EQ(f.queue(), (std::vector<std::pair<std::string, bool>>{{"hello", false}}));
  std::lock_guard lock(f.session->mu);
  EXPECT_EQ(f.session->acceptedMsgSeq, seq);
}

}  // namespace
}  // namespace vantle::server
