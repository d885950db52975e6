/*
 * Wraps OpenSSL's EVP calls so that keys, secrets and sealed messages go in and out as byte
 * strings and failures come back as values. Both ways of making a key pair end in fromKey, which
 * takes over the OpenSSL key and derives the public half once; agree then turns it and a peer's
 * public key into a secret, which hkdfSha256 can stretch into a cipher key. Sealing and opening
 * share one argument check and one layout, ciphertext first and tag last. OpenSSL's error queue is
 * the state behind the messages: each reported failure empties it, so the next one starts afresh.
 */
#include "agent/platform/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <fmt/format.h>

namespace vantle {

namespace {

// Takes the oldest queued error, then drops the rest so that a later failure is not blamed on a
// leftover. The code has to be read before the queue is cleared. With nothing queued the text is
// just the operation, as in "HKDF: failed".
std::string opensslError(std::string_view op) {
  unsigned long code = ERR_get_error();
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);  // loaded on first need
  ERR_clear_error();
  if (code == 0) return std::string(op) + ": failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(op) + ": " + buf;
}

// OpenSSL takes unsigned bytes. The pointer borrows from `s` and carries no length, so callers
// pass or check the size themselves.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The deleters let unique_ptr release OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Copies the public half out of a key that the caller keeps.
Result<std::string> rawPublic(EVP_PKEY* k) {
  std::string out(kX25519KeySize, '\0');
  // Goes in as the room available and comes back as the bytes written, hence the second check.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kX25519KeySize) {
    return fail(opensslError("X25519 public key"));
  }
  return out;
}

// Checks sizes before any cipher call, because the init calls take bare pointers and would read
// past the end of a shorter key or nonce. A wrong nonce length gets the same text as a failed tag,
// while a wrong key length is named.
Status gcmArgs(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) return fail(fmt::format("AES-256 key must be 32 bytes, got {}", key.size()));
  if (nonce.size() != kGcmNonceSize) return fail("message authentication failed");
  return {};
}

}  // namespace

// Defined here so that the header needs no OpenSSL include. Copies of a pair share one Key through
// the shared_ptr, and the last copy frees the OpenSSL key.
struct X25519KeyPair::Key {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
};

// `raw` must not be null; both callers check for that first.
Result<X25519KeyPair> X25519KeyPair::fromKey(EVP_PKEY* raw) {
  X25519KeyPair kp;
  // Ownership is taken before anything can fail, so the error return below frees the key as well.
  kp.key_ = std::make_shared<Key>(Key{std::unique_ptr<EVP_PKEY, PkeyFree>(raw)});
  auto pub = rawPublic(raw);
  if (!pub) return std::unexpected(pub.error());
  kp.public_ = std::move(*pub);
  return kp;
}

Result<X25519KeyPair> X25519KeyPair::generate() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  // Null asks keygen to allocate the key itself.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return fail(opensslError("X25519 key generation"));
  }
  return fromKey(raw);
}

Result<X25519KeyPair> X25519KeyPair::fromPrivate(std::string_view privateKey) {
  if (privateKey.size() != kX25519KeySize) return fail("private key must be 32 bytes");
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), privateKey.size());
  if (!raw) return fail(opensslError("X25519 private key"));
  return fromKey(raw);
}

// Looks at the length only; a low-order key passes here and is refused later by agree.
Status x25519PublicKeyCheck(std::string_view key) {
  if (key.size() != kX25519KeySize) {
    return fail(fmt::format("public key must be {} bytes, got {}", kX25519KeySize, key.size()));
  }
  return {};
}

Result<std::string> X25519KeyPair::agree(std::string_view peerPublic) const {
  // The length is checked first so that the caller gets the message with the size instead of an
  // OpenSSL error.
  if (auto st = x25519PublicKeyCheck(peerPublic); !st) return std::unexpected(st.error());
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublic), peerPublic.size()));
  if (!peer) return fail(opensslError("X25519 peer key"));
  // Each call has its own context, so concurrent calls share just the stored key.
  PkeyCtx ctx(EVP_PKEY_CTX_new(key_->pkey.get(), nullptr));
  std::string secret(kX25519KeySize, '\0');
  size_t len = secret.size();
  // OpenSSL refuses a low-order peer key here (the secret would be all zero).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1) {
    return fail(opensslError("X25519 derive"));
  }
  secret.resize(len);
  return secret;
}

// Output is limited by HKDF itself to 255 blocks of 32 bytes, 8160 in all; a longer request fails
// in the derive step.
Result<std::string> hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                               size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return fail(opensslError("HKDF"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, before the
  // null check, and no path leaks it.
  EVP_KDF_free(kdf);
  if (!ctx) return fail(opensslError("HKDF"));
  char digest[] = "SHA256";
  // The parameters point at the caller's buffers without copying, so those must live until the
  // derive call returns. The casts only satisfy the signature, as the inputs are read and not
  // written. Length 0 for the digest name means "measure the string".
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return fail(opensslError("HKDF"));
  return out;
}

// `out` must not overlap the inputs, since resizing it may move the bytes they view. After a
// failed cipher call its content is not a sealed message.
Status aes256GcmSealInto(std::string_view key, std::string_view nonce, std::string_view plaintext,
                         std::string_view aad, std::string& out) {
  if (auto st = gcmArgs(key, nonce); !st) return st;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // A 12-byte plaintext gives 28 bytes: ciphertext in 0 to 11, tag in 12 to 27.
  out.resize(plaintext.size() + kGcmTagSize);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order of the calls below is fixed: additional data (null output pointer) before the
  // plaintext, and the tag only after the final step.
  int len = 0, fin = 0, aadLen = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(nonce), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &aadLen, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), o, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, o + plaintext.size()) != 1) {
    return fail(opensslError("AES-256-GCM seal"));
  }
  return {};
}

Result<std::string> aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                  std::string_view aad) {
  std::string out;
  if (auto st = aes256GcmSealInto(key, nonce, plaintext, aad, out); !st) return std::unexpected(st.error());
  return out;
}

Result<std::string> aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                  std::string_view aad) {
  if (auto st = gcmArgs(key, nonce); !st) return std::unexpected(st.error());
  // Also keeps the subtraction below from wrapping around.
  if (sealed.size() < kGcmTagSize) return fail("message authentication failed");
  const size_t n = sealed.size() - kGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Copied because the control call wants a writable pointer.
  std::string tag(sealed.substr(n));
  // Decryption fills `out` before the tag is compared in the final step, so `out` is returned only
  // once that step succeeds. The tag has to be set before it.
  int len = 0, fin = 0, aadLen = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(nonce), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &aadLen, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), o, &len, bytes(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    // Every cipher failure gives one message, so OpenSSL's own errors are dropped here and cannot
    // surface in a later opensslError.
    ERR_clear_error();
    return fail("message authentication failed");
  }
  return out;
}

}  // namespace vantle
