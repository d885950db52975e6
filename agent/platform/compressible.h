// compressible.h: a quick guess whether deflate would shrink some bytes, so that a message
// that would not (compressed files, images, random bytes) goes out uncompressed and costs
// no compressor time.
//
// It reads the byte histograms of samples taken from across each quarter of the bytes (1 KiB
// a quarter) and guesses "compressible" when any quarter has less than 7 bits of entropy per
// byte: deflate's Huffman stage alone wins there, while above it (compressed or encrypted
// data is close to 8) the compressor runs for a few percent at best.
//
//   conn.sendBinary(frame, timeout, looksCompressible(piece) ? Deflate::kAllow : Deflate::kSkip);
#pragma once

#include <string_view>

namespace vantle {

// looksCompressible: true when deflate is likely to shrink `bytes` by more than a little.
// Short inputs always count as compressible (too few bytes to judge, and cheap either way).
bool looksCompressible(std::string_view bytes);

}  // namespace vantle
