// The end-to-end session: pairing, sealing and opening, the fingerprint and the envelope
// opener, with the phone's side computed from the primitives.
#include "agent/gateway/e2e_session.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"

namespace vantle::gateway {
namespace {

// Plays the phone's part: its own key pair, and the shared secret worked out from the agent's
// public key, so expected values do not come from the session under test.
struct Phone {
  X25519KeyPair keys = X25519KeyPair::generate().value();
  std::string pub() const { return base64URLEncode(keys.publicKey()); }
  std::string secret(const E2ESession& agent) const {
    return keys.agree(base64URLDecode(agent.PublicKeyBase64()).value()).value();
  }
};

TEST(E2ESession, PairsAndTheFingerprintMatchesThePhonesSide) {
  auto agent = E2ESession::NewE2ESession().value();
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(agent->PublicKeyBase64().size(), 43u);
  EXPECT_FALSE(agent->Ready());
  EXPECT_EQ(agent->Fingerprint(), "");
  auto notReady = agent->Encrypt("x");
  ASSERT_FALSE(notReady);
  EXPECT_EQ(notReady.error().message(), "E2E not ready");
  // The pairing is checked before the arguments are decoded, so even empty ones give this error.
  EXPECT_EQ(agent->Decrypt("", "").error().message(), "E2E not ready");

  Phone phone;
  ASSERT_TRUE(agent->DeriveKey(phone.pub()));
  EXPECT_TRUE(agent->Ready());
  // The fingerprint hashes the raw shared secret, not the derived key, so the phone can compute
  // the same digits from its side.
  const std::string hex = hexEncode(sha256(phone.secret(*agent)));
  EXPECT_EQ(agent->Fingerprint(), hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4));

  // What the agent seals, the phone opens with its own derivation, and back.
  const std::string key = hkdfSha256(phone.secret(*agent), "vantle-e2e", "aes-256-gcm-key", 32).value();
  // The phone's key above is derived from literal salt and info, so changing the constants in the
  // header makes these checks fail.
  auto sealed = agent->Encrypt("reply body").value();
  EXPECT_EQ(aes256GcmOpen(key, base64Decode(sealed.nonce).value(), base64Decode(sealed.envelope).value()).value(),
            "reply body");
  const std::string nonce = randomBytes(12).value();
  EXPECT_EQ(agent->Decrypt(base64Encode(aes256GcmSeal(key, nonce, "request").value()), base64Encode(nonce)).value(),
            "request");
  auto again = agent->Encrypt("reply body").value();
  // The same text sealed twice must differ, because each call draws a new nonce.
  EXPECT_NE(again.nonce, sealed.nonce);
  EXPECT_NE(again.envelope, sealed.envelope);
  EXPECT_EQ(agent->Decrypt(again.envelope, again.nonce).value(), "reply body");
}

TEST(E2ESession, BadHandshakeKeysKeepThePreviousPairing) {
  auto agent = E2ESession::NewE2ESession().value();
  Phone first;
  ASSERT_TRUE(agent->DeriveKey(first.pub()));
  // This fingerprint and the envelope below, both from the good pairing, serve to show that the
  // failed handshakes change nothing.
  const std::string fp = agent->Fingerprint();
  auto sealed = agent->Encrypt("kept").value();
  const std::string raw = base64URLDecode(first.pub()).value();
  struct Case {
    std::string key, error;
  };
  const std::vector<Case> cases = {
      {first.pub() + "=", "decode peer public key: "},
      {base64Encode(std::string(32, '\xfb')), "decode peer public key: "},  // "+" and "/"
      {base64URLEncode(raw.substr(0, 31)), "parse peer public key: public key must be 32 bytes, got 31"},
      {base64URLEncode(std::string(32, '\0')), "ECDH: "},
  };
  // The cases fail at successive steps of DeriveKey: two at decoding, one at the length check with
  // 31 bytes, one at the key agreement.
  for (const auto& c : cases) {
    auto st = agent->DeriveKey(c.key);
    ASSERT_FALSE(st) << c.key;
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    EXPECT_EQ(agent->Fingerprint(), fp);
    EXPECT_EQ(agent->Decrypt(sealed.envelope, sealed.nonce).value(), "kept");
  }
}

TEST(E2ESession, ASecondHandshakeWins) {
  auto agent = E2ESession::NewE2ESession().value();
  Phone first, second;
  ASSERT_TRUE(agent->DeriveKey(first.pub()));
  auto old = agent->Encrypt("old").value();
  const std::string fp1 = agent->Fingerprint();
  ASSERT_TRUE(agent->DeriveKey(second.pub()));
  EXPECT_NE(agent->Fingerprint(), fp1);
  const std::string hex = hexEncode(sha256(second.secret(*agent)));
  EXPECT_EQ(agent->Fingerprint(), hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4));
  // The envelope was sealed under the first key, which the second handshake replaced, so its tag
  // no longer matches.
  auto r = agent->Decrypt(old.envelope, old.nonce);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("decrypt: ")) << r.error().message();
}

