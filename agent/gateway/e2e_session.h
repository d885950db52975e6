// e2e_session.h: end-to-end encryption between the paired phone and the agent.
//
// The agent makes an X25519 key pair at start (never stored) and hands its public key to
// the phone in the fragment of the pairing link. The phone posts its own public key to the
// handshake endpoint; both ends then derive the AES-256-GCM key with HKDF-SHA-256 over the
// shared secret (salt kE2ESalt, info kE2EInfo). Bodies travel as envelopes
// {"envelope": base64(ciphertext+tag), "nonce": base64(12-byte nonce)}. One phone is paired
// at a time: each successful handshake replaces the key and the fingerprint together; a
// failed one changes nothing.
//
//   auto e2e = E2ESession::NewE2ESession();
//   std::string link = pairingLink(pairingPage(), (*e2e)->PublicKeyBase64());
//   (*e2e)->DeriveKey(phoneKeyBase64URL);                 // the handshake
//   auto [e, n] = (*e2e)->Encrypt(body).value();
//   std::string text = envelopeJson(e, n);                // {"envelope":"...","nonce":"..."}
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "agent/platform/cipher.h"
#include "agent/platform/error.h"

namespace vantle::gateway {

// kE2ESalt, kE2EInfo: the HKDF salt and info; the phone's web app uses the same bytes.
inline constexpr std::string_view kE2ESalt = "vantle-e2e";
inline constexpr std::string_view kE2EInfo = "aes-256-gcm-key";
// kE2EMarker: the header that marks a tunnelled request as end-to-end.
inline constexpr std::string_view kE2EMarker = "X-Vantle-E2E";

struct Sealed {
  std::string envelope;  // standard base64 of ciphertext and tag
  std::string nonce;     // standard base64 of the nonce
};

class E2ESession {
 public:
  // NewE2ESession: a session with a new key pair; "generate X25519 key: ..." on failure.
  static Result<std::shared_ptr<E2ESession>> NewE2ESession();
  // fromKeyPair: a session over a given key pair (tests).
  explicit E2ESession(X25519KeyPair keys) : keys_(std::move(keys)) {}

  // PublicKeyBase64: the public key in URL-safe base64 without padding (43 characters).
  std::string PublicKeyBase64() const;
  bool Ready() const { return current_.load() != nullptr; }
  // DeriveKey: pairs with the phone's public key (URL-safe base64 without padding).
  Status DeriveKey(std::string_view peerPublicBase64URL);
  Result<Sealed> Encrypt(std::string_view plaintext) const;
  Result<std::string> Decrypt(std::string_view envelope, std::string_view nonce) const;
  // Fingerprint: "" before the first handshake, else "xxxx-xxxx-xxxx" from the first six
  // bytes of SHA-256 of the shared secret.
  std::string Fingerprint() const;

 private:
  struct Pairing {
    std::string key;         // the AES-256-GCM key
    std::string sharedHash;  // SHA-256 of the shared secret
  };
  X25519KeyPair keys_;
  std::atomic<std::shared_ptr<const Pairing>> current_;  // the pair swapped in whole
};

// pairingLink: `page`, "#", the public key.
std::string pairingLink(std::string_view page, std::string_view publicKeyBase64URL);

// envelopeJson: {"envelope":E,"nonce":N} exactly, no white space.
std::string envelopeJson(const Sealed& s);

// e2eDecryptBody: opens a request body that must be an envelope (other members ignored);
// "body is not an envelope" when it is not a JSON object with a non-empty "envelope".
Result<std::string> e2eDecryptBody(const E2ESession& session, std::string_view body);

}  // namespace vantle::gateway
