// build_cipher.h: the chunked format in which a shared build and its metadata record leave
// this machine, and the streaming encrypter that writes it.
//
// A blob is "VNTB", the version byte 1 and a 4-byte nonce prefix, then the plaintext in
// pieces of 1 MiB (the last may be shorter; an empty plaintext is one empty piece), each
// sealed with AES-256-GCM under the build key. A chunk's nonce is the prefix followed by
// its index as 8 big-endian bytes; its additional data is one byte, 1 for the last chunk
// and 0 for the others, so a blob cut at a chunk boundary fails to open. The length
// follows from the plaintext length alone (buildBlobLength), so an upload can declare it
// before reading anything.
//
// No two blobs under one key share a nonce prefix: the key keeps the prefixes it was used
// with, and a prefix drawn again for it (a build, its metadata, and the retries of an
// upload share one key) is drawn anew, since a repeated nonce would give away both
// plaintexts.
//
//   auto key = newBuildKey();
//   auto enc = BuildEncrypter::make(*key, std::move(file), size);
//   req.contentLength = (*enc)->Len();
//   req.bodyReader = std::move(*enc);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/platform/error.h"
#include "agent/platform/net/http_types.h"

namespace vantle::share {

inline constexpr size_t kBuildKeySize = 32;
inline constexpr size_t kBuildPieceSize = 1 << 20;
inline constexpr size_t kBuildHeaderSize = 9;
inline constexpr size_t kBuildPrefixSize = 4;

// RandomSource: `n` bytes from a cryptographic source (randomBytes in production).
using RandomSource = std::function<Result<std::string>(size_t n)>;

// BuildKey: a build key's bytes and the nonce prefixes its blobs used so far. One thread
// at a time.
class BuildKey {
 public:
  explicit BuildKey(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& bytes() const { return bytes_; }
  // drawPrefix: 4 bytes from `random` that no earlier blob under this key used; recorded as
  // used. Fails when the source does.
  Result<std::string> drawPrefix(const RandomSource& random = {});

 private:
  std::string bytes_;
  std::set<std::string> used_;
};

// newBuildKey: 32 fresh bytes; a failing source gives "build cipher: no randomness: <cause>".
Result<BuildKey> newBuildKey(const RandomSource& random = {});

// BuildAEAD: AES-256-GCM under one build key.
class BuildAEAD {
 public:
  // make: refuses a key of any length but 32 ("build cipher: key must be 32 bytes").
  static Result<BuildAEAD> make(std::string_view key);
  // seal: ciphertext and tag of `plain` into `out` (its storage reused).
  Status seal(std::string_view nonce, std::string_view plain, std::string_view aad, std::string& out) const;

 private:
  explicit BuildAEAD(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// buildBlobLength: 9 + n + 16 * chunks, chunks being ceil(n / 1 MiB), at least 1.
int64_t buildBlobLength(int64_t n);

// BuildEncrypter: hands out the blob of `total` plaintext bytes read from its source one
// piece at a time. One reader at a time; used once. Errors stay: every read after the
// first failure gives it again, and bytes handed out before it must be thrown away.
//   "build cipher: source ended after <got> of <want> bytes" (short or failing source)
//   "build cipher: source longer than declared" (the last chunk is then never handed out)
class BuildEncrypter final : public BodyReader {
 public:
  // make: draws the prefix (BuildKey::drawPrefix), then withPrefix.
  static Result<std::unique_ptr<BuildEncrypter>> make(BuildKey& key, std::unique_ptr<BodyReader> src,
                                                      int64_t total, const RandomSource& random = {});
  // withPrefix: "build cipher: negative length" for total < 0; key errors of BuildAEAD.
  static Result<std::unique_ptr<BuildEncrypter>> withPrefix(std::string_view key, std::unique_ptr<BodyReader> src,
                                                            int64_t total, std::string_view prefix);

  Result<size_t> read(char* data, size_t size) override;
  // Len: buildBlobLength of the declared length.
  int64_t Len() const { return buildBlobLength(total_); }
  const std::string& prefix() const { return prefix_; }

 private:
  BuildEncrypter(BuildAEAD aead, std::unique_ptr<BodyReader> src, int64_t total, std::string prefix);
  void fill();

  std::unique_ptr<BodyReader> src_;
  BuildAEAD aead_;
  std::string prefix_;
  int64_t total_ = 0;
  int64_t remain_ = 0;
  uint64_t counter_ = 0;
  std::string pending_;
  size_t pendingPos_ = 0;
  std::string buf_;
  bool done_ = false;
  std::optional<Error> err_;
};

// encryptBuildBytes: the blob of `plain`, in memory (for the small metadata record).
Result<std::string> encryptBuildBytes(BuildKey& key, std::string_view plain, const RandomSource& random = {});

}  // namespace vantle::share
