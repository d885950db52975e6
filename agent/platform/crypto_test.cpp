/*
 * Checks the digests against known values, and the random helpers by shape and by not repeating.
 */
#include "agent/platform/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "agent/platform/encoding.h"

namespace vantle {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);
  // The same input in three pieces, one of them empty, must give the one-shot digest.
  Sha256Stream pieces;
  for (const char* piece : {"a", "", "bc"}) pieces.update(piece);
  EXPECT_EQ(pieces.hexDigest(), sha256Hex("abc"));
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(hexEncode(hmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key takes the branch of hmacSha256 that substitutes a non-null pointer.
  EXPECT_EQ(hexEncode(hmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // A prefix is not equal: the lengths are compared before the content.
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

TEST(Crypto, RandomBytes) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal 32-byte draws are practically impossible, so a match means the source is broken.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(0).value(), "");
}

TEST(Crypto, NewUUIDIsVersion4) {
  // The fixed 4 and the set [89ab] are the digits newUUID forces in bytes 6 and 8.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = newUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A repeated id would leave the set smaller than the number of draws.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vantle
