#include "agent/platform/compressible.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace vantle {

namespace {

constexpr size_t kMinBytes = 512;
constexpr size_t kQuarters = 4;
constexpr size_t kSlicesPerQuarter = 4;
constexpr size_t kSliceBytes = 256;
constexpr size_t kQuarterSample = kSlicesPerQuarter * kSliceBytes;
constexpr double kMaxBitsPerByte = 7.0;

// bitsPerByte: the entropy of a byte sample, log2(n) - sum(c * log2(c)) / n.
double bitsPerByte(std::string_view sample) {
  std::array<uint32_t, 256> counts{};
  for (unsigned char c : sample) ++counts[c];
  double sum = 0;
  for (uint32_t c : counts) {
    if (c > 1) sum += c * std::log2(static_cast<double>(c));
  }
  const double n = static_cast<double>(sample.size());
  return std::log2(n) - sum / n;
}

// sampleOf: slices spread evenly over `part`, the last one ending at its end.
std::string_view sampleOf(std::string_view part, std::array<char, kQuarterSample>& room) {
  if (part.size() <= kQuarterSample) return part;
  const size_t step = (part.size() - kSliceBytes) / (kSlicesPerQuarter - 1);
  for (size_t i = 0; i < kSlicesPerQuarter; ++i) {
    part.substr(i * step, kSliceBytes).copy(room.data() + i * kSliceBytes, kSliceBytes);
  }
  return {room.data(), room.size()};
}

}  // namespace

bool looksCompressible(std::string_view bytes) {
  if (bytes.size() < kMinBytes) return true;
  if (bytes.size() < kQuarters * kQuarterSample) return bitsPerByte(bytes) < kMaxBitsPerByte;
  // Judged by quarters, so that text followed by random bytes still counts as text.
  std::array<char, kQuarterSample> room;
  const size_t quarter = bytes.size() / kQuarters;
  for (size_t q = 0; q < kQuarters; ++q) {
    const size_t from = q * quarter;
    const std::string_view part = bytes.substr(from, q + 1 == kQuarters ? std::string_view::npos : quarter);
    if (bitsPerByte(sampleOf(part, room)) < kMaxBitsPerByte) return true;
  }
  return false;
}

}  // namespace vantle
