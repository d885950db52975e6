/*
 * Runs looksCompressible over generated inputs whose sizes fall on either side of its limits:
 * under 512 bytes, under 4096, and sampled by quarters above that.
 */
#include "agent/platform/compressible.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "agent/platform/encoding.h"

namespace vantle {
namespace {

// A xorshift generator with a fixed seed, so every run sees the same bytes. The seed must not be
// 0, which xorshift never leaves. The last word is cut to fit: 4097 bytes take one byte of it.
std::string randomBytes(size_t n, uint64_t seed = 0x9e3779b97f4a7c15ull) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    std::memcpy(s.data() + i, &seed, std::min<size_t>(8, n - i));
  }
  return s;
}

// The counter keeps the lines from being identical; the final line may be cut off.
std::string jsonLines(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += R"({"type":"assistant","n":)" + std::to_string(i) + R"(,"text":"the quick brown fox"})" "\n";
  }
  s.resize(n);
  return s;
}

TEST(Compressible, GuessesByContent) {
  struct Case {
    const char* name;
    std::string bytes;
    bool compressible;
  };
  // Base64 has 64 symbols, so at most 6 bits a byte, under the limit of 7. In the mixed cases the
  // 16 KiB of text fill exactly one quarter of 64 KiB, the first or the last.
  const Case cases[] = {
      {"random 64 KiB", randomBytes(64 << 10), false},
      {"random 3000 bytes", randomBytes(3000), false},
      {"random 4097 bytes", randomBytes(4097), false},
      {"random, too short to judge", randomBytes(100), true},
      {"JSON lines 64 KiB", jsonLines(64 << 10), true},
      {"JSON lines 1000 bytes", jsonLines(1000), true},
      {"zeros", std::string(64 << 10, '\0'), true},
      {"base64 of random bytes", base64Encode(randomBytes(48 << 10)), true},
      {"text, then random bytes", jsonLines(16 << 10) + randomBytes(48 << 10), true},
      {"random bytes, then text", randomBytes(48 << 10) + jsonLines(16 << 10), true},
  };
  for (const Case& c : cases) EXPECT_EQ(looksCompressible(c.bytes), c.compressible) << c.name;
}

}  // namespace
}  // namespace vantle
