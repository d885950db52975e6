// The cipher primitives against published vectors (RFC 7748, RFC 5869, the GCM test
// cases) and against the `openssl` command on the same inputs.
#include "agent/platform/cipher.h"

#include <gtest/gtest.h>

#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/process.h"

namespace vantle {
namespace {

// For the fixed, well-formed hex constants below; it has no error path of its own.
std::string unhex(std::string_view h) { return hexDecode(h).value(); }

// Checks the derived public keys first, then the agreement from both sides, which must give the
// same secret.
TEST(Cipher, X25519MatchesRFC7748) {
  // Section 6.1: Alice and Bob.
  auto alice = X25519KeyPair::fromPrivate(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519KeyPair::fromPrivate(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hexEncode(alice->publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(bob->publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hexEncode(alice->agree(bob->publicKey()).value()), shared);
  EXPECT_EQ(hexEncode(bob->agree(alice->publicKey()).value()), shared);
  // Section 5.2, first vector.
  auto a = X25519KeyPair::fromPrivate(unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
  // Here the peer is a bare public key with no pair behind it, as agree meets it in use.
  EXPECT_EQ(hexEncode(a->agree(unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")).value()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

// The two refusals come from different places: the 32-byte key passes the length check and fails
// in OpenSSL's derive step, the 31-byte one never reaches OpenSSL.
TEST(Cipher, X25519RefusesLowOrderAndShortKeys) {
  auto kp = X25519KeyPair::generate();
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->publicKey().size(), 32u);
  EXPECT_FALSE(kp->agree(std::string(32, '\0')));  // the secret would be all zero
  auto shortKey = kp->agree(std::string(31, 'k'));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "public key must be 32 bytes, got 31");
  // Two generated pairs must differ, which would catch a fixed or reused key.
  EXPECT_NE(X25519KeyPair::generate()->publicKey(), kp->publicKey());
}

// The RFC vector pins the algorithm; the command then confirms it on a fresh secret with text for
// salt and info. It needs an `openssl` program with the kdf subcommand on the path.
TEST(Cipher, HkdfMatchesRFC5869AndTheOpensslCommand) {
  // RFC 5869, test case 1.
  auto okm = hkdfSha256(std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  // 42 bytes is more than one 32-byte SHA-256 block, so the expand step has to run twice and cut
  // the second block.
  EXPECT_EQ(hexEncode(okm.value()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Our own inputs: a random secret, the protocol's salt and info.
  const std::string secret = randomBytes(32).value();
  auto ours = hkdfSha256(secret, "vantle-e2e", "aes-256-gcm-key", 32);
  // The secret goes over as hex because random bytes may include zeros, which an argument cannot
  // hold.
  auto run = runWithTimeout({.argv = {"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                      "hexkey:" + hexEncode(secret), "-kdfopt", "salt:vantle-e2e", "-kdfopt",
                                      "info:aes-256-gcm-key", "HKDF"}},
                            std::chrono::seconds(20));
  ASSERT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().message());
  // Keeps only the hex digits, in lower case, so that separators, line ends and letter case in the
  // command's output do not matter.
  std::string theirs;
  for (char c : run->out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) theirs += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(hexEncode(ours.value()), theirs);
}

TEST(Cipher, GcmMatchesThePublishedVectorsAndRefusesTampering) {
  const std::string key(32, '\0'), nonce(12, '\0');
  // The published GCM test cases 13 and 14 (AES-256, zero key and nonce).
  EXPECT_EQ(hexEncode(aes256GcmSeal(key, nonce, "").value()), "530f8afbc74536b9a963b4f1c4cb738b");
  // One 16-byte block gives 32 bytes: the first 32 hex digits are ciphertext, the last 32 the tag.
  // The empty message above gives a tag alone.
  EXPECT_EQ(hexEncode(aes256GcmSeal(key, nonce, std::string(16, '\0')).value()),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  // Fresh values for the round trip, so that it does not lean on the fixed vectors.
  const std::string k = randomBytes(32).value(), n = randomBytes(12).value();
  auto sealed = aes256GcmSeal(k, n, "hello, phone");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(aes256GcmOpen(k, n, *sealed).value(), "hello, phone");
  // Flips one bit in each of the 28 bytes, 12 of ciphertext and 16 of tag, so both parts are shown
  // to be covered.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(aes256GcmOpen(k, n, bad)) << i;
  }
  // A nonce of the right length but another value gets past the size check and must fail on the
  // tag.
  std::string otherNonce = n;
  otherNonce[0] ^= 1;
  EXPECT_FALSE(aes256GcmOpen(k, otherNonce, *sealed));
  // GCM as such allows other nonce lengths; here they are refused with the same message as a
  // failed tag.
  for (size_t len : {0u, 8u, 16u}) {
    auto r = aes256GcmOpen(k, std::string(len, 'n'), *sealed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "message authentication failed");
  }
  // One byte short of a tag, the largest input that is refused for its size alone.
  EXPECT_FALSE(aes256GcmOpen(k, n, sealed->substr(0, 15)));
}

}  // namespace
}  // namespace vantle