TEST(E2ESession, TamperedEnvelopesFailWithTheirOwnErrors) {
  auto agent = E2ESession::NewE2ESession().value();
  Phone phone;
  ASSERT_TRUE(agent->DeriveKey(phone.pub()));
  auto s = agent->Encrypt("payload").value();
  // Changes one bit of the decoded bytes and encodes them again, so the text is still valid base64
  // and the failure comes from decryption.
  auto flip = [](std::string b64) {
    std::string raw = base64Decode(b64).value();
    raw[0] ^= 1;
    return base64Encode(raw);
  };
  struct Case {
    std::string e, n, error;
  };
  // The prefix tells which stage failed. Changed bytes, or a nonce of 8 or 16 bytes instead of 12,
  // fail at opening; text that is not standard base64 fails sooner, at decoding.
  const std::vector<Case> cases = {
      {flip(s.envelope), s.nonce, "decrypt: "},
      {s.envelope, flip(s.nonce), "decrypt: "},
      {s.envelope, base64Encode(std::string(8, 'n')), "decrypt: "},
      {s.envelope, base64Encode(std::string(16, 'n')), "decrypt: "},
      {"***", s.nonce, "decode envelope: "},
      {s.envelope, "no-base64", "decode nonce: "},
  };
  for (const auto& c : cases) {
    auto r = agent->Decrypt(c.e, c.n);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // The untouched envelope still opens, so failed attempts leave the pairing as it was.
  EXPECT_EQ(agent->Decrypt(s.envelope, s.nonce).value(), "payload");
}

TEST(E2ESession, EnvelopeTextAndOpener) {
  EXPECT_EQ(envelopeJson({.envelope = "RQ==", .nonce = "Tg=="}), R"({"envelope":"RQ==","nonce":"Tg=="})");
  auto agent = E2ESession::NewE2ESession().value();
  Phone phone;
  ASSERT_TRUE(agent->DeriveKey(phone.pub()));
  auto s = agent->Encrypt("opened").value();
  // Key order is free and other members are ignored.
  const std::string reordered = R"({"nonce":")" + s.nonce + R"(","x":1,"envelope":")" + s.envelope + R"("})";
  EXPECT_EQ(e2eDecryptBody(*agent, reordered).value(), "opened");
  // The empty text, the array and the lone brace are not JSON objects; the other three parse but
  // lack a non-empty string envelope.
  for (std::string bad : {"", "[]", R"({"text":"plain"})", R"({"envelope":""})", R"({"envelope":5})", "{"}) {
    auto r = e2eDecryptBody(*agent, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "body is not an envelope") << bad;
  }
}

TEST(E2ESession, SealsFromManyThreadsWhileThePhonePairsAgain) {
  auto agent = E2ESession::NewE2ESession().value();
  Phone phone;
  ASSERT_TRUE(agent->DeriveKey(phone.pub()));
  std::vector<std::jthread> workers;
  std::atomic<int> opened{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto s = agent->Encrypt("m");
        // A handshake may fall between the two calls, so that Decrypt meets another key; such
        // failures are expected and simply not counted.
        if (s && agent->Decrypt(s->envelope, s->nonce)) ++opened;
      }
    });
  }
  // Each temporary Phone has new keys, so every handshake really changes the key under the
  // workers.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(agent->DeriveKey(Phone().pub()));
  // Destroying a jthread joins it, so the count is final when it is read.
  workers.clear();
  EXPECT_GT(opened.load(), 0);
}

TEST(E2ESession, OpensAnEnvelopeSealedByNode) {
  // The fuzz seed was sealed by Node's crypto for the pairing of RFC 7748's Alice (agent)
  // and Bob (phone), with HKDF over the protocol's salt and info.
  auto alice = X25519KeyPair::fromPrivate(
      hexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").value());
  // Built over a fixed key pair, since a session with freshly generated keys could not open a
  // stored envelope.
  E2ESession agent(std::move(alice.value()));
  auto bob = X25519KeyPair::fromPrivate(
      hexDecode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb").value());
  ASSERT_TRUE(agent.DeriveKey(base64URLEncode(bob->publicKey())));
  auto seed = readFile(std::string(VANTLE_SOURCE_DIR) + "/agent/gateway/envelope_fuzz_seeds/sealed.json");
  ASSERT_TRUE(seed);
  // With value_or a failed opening shows as a readable mismatch instead of an exception.
  EXPECT_EQ(e2eDecryptBody(agent, *seed).value_or("<failed>"), R"({"text":"hello"})");
}

TEST(E2ESession, AgreesWithTheWebAppsVectors) {
  // The web app's tests read the same file: the pairing of the two keys must give the
  // fingerprint, and each side must open the envelope the other sealed.
  auto text = readFile(std::string(VANTLE_SOURCE_DIR) + "/my/src/data/testing/e2e_vectors.json");
  ASSERT_TRUE(text);
  const auto v = boost::json::parse(*text).as_object();
  auto str = [&](std::string_view k) { return std::string(v.at(k).as_string()); };
  auto field = [](const boost::json::value& o, std::string_view k) { return std::string(o.at(k).as_string()); };
  E2ESession agent(X25519KeyPair::fromPrivate(hexDecode(str("agentPrivate")).value()).value());
  // Comparing the public keys first separates a fault in key handling or encoding from one in the
  // derivation checked below.
  EXPECT_EQ(agent.PublicKeyBase64(), str("agentPublic"));
  auto phone = X25519KeyPair::fromPrivate(hexDecode(str("phonePrivate")).value()).value();
  EXPECT_EQ(base64URLEncode(phone.publicKey()), str("phonePublic"));
  ASSERT_TRUE(agent.DeriveKey(str("phonePublic")));
  EXPECT_EQ(agent.Fingerprint(), str("fingerprint"));
  for (std::string_view k : {"agentSealed", "phoneSealed"}) {
    const auto& env = v.at(k);
    // Both ends hold the same key and an envelope carries no direction, so the agent can open its
    // own as well as the phone's.
    EXPECT_EQ(agent.Decrypt(field(env, "envelope"), field(env, "nonce")).value_or("<failed>"), str("plaintext")) << k;
  }
}

}  // namespace
}  // namespace vantle::gateway
