/*
 * Holds the agent's key pair and the current pairing, and seals and opens bodies with the key
 * derived from them. DeriveKey must succeed before Encrypt or Decrypt can work. The pairing is an
 * immutable object behind an atomic shared pointer: each call loads it once and keeps that one, so
 * a handshake on another thread cannot mix two keys within a call. The free functions build the
 * link and the envelope JSON and open request bodies.
 */
#include "agent/gateway/e2e_session.h"

#include <fmt/format.h>

#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/json.h"

namespace vantle::gateway {

Result<std::shared_ptr<E2ESession>> E2ESession::NewE2ESession() {
  auto keys = X25519KeyPair::generate();
  if (!keys) return std::unexpected(keys.error().wrap("generate X25519 key"));
  return std::make_shared<E2ESession>(std::move(*keys));
}

std::string E2ESession::PublicKeyBase64() const { return base64URLEncode(keys_.publicKey()); }

// Each step returns early on failure and current_ is written only after the last, which is why a
// bad key leaves the old pairing working.
Status E2ESession::DeriveKey(std::string_view peerPublicBase64URL) {
  auto peer = base64URLDecode(peerPublicBase64URL);
  if (!peer) return std::unexpected(peer.error().wrap("decode peer public key"));
  if (auto st = x25519PublicKeyCheck(*peer); !st) return std::unexpected(st.error().wrap("parse peer public key"));
  auto secret = keys_.agree(*peer);
  if (!secret) return std::unexpected(secret.error().wrap("ECDH"));
  auto key = hkdfSha256(*secret, kE2ESalt, kE2EInfo, 32);
  if (!key) return std::unexpected(key.error().wrap("HKDF"));
  // Everything worked: the new key and fingerprint replace the old pair at once.
  current_.store(std::make_shared<const Pairing>(Pairing{.key = std::move(*key), .sharedHash = sha256(*secret)}));
  return {};
}

Result<Sealed> E2ESession::Encrypt(std::string_view plaintext) const {
  auto pair = current_.load();
  if (!pair) return fail("E2E not ready");
  // Every call needs a fresh nonce: GCM loses its protection when one repeats under the same key.
  auto nonce = randomBytes(kGcmNonceSize);
  if (!nonce) return std::unexpected(nonce.error().wrap("nonce"));
  auto sealed = aes256GcmSeal(pair->key, *nonce, plaintext);
  if (!sealed) return std::unexpected(sealed.error().wrap("encrypt"));
  return Sealed{.envelope = base64Encode(*sealed), .nonce = base64Encode(*nonce)};
}

Result<std::string> E2ESession::Decrypt(std::string_view envelope, std::string_view nonce) const {
  auto pair = current_.load();
  if (!pair) return fail("E2E not ready");
  auto e = base64Decode(envelope);
  if (!e) return std::unexpected(e.error().wrap("decode envelope"));
  auto n = base64Decode(nonce);
  if (!n) return std::unexpected(n.error().wrap("decode nonce"));
  auto plain = aes256GcmOpen(pair->key, *n, *e);  // a nonce of another length fails here too
  if (!plain) return std::unexpected(plain.error().wrap("decrypt"));
  return plain;
}

std::string E2ESession::Fingerprint() const {
  auto pair = current_.load();
  if (!pair) return {};
  // Six bytes make twelve hex digits, cut into three groups: a1b2c3d4e5f6 becomes a1b2-c3d4-e5f6.
  const std::string hex = hexEncode(pair->sharedHash.substr(0, 6));
  return fmt::format("{}-{}-{}", hex.substr(0, 4), hex.substr(4, 4), hex.substr(8, 4));
}

std::string pairingLink(std::string_view page, std::string_view publicKeyBase64URL) {
  return fmt::format("{}#{}", page, publicKeyBase64URL);
}

std::string envelopeJson(const Sealed& s) {
  // Encrypt fills both fields with base64, which has no quotes or backslashes, so nothing is
  // escaped here; doubled braces print as single ones.
  return fmt::format(R"({{"envelope":"{}","nonce":"{}"}})", s.envelope, s.nonce);
}

Result<std::string> e2eDecryptBody(const E2ESession& session, std::string_view body) {
  auto v = jsonParse(body);
  if (!v || !v->is_object()) return fail("body is not an envelope");
  const auto& o = v->as_object();
  const auto* e = jsonField(o, "envelope");
  const auto* n = jsonField(o, "nonce");
  // A missing nonce passes here and goes to Decrypt as empty text; one that is not a string is
  // refused.
  if (!e || !e->is_string() || e->as_string().empty() || (n && !n->is_string())) {
    return fail("body is not an envelope");
  }
  return session.Decrypt(e->as_string(), n ? std::string_view(n->as_string()) : std::string_view());
}

}  // namespace vantle::gateway
