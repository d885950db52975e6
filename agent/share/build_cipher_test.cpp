/*
 * Encrypts plaintexts with BuildEncrypter or encryptBuildBytes and has a separate Python script
 * open the blobs, so the format is checked by a second implementation. readBlob drains an
 * encrypter; openWithPython stores the blob in a temporary folder, runs the script with the key in
 * hexadecimal and returns the plaintext or the script's complaint. The other tests cover sources
 * of the wrong length, refused constructions, the empty plaintext and repeated prefixes.
 */
#include "agent/share/build_cipher.h"

#include <gtest/gtest.h>

#include <deque>

#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle::share {
namespace {

constexpr int64_t kMiB = 1 << 20;

// readBlob: the whole blob, taken in uneven pieces as a socket writer would.
Result<std::string> readBlob(BuildEncrypter& enc) {
  std::string out;
  // A full sealed chunk is 1,048,592 bytes, which 7777 does not divide, so draining one takes at
  // least one read that does not line up with it.
  char buf[7777];
  for (;;) {
    auto n = enc.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// openWithPython: the plaintext as Python's AES-GCM opens the blob, and its chunk count;
// the script's message when it does not open.
struct Opened {
  bool ok = false;
  std::string plain{}, message{};
  int chunks = 0;
};
Opened openWithPython(const BuildKey& key, const std::string& blob) {
  vantle::testing::TempDir dir;
  EXPECT_TRUE(writeAtomicFile(dir / "blob", blob, 0600));
  auto run = runWithTimeout({.argv = {"/usr/bin/python3", "-I", std::string(VANTLE_SOURCE_DIR) +
                                          "/agent/share/testdata/open_build_blob.py",
                                      hexEncode(key.bytes()), dir / "blob", dir / "plain"}},
                            std::chrono::seconds(120));
  // ASSERT_ macros need a void function, so a run that could not start is recorded with EXPECT_
  // and returned as an empty Opened, whose `ok` is false.
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  if (!run) return {};
  if (run->exitCode != 0) return {.message = run->err};
  return {.ok = true, .plain = readFile(dir / "plain").value_or(""), .chunks = std::atoi(run->out.c_str())};
}

std::string randomText(int64_t n) { return n == 0 ? std::string() : *randomBytes(static_cast<size_t>(n)); }

TEST(BuildCipher, PythonOpensEverySizeAroundTheChunkBoundaries) {
  BuildKey key = *newBuildKey();
  struct Case {
    int64_t n;
    int chunks;
  };
  // Exactly 1 MiB must stay one chunk, with no empty chunk after it, while one byte more opens a
  // second: 9 + 1,048,577 + 2 * 16 = 1,048,618 bytes.
  for (const Case& c : std::vector<Case>{{0, 1},
                                         {1, 1},
                                         {kMiB - 1, 1},
                                         {kMiB, 1},
                                         {kMiB + 1, 2},
                                         {2 * kMiB, 2},
                                         {3 * kMiB + 17, 4}}) {
    const std::string plain = randomText(c.n);
    auto enc = BuildEncrypter::make(key, std::make_unique<StringBodyReader>(plain), c.n);
    ASSERT_TRUE(enc) << enc.error().message();
    auto blob = readBlob(**enc);
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(static_cast<int64_t>(blob->size()), (*enc)->Len()) << c.n;
    EXPECT_EQ(static_cast<int64_t>(blob->size()), 9 + c.n + 16 * c.chunks) << c.n;
    EXPECT_EQ(blob->substr(0, 5), std::string("VNTB\x01"));
    EXPECT_EQ(blob->substr(5, 4), (*enc)->prefix());
    Opened opened = openWithPython(key, *blob);
    ASSERT_TRUE(opened.ok) << c.n << ": " << opened.message;
    EXPECT_EQ(opened.chunks, c.chunks) << c.n;
    EXPECT_TRUE(opened.plain == plain) << c.n;
  }
}

TEST(BuildCipher, ACutOrReorderedBlobDoesNotOpen) {
  BuildKey key = *newBuildKey();
  const std::string plain = randomText(2 * kMiB + 5);
  auto blob = encryptBuildBytes(key, plain);
  ASSERT_TRUE(blob);
  const size_t chunk = kMiB + 16;
  // Cut after the first two full chunks: the second now looks last but was sealed as not.
  EXPECT_EQ(openWithPython(key, blob->substr(0, 9 + 2 * chunk)).message, "chunk 1 does not open\n");
  // The first two chunks both carry additional data 0, so only the index in the nonce tells them
  // apart. The chunk sealed as index 1 now stands at index 0 and fails there.
  std::string swapped = blob->substr(0, 9) + blob->substr(9 + chunk, chunk) + blob->substr(9, chunk) +
                        blob->substr(9 + 2 * chunk);
  EXPECT_EQ(openWithPython(key, swapped).message, "chunk 0 does not open\n");
  EXPECT_FALSE(openWithPython(*newBuildKey(), *blob).ok);
}

// ShortReads: a source that gives one byte per read, then ends or fails.
class ShortReads : public BodyReader {
 public:
  ShortReads(std::string data, bool failAtEnd) : data_(std::move(data)), failAtEnd_(failAtEnd) {}
  Result<size_t> read(char* out, size_t size) override {
    // The text "file changed" is not expected in the encrypter's error: a failing source and one
    // that ends early give the same "source ended after" message.
    if (pos_ == data_.size()) return failAtEnd_ ? Result<size_t>(fail("file changed")) : Result<size_t>(0);
    if (size == 0) return 0;
    out[0] = data_[pos_++];
    return 1;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool failAtEnd_;
};

TEST(BuildCipher, SourcesOfAnotherLengthFailAndTheErrorStays) {
  BuildKey key = *newBuildKey();
  struct Case {
    int64_t actual, declared;
    bool failAtEnd;
    std::string error;
    int64_t handedOut;  // bytes read before the error
  };
  // The message counts within the current piece: of 1 MiB + 10 declared bytes the second piece
  // wants 10 and gets 9, after the header and one sealed chunk (9 + 1,048,576 + 16 bytes) went
  // out. In the two "longer" rows the only piece is also the last, so it is held back until the
  // source proves to have ended, and just the 9 header bytes get out.
  for (const Case& c : std::vector<Case>{
           {kMiB + 9, kMiB + 10, false, "build cipher: source ended after 9 of 10 bytes", 9 + kMiB + 16},
           {4, 10, true, "build cipher: source ended after 4 of 10 bytes", 9},
           {11, 10, false, "build cipher: source longer than declared", 9},
           {kMiB + 1, kMiB, false, "build cipher: source longer than declared", 9}}) {
    auto enc = BuildEncrypter::make(key, std::make_unique<ShortReads>(randomText(c.actual), c.failAtEnd), c.declared);
    ASSERT_TRUE(enc);
    std::string got;
    char buf[65536];
    // Declared outside the loop so that the error which ends it can still be examined.
    Result<size_t> n = 0;
    while ((n = (*enc)->read(buf, sizeof buf)) && *n > 0) got.append(buf, *n);
    ASSERT_FALSE(n) << c.error;
    EXPECT_EQ(n.error().message(), c.error);
    EXPECT_EQ(static_cast<int64_t>(got.size()), c.handedOut) << c.error;
    auto again = (*enc)->read(buf, sizeof buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.error);
  }
}

TEST(BuildCipher, ConstructionRefusesBadKeysLengthsAndRandomness) {
  // A null source is enough here, since a bad key is refused before anything is read.
  for (size_t size : {31, 33, 0}) {
    BuildKey wrong(std::string(size, 'k'));
    auto enc = BuildEncrypter::make(wrong, nullptr, 0);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().message(), "build cipher: key must be 32 bytes");
  }
  auto negative = BuildEncrypter::withPrefix(std::string(32, 'k'), nullptr, -1, "abcd");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "build cipher: negative length");
  RandomSource broken = [](size_t) -> Result<std::string> { return fail("getrandom: no entropy"); };
  auto key = newBuildKey(broken);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "build cipher: no randomness: getrandom: no entropy");
  BuildKey given(std::string(32, 'k'));
  EXPECT_FALSE(BuildEncrypter::make(given, nullptr, 0, broken));
}

TEST(BuildCipher, AnEmptyPlaintextIsTheHeaderAndOneLastTag) {
  BuildKey key(std::string(32, '\x07'));
  auto blob = encryptBuildBytes(key, "");
  ASSERT_TRUE(blob);
  // 9 header bytes, no ciphertext and one 16-byte tag.
  EXPECT_EQ(blob->size(), 25u);
  Opened opened = openWithPython(key, *blob);
  EXPECT_TRUE(opened.ok) << opened.message;
  EXPECT_EQ(opened.plain, "");
  EXPECT_EQ(buildBlobLength(0), 25);
  EXPECT_EQ(buildBlobLength(kMiB), 1048601);
  EXPECT_EQ(buildBlobLength(kMiB + 1), 1048618);
}

TEST(BuildCipher, APrefixAlreadyUsedWithTheKeyIsDrawnAgain) {
  BuildKey key = *newBuildKey();
  // A source that repeats itself: "AAAA", "AAAA", "AAAA", then "BBBB".
  std::deque<std::string> draws = {"AAAA", "AAAA", "AAAA", "BBBB"};
  RandomSource repeating = [&](size_t) -> Result<std::string> {
    std::string s = draws.front();
    draws.pop_front();
    return s;
  };
  // The build takes the first "AAAA". The metadata, under the same key, is offered "AAAA" twice
  // more and must go on to "BBBB", which empties the queue.
  auto build = BuildEncrypter::make(key, std::make_unique<StringBodyReader>("build"), 5, repeating);
  auto meta = encryptBuildBytes(key, "{}", repeating);
  ASSERT_TRUE(build && meta);
  EXPECT_EQ((*build)->prefix(), "AAAA");
  EXPECT_EQ(meta->substr(5, 4), "BBBB");
  EXPECT_TRUE(draws.empty());
  // Another key may use the same prefix.
  std::deque<std::string> again = {"AAAA"};
  // This source never moves past "AAAA", so the draw has to succeed at once: used prefixes belong
  // to one key and are not shared between keys.
  RandomSource once = [&](size_t) -> Result<std::string> { return again.front(); };
  BuildKey otherKey = *newBuildKey();
  auto other = BuildEncrypter::make(otherKey, nullptr, 0, once);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->prefix(), "AAAA");
}

}  // namespace
}  // namespace vantle::share
