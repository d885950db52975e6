// crypto.h: hashing, HMAC, random bytes and UUIDs over OpenSSL 3.
//
// Byte strings travel as std::string holding raw bytes; hexEncode/base64Encode from
// encoding.h turn them into text.
//
//   std::string id = newUUID();                        // "3f1c...-4...-8...-..."
//   std::string mac = hmacSha256(key, message);        // 32 raw bytes
//   if (!constantTimeEqual(mac, given)) return fail("bad signature");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle {

// randomBytes: `n` bytes from the system's cryptographic random source.
Result<std::string> randomBytes(size_t n);

// sha256: the 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);

// sha256Hex: the lower-case hexadecimal SHA-256 digest of `data` (64 characters).
std::string sha256Hex(std::string_view data);

// Sha256Stream: a SHA-256 digest of data given in pieces, for what is too large to hold.
//
//   Sha256Stream h;
//   while (...) h.update(piece);
//   std::string hex = h.hexDigest();
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  // hexDigest: the lower-case hexadecimal digest of everything given; call once, last.
  std::string hexDigest();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// hmacSha256: the 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmacSha256(std::string_view key, std::string_view data);

// constantTimeEqual: whether `a` and `b` are equal, in time independent of their content
// (lengths are not hidden).
bool constantTimeEqual(std::string_view a, std::string_view b);

// newUUID: a random version-4 UUID in lower-case 8-4-4-4-12 text. Aborts the process when
// the random source fails, since no caller can go on without an identifier.
std::string newUUID();

// isUUIDText: 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits of either case
// elsewhere.
bool isUUIDText(std::string_view id);

}  // namespace vantle
