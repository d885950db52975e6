// cipher.h: key agreement and authenticated encryption over OpenSSL 3: X25519 (RFC 7748),
// HKDF with SHA-256 (RFC 5869) and AES-256-GCM with a 12-byte nonce and a 16-byte tag.
//
// Keys, secrets, nonces and ciphertexts are raw bytes in std::string.
//
//   auto mine = X25519KeyPair::generate();
//   auto secret = mine->agree(peerPublic);                       // 32 bytes
//   auto key = hkdfSha256(*secret, "salt", "info", 32);
//   auto sealed = aes256GcmSeal(*key, nonce, plaintext);        // ciphertext + tag
//   auto opened = aes256GcmOpen(*key, nonce, *sealed);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/platform/error.h"

struct evp_pkey_st;

namespace vantle {

inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// X25519KeyPair: one private key and its public key. Immutable; usable from many threads.
class X25519KeyPair {
 public:
  // generate: a new key pair from the system random source.
  static Result<X25519KeyPair> generate();
  // fromPrivate: the key pair of a 32-byte private key (tests use the RFC's keys).
  static Result<X25519KeyPair> fromPrivate(std::string_view privateKey);

  // publicKey: the 32-byte public key.
  const std::string& publicKey() const { return public_; }
  // agree: the 32-byte shared secret with `peerPublic` (which must be 32 bytes). Fails
  // for a key of another length ("public key must be 32 bytes, got N") and for a
  // low-order key, whose secret would be all zero.
  Result<std::string> agree(std::string_view peerPublic) const;

 private:
  struct Key;
  // fromKey: takes ownership of an OpenSSL key.
  static Result<X25519KeyPair> fromKey(evp_pkey_st* key);
  std::shared_ptr<Key> key_;
  std::string public_;
};

// x25519PublicKeyCheck: fails unless `key` is 32 bytes.
Status x25519PublicKeyCheck(std::string_view key);

// hkdfSha256: `length` bytes of HKDF-SHA-256 output (extract and expand).
Result<std::string> hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                               size_t length);

// aes256GcmSeal: ciphertext followed by the 16-byte tag, authenticating `aad` as well
// (none by default). The key must be 32 bytes and the nonce 12.
Result<std::string> aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                  std::string_view aad = {});

// aes256GcmSealInto: aes256GcmSeal into `out`, whose storage is reused (for chunked streams).
Status aes256GcmSealInto(std::string_view key, std::string_view nonce, std::string_view plaintext,
                         std::string_view aad, std::string& out);

// aes256GcmOpen: the plaintext of `sealed` (ciphertext and tag); fails ("message
// authentication failed") for a changed byte, other additional data, a wrong key or a
// nonce of another length.
Result<std::string> aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                  std::string_view aad = {});

}  // namespace vantle
