/*
 * Encrypts a build as a stream of AES-256-GCM pieces, so that a large file need not sit in memory
 * whole. BuildEncrypter hands out a header first (magic, version, nonce prefix); after that, a
 * read that finds the buffer used up pulls the next piece from the source, seals it and serves the
 * result. BuildKey remembers the prefixes drawn under it, which together with the piece counter
 * keeps nonces from repeating. buildBlobLength works out the size of the output from the plain
 * length alone.
 */
#include "agent/share/build_cipher.h"

#include <fmt/format.h>

#include "agent/platform/cipher.h"
#include "agent/platform/crypto.h"

namespace vantle::share {

namespace {

constexpr std::string_view kMagic = "VNTB";
constexpr char kVersion = 0x01;

Result<std::string> draw(const RandomSource& random, size_t n) {
  return random ? random(n) : randomBytes(n);
}

}  // namespace

Result<BuildKey> newBuildKey(const RandomSource& random) {
  auto key = draw(random, kBuildKeySize);
  if (!key) return fail(key.error().wrap("build cipher: no randomness"));
  return BuildKey(std::move(*key));
}

Result<BuildAEAD> BuildAEAD::make(std::string_view key) {
  if (key.size() != kBuildKeySize) return fail(fmt::format("build cipher: key must be {} bytes", kBuildKeySize));
  return BuildAEAD(std::string(key));
}

Status BuildAEAD::seal(std::string_view nonce, std::string_view plain, std::string_view aad,
                       std::string& out) const {
  return aes256GcmSealInto(key_, nonce, plain, aad, out);
}

// Empty input still costs one tag, since the encrypter seals one empty piece for it. Otherwise the
// division rounds up: one byte more than a full piece makes two chunks and so two tags.
int64_t buildBlobLength(int64_t n) {
  const int64_t piece = static_cast<int64_t>(kBuildPieceSize);
  const int64_t chunks = n <= 0 ? 1 : (n + piece - 1) / piece;
  return static_cast<int64_t>(kBuildHeaderSize) + n + static_cast<int64_t>(kGcmTagSize) * chunks;
}

// A prefix already used under this key is drawn again, since two streams with the same prefix
// would share nonces from their first piece on.
Result<std::string> BuildKey::drawPrefix(const RandomSource& random) {
  for (;;) {
    auto prefix = draw(random, kBuildPrefixSize);
    if (!prefix) return prefix;
    if (prefix->size() != kBuildPrefixSize) return fail("build cipher: short random read");
    if (used_.insert(*prefix).second) return prefix;
  }
}

Result<std::unique_ptr<BuildEncrypter>> BuildEncrypter::make(BuildKey& key, std::unique_ptr<BodyReader> src,
                                                             int64_t total, const RandomSource& random) {
  if (auto aead = BuildAEAD::make(key.bytes()); !aead) return std::unexpected(aead.error());
  auto prefix = key.drawPrefix(random);
  if (!prefix) return std::unexpected(prefix.error());
  return withPrefix(key.bytes(), std::move(src), total, *prefix);
}

// Takes the prefix as given and does not record it in a BuildKey, so the caller must not use it
// twice with the same key.
Result<std::unique_ptr<BuildEncrypter>> BuildEncrypter::withPrefix(std::string_view key,
                                                                   std::unique_ptr<BodyReader> src, int64_t total,
                                                                   std::string_view prefix) {
  auto aead = BuildAEAD::make(key);
  if (!aead) return std::unexpected(aead.error());
  if (total < 0) return fail("build cipher: negative length");
  if (prefix.size() != kBuildPrefixSize) return fail("build cipher: nonce prefix must be 4 bytes");
  return std::unique_ptr<BuildEncrypter>(
      new BuildEncrypter(std::move(*aead), std::move(src), total, std::string(prefix)));
}

BuildEncrypter::BuildEncrypter(BuildAEAD aead, std::unique_ptr<BodyReader> src, int64_t total, std::string prefix)
    : src_(std::move(src)), aead_(std::move(aead)), prefix_(std::move(prefix)), total_(total), remain_(total) {
  buf_.resize(kBuildPieceSize);
  pending_.reserve(kBuildPieceSize + kGcmTagSize);
  pending_.append(kMagic);
  pending_.push_back(kVersion);
  pending_.append(prefix_);
}

Result<size_t> BuildEncrypter::read(char* data, size_t size) {
  while (pendingPos_ == pending_.size()) {
    if (err_) return std::unexpected(*err_);
    if (done_) return 0;
    fill();
  }
  const size_t n = std::min(size, pending_.size() - pendingPos_);
  std::copy_n(pending_.data() + pendingPos_, n, data);
  pendingPos_ += n;
  return n;
}

void BuildEncrypter::fill() {
  const size_t want = static_cast<size_t>(std::min<int64_t>(remain_, static_cast<int64_t>(kBuildPieceSize)));
  size_t got = 0;
  while (got < want) {
    auto n = src_ ? src_->read(buf_.data() + got, want - got) : Result<size_t>(0);
    if (!n || *n == 0) {
      err_ = Error(fmt::format("build cipher: source ended after {} of {} bytes", got, want));
      return;
    }
    got += *n;
  }
  remain_ -= static_cast<int64_t>(want);
  const bool last = remain_ == 0;
  if (last) {
    // One more byte is asked for before the last piece is sealed, so a source longer than total
    // fails without yielding a finished blob.
    char extra;
    auto n = src_ ? src_->read(&extra, 1) : Result<size_t>(0);
    if (n && *n > 0) {
      err_ = Error("build cipher: source longer than declared");
      return;
    }
    done_ = true;
  }
  // The four prefix bytes and the counter as eight big-endian bytes make the 12-byte nonce; a
  // counter of 1 adds seven zero bytes and 01.
  std::string nonce = prefix_;
  for (int shift = 56; shift >= 0; shift -= 8) nonce.push_back(static_cast<char>((counter_ >> shift) & 0xff));
  // The flag is authenticated with the piece, so a reader that expects 0x01 on the final piece
  // notices a blob cut off at a piece boundary.
  const char aad = last ? 0x01 : 0x00;
  pendingPos_ = 0;
  if (auto st = aead_.seal(nonce, std::string_view(buf_.data(), want), std::string_view(&aad, 1), pending_); !st) {
    // done_ may already be set here, but read looks at err_ first, so a failure on the last piece
    // is still reported.
    err_ = st.error();
    pending_.clear();
    return;
  }
  ++counter_;
}

Result<std::string> encryptBuildBytes(BuildKey& key, std::string_view plain, const RandomSource& random) {
  auto enc = BuildEncrypter::make(key, std::make_unique<StringBodyReader>(std::string(plain)),
                                  static_cast<int64_t>(plain.size()), random);
  if (!enc) return std::unexpected(enc.error());
  return readAll(**enc, static_cast<size_t>((*enc)->Len()));
}

}  // namespace vantle::share
