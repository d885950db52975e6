/*
 * Tests that pin the frame codec to exact bytes and exact error texts, since the gateway at the
 * other end depends on both. Frames are written out as byte lists and compared with what the
 * encoder gives, or fed to the decoder. Capability matching is checked from a table at the end.
 */
#include "agent/gateway/tunnel_frame.h"

#include <gtest/gtest.h>

namespace vantle::gateway {
namespace {

// Appending byte by byte keeps zero bytes, at which a string made from a plain C literal would
// end. Taking ints lets a row mix characters with values such as 0xab.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(TunnelFrame, EncodeChecksTheIDLength) {
  auto empty = encodeTunnelFrame(kFrameData, 0, "", "x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "tunnel: request id must be 1..255 bytes, got 0");
  // 255 is the largest length the one-byte length field can hold, so 256 is the first to fail.
  auto tooLong = encodeTunnelFrame(kFrameData, 0, std::string(256, 'i'), "x");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "tunnel: request id must be 1..255 bytes, got 256");

  auto longest = encodeTunnelFrame(kFrameData, 0, std::string(255, 'i'), "pay");
  ASSERT_TRUE(longest);
  // Five header bytes (version, type, two of flags, ID length) plus the 255-byte ID make 260;
  // "pay" adds 3.
  EXPECT_EQ(longest->size(), 260u + 3);
  auto back = decodeTunnelFrame(*longest);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, std::string(255, 'i'));
  EXPECT_EQ(back->payload, "pay");
}

TEST(TunnelFrame, EncodeLayout) {
  // Two different flag bytes show the big-endian order: 0x0102 becomes 1, 2. The encoder writes
  // nonzero flags as given, while the decoder refuses them, so this frame is not decoded back.
  auto f = encodeTunnelFrame(kFrameData, 0x0102, "ab", "xyz");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, bytes({1, 1, 1, 2, 2, 'a', 'b', 'x', 'y', 'z'}));
  auto w = encodeTunnelWindow("r", 0x01020304);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, bytes({1, 3, 0, 0, 1, 'r', 1, 2, 3, 4}));
  auto decoded = decodeTunnelFrame(*w);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(readCredit(decoded->payload), 0x01020304u);
  const std::string max = *encodeTunnelWindow("r", 4294967295u);
  EXPECT_EQ(readCredit(decodeTunnelFrame(max)->payload), 4294967295u);
}

TEST(TunnelFrame, DecodeErrorsInOrder) {
  struct Case {
    std::string name;
    std::string message;
    std::string error;
  };
  // A row with two faults shows which check wins: version 2 with flags 1 reports the version. In
  // the last row the header and the claimed ID need 5 + 10 = 15 bytes, but the message has 12.
  const std::vector<Case> cases = {
      {"four bytes", bytes({1, 1, 0, 0}), "tunnel: malformed binary frame"},
      {"empty", "", "tunnel: malformed binary frame"},
      {"version 2", bytes({2, 1, 0, 0, 1, 'a'}), "tunnel: frame version 2, want 1"},
      {"version before flags", bytes({2, 1, 0, 1, 1, 'a'}), "tunnel: frame version 2, want 1"},
      {"flags 1", bytes({1, 1, 0, 1, 1, 'a'}), "tunnel: unknown frame flags 0x0001"},
      {"flags high byte", bytes({1, 1, 0xab, 0xcd, 1, 'a'}), "tunnel: unknown frame flags 0xabcd"},
      {"ID length 0", bytes({1, 2, 0, 0, 0}), "tunnel: malformed binary frame"},
      {"ID length 10 in 12 bytes", bytes({1, 1, 0, 0, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}),
       "tunnel: malformed binary frame"},
  };
  for (const auto& c : cases) {
    auto f = decodeTunnelFrame(c.message);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message(), c.error) << c.name;
  }
}

TEST(TunnelFrame, DecodeEdgeCases) {
  // An ID that ends the message: an empty payload, a valid end frame.
  const std::string endBytes = bytes({1, 2, 0, 0, 3, 'a', 'b', 'c'});
  // The decoded ID and payload are views into endBytes, so that string must outlive them; a
  // temporary argument would leave them dangling.
  auto end = decodeTunnelFrame(endBytes);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, kFrameEnd);
  EXPECT_EQ(end->id, "abc");
  EXPECT_TRUE(end->payload.empty());
  // Unknown types are not the decoder's business.
  const std::string oddBytes = bytes({1, 9, 0, 0, 1, 'a', 'z'});
  auto odd = decodeTunnelFrame(oddBytes);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->type, 9);
  EXPECT_EQ(odd->payload, "z");
}

TEST(TunnelCaps, Parsing) {
  // Trimming covers blanks and tabs only, so the newline in "\nbinary" stays part of the name and
  // prevents a match. A blank inside a name is kept too.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"cancel,binary", "binary", true},
      {"cancel, binary", "binary", true},
      {",binary,", "binary", true},
      {" binary\t", "binary", true},
      {"bin ary", "binary", false},
      {"cancel,Binary", "binary", false},
      {"binaryx", "binary", false},
      {"", "binary", false},
      {"\nbinary", "binary", false},
      {"cancel", "cancel", true},
  };
  for (const auto& [list, name, want] : cases) EXPECT_EQ(tunnelCapsHas(list, name), want) << '"' << list << '"';
}

}  // namespace
}  // namespace vantle::gateway
