/*
 * Hashing and comparison go through OpenSSL, random bytes through the kernel. Failures take two
 * routes: randomBytes returns an error the caller can handle, while the one-shot digests, the
 * start of a stream and newUUID print a line and abort, since their return types have no room for
 * an error. The text forms, hex digests and UUIDs, are the raw results passed through hexEncode.
 */
#include "agent/platform/crypto.h"

#include <cctype>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent/platform/encoding.h"

namespace vantle {

namespace {

// The code is taken off the queue first and the rest is cleared after it, so the message names the
// oldest error.
std::string opensslError(std::string_view op) {
  unsigned long code = ERR_get_error();
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);  // loaded on first need
  char buf[256];
  if (code == 0) return std::string(op) + ": failed";
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string(op) + ": " + buf;
}

}  // namespace

Result<std::string> randomBytes(size_t n) {
  // The kernel's generator itself, which seeds OpenSSL's: as strong, without loading
  // OpenSSL's generator and its provider (more than 1 MB resident) for a few bytes.
  std::string out(n, '\0');
  // getrandom may deliver fewer bytes than asked for, so the loop continues from where it stopped.
  // With n = 0 it is not entered and the result is empty.
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      // A signal arrived before any bytes did; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("random bytes", errno));
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here; there is no digest to give.
    std::fprintf(stderr, "%s\n", opensslError("sha256").c_str());
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

// The context is kept as void* so that the header needs no OpenSSL types; each use casts it back.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::fprintf(stderr, "%s\n", opensslError("sha256").c_str());
    std::abort();
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Finishing ends the running digest, so the context takes no more data afterwards.
std::string Sha256Stream::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null key pointer means "reuse the previous key" to OpenSSL, so never pass one.
  static const char kEmpty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) == nullptr) {
    std::fprintf(stderr, "%s\n", opensslError("hmac-sha256").c_str());
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

// Only a length mismatch returns early. CRYPTO_memcmp goes through all the bytes wherever the
// first difference is, and empty views return before their possibly null pointers are passed on.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string newUUID() {
  auto bytes = randomBytes(16);
  if (!bytes) {
    std::fprintf(stderr, "newUUID: %s\n", bytes.error().message().c_str());
    std::abort();
  }
  std::string& b = *bytes;
  // Version 4 goes in the high half of byte 6: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // The variant, binary 10, goes in the top two bits of byte 8: 0xFF becomes 0xBF, so the digit is
  // 8, 9, a or b.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string hex = hexEncode(b);
  // Cuts the 32 digits at 8, 12, 16 and 20.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Checks the shape only, not the version or variant digits.
bool isUUIDText(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters: isxdigit is undefined for a negative char, which a byte above 0x7F can be.
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

}  // namespace vantle
