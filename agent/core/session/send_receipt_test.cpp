/*
 * Checks how a send receipt is named, encoded and stored, and that symbolic links on its path are
 * refused. The tests that touch the disk use scratch folders in place of the sessions folder and
 * go through ensureSendReceiptIn and checkSendReceiptIn, then look at the result with plain file
 * calls. The literal path layout is pinned in the first test alone; the others ask
 * sendReceiptPathIn for it.
 */
#include "agent/core/session/send_receipt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/core/session/session_test_util.h"
#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"

namespace vantle::core {
namespace {

using testing::ScratchDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so the result compares directly with values such as 0600.
  return st.st_mode & 0777;
}

TEST(SendReceipt, PathAndBytes) {
  EXPECT_EQ(sendReceiptPathIn("/d/.sessions", "s1", "txn"),
            "/d/.sessions/s1.receipts/" + sha256Hex("txn") + ".json");
  EXPECT_EQ(encodeSendReceipt({"t<1>", "c&", 7}),
            R"({"txnId":"t\u003c1\u003e","clientId":"c\u0026","msgSeq":7})");
}

TEST(SendReceipt, EnsureWritesOnceAndRefusesOtherContent) {
  ScratchDir dir;
  std::string path = sendReceiptPathIn(dir.path(), "s1", "txn");

  ASSERT_TRUE(ensureSendReceiptIn(dir.path(), "s1", "txn", "c", 3));
  EXPECT_EQ(readFile(path).value_or(""), R"({"txnId":"txn","clientId":"c","msgSeq":3})");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dirName(path)), 0700u);

  // The same receipt again leaves the file as it is (same inode: not rewritten).
  struct stat before {}, after {};
  ::stat(path.c_str(), &before);
  EXPECT_TRUE(ensureSendReceiptIn(dir.path(), "s1", "txn", "c", 3));
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Each case differs from the stored receipt (client "c", sequence 3) in one field, so a
  // comparison that skipped either field would fail here.
  struct Case {
    const char* client;
    int64_t seq;
  } others[] = {{"c", 4}, {"other", 3}};
  for (const auto& c : others) {
    auto st = ensureSendReceiptIn(dir.path(), "s1", "txn", c.client, c.seq);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "queued send receipt is inconsistent");
  }
  EXPECT_EQ(readFile(path).value_or(""), R"({"txnId":"txn","clientId":"c","msgSeq":3})");

  ASSERT_TRUE(writeAtomicFile(path, "garbage", 0600));
  EXPECT_FALSE(ensureSendReceiptIn(dir.path(), "s1", "txn", "c", 3));
  // A transaction without a receipt must give a successful result holding false; value_or(true)
  // makes an error fail the test too.
  EXPECT_EQ(checkSendReceiptIn(dir.path(), "s1", {"other", "c", 3}).value_or(true), false);
}

TEST(SendReceipt, LinksInPlaceOfTheFolderOrTheFileAreNeverFollowed) {
  ScratchDir dir;
  ScratchDir outside;
  std::string folder = dirName(sendReceiptPathIn(dir.path(), "s1", "txn"));
  ASSERT_EQ(::symlink(outside.path().c_str(), folder.c_str()), 0);
  // A receipt that would be found (or written) through the link.
  std::string planted = joinPath(outside.path(), sha256Hex("txn") + ".json");
  ASSERT_TRUE(writeAtomicFile(planted, R"({"txnId":"txn","clientId":"c","msgSeq":3})", 0600));

  // The planted receipt matches the one asked for, so a check that went through the link would
  // succeed.
  EXPECT_FALSE(checkSendReceiptIn(dir.path(), "s1", {"txn", "c", 3}));
  EXPECT_FALSE(ensureSendReceiptIn(dir.path(), "s1", "txn2", "c", 4));
  // Still just the planted file: nothing was written for "txn2" through the link.
  EXPECT_EQ(listDir(outside.path()).value_or(std::vector<std::string>{}).size(), 1u);

  // A real folder whose receipt is a link to a file elsewhere.
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string path = sendReceiptPathIn(dir.path(), "s1", "txn");
  ASSERT_EQ(::symlink(planted.c_str(), path.c_str()), 0);
  EXPECT_FALSE(checkSendReceiptIn(dir.path(), "s1", {"txn", "c", 3}));
  EXPECT_FALSE(ensureSendReceiptIn(dir.path(), "s1", "txn", "c", 3));
}

}  // namespace
}  // namespace vantle::core
